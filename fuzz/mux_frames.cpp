// Mux frames from the device: the host's reassembly and link control against a model of the
// frame rules, the bytes cut into reads anywhere.
#include "fuzz/fuzz_support.h"
#include "host/links/mux/mux_link.h"

#include <cstring>
#include <vector>

namespace {

// A transport that takes every write (the host's ACKs and keep-alives).
class SinkTransport final : public host::IMuxTransport {
 public:
  bool IsTcp() const override { return true; }
  // Bytes reach the link only through the Receive calls below.
  void RunReader(host::MuxLink&) override {}
  // Writes report success so that a failed write cannot be a second cause of a failed link; the
  // check on failed() below allows refusals only.
  bool Write(host::MuxLink&, const uint8_t*, uint32_t, int, bool) override { return true; }
  void Interrupt() override {}
  void Close() override {}
};

class FixedClock final : public host::MuxClock {
 public:
  // Time stands still, so the outcome depends on the bytes and not on how long a run takes.
  int64_t NowMs() const override { return 1000; }
};

// The abort is what makes the fuzzer keep the input; the message tells which rule differed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mux_frames: %s\n", what);
  std::abort();
}

struct ModelFrame {
  uint8_t channel;
  std::vector<uint8_t> payload;
};

// The frame rules: what a whole stream holds up to the first refused frame.
bool modelParse(const std::vector<uint8_t>& in, std::vector<ModelFrame>& frames, size_t& consumed, bool& up,
                int& upEvents, int& restarts, bool& overflow) {
  size_t pos = 0;
  uint64_t queued = 0;
  // Back-to-back restarts, with no other event between them, are one event for the taker.
  bool lastWasRestart = false;
  // A frame is a channel byte, a big-endian 32-bit length and the payload. pos never passes
  // in.size(), so the unsigned subtraction cannot wrap.
  while (in.size() - pos >= 5) {
    const uint8_t ch = in[pos];
    const uint32_t len = (uint32_t(in[pos + 1]) << 24) | (uint32_t(in[pos + 2]) << 16) | (uint32_t(in[pos + 3]) << 8) | in[pos + 4];
    // The header alone decides a refusal, before the payload has arrived: a length of 0x400000 is
    // accepted, 0x400001 is refused after five bytes.
    if ((ch > 5 && ch != 15) || len > 0x400000) return false;
    if (in.size() - pos - 5 < len) break;
    const uint8_t* p = in.data() + pos + 5;
    if (ch == 15) {
      // An empty control frame is consumed without effect.
      if (len > 0) {
        if (len < 5 || std::memcmp(p, "QELM", 4) != 0 || p[4] != 2) return false;
        // A five-byte control payload has no type byte and counts as type 0. Types above 1 are
        // consumed and change nothing.
        const uint8_t type = len == 5 ? 0 : p[5];
        // Type 0 brings a down link up, or marks a restart on one that is up. Three in a row from
        // the start give one up event and one restart, as the third follows a restart directly.
        if (type == 0) {
          if (!up) {
            ++upEvents;
            lastWasRestart = false;
          } else if (!lastWasRestart) {
            ++restarts;
            lastWasRestart = true;
          }
          up = true;
        } else if (type == 1 && !up) {
          up = true;
          ++upEvents;
          lastWasRestart = false;
        }
      }
    } else if (frames.size() < host::kMuxQueueMaxPackets && queued + len <= host::kMuxQueueMaxBytes) {
      frames.push_back({ch, std::vector<uint8_t>(p, p + len)});
      queued += len;
    } else {
      // Only the first overflow is an event, so only it separates two restarts: restart, overflow,
      // restart counts as two.
      if (!overflow) lastWasRestart = false;
      overflow = true;
    }
    // A dropped frame is still consumed, and a later, smaller one may fit the byte limit again.
    pos += 5 + len;
  }
  consumed = pos;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const FixedClock clock;
  host::MuxLink link(clock);
  link.Start(std::make_unique<SinkTransport>(), false);
  std::vector<uint8_t> all;
  std::vector<uint8_t> rx;
  bool refused = false;
  while (in.remaining_bytes() > 0 && !refused) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(1, 4096);
    const std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(n);
    all.insert(all.end(), chunk.begin(), chunk.end());
    // Feeding stops at the first refusal, where the model stops too.
    refused = !link.Receive(rx, chunk.data(), chunk.size());
  }
  std::vector<ModelFrame> frames;
  size_t consumed = 0;
  bool up = false;
  int upEvents = 0, restarts = 0;
  bool overflow = false;
  const bool ok = modelParse(all, frames, consumed, up, upEvents, restarts, overflow);
  // ok means accepted and refused means the opposite, so equal values are a disagreement.
  if (ok == refused) fail("refusal differs from the frame rules");
  if (link.failed() != refused) fail("a refusal must fail the link, and only a refusal");
  // Skipped after a refusal, because the model sets consumed only when it accepts the stream.
  if (ok && rx.size() != all.size() - consumed) fail("the unconsumed tail is not kept whole");
  if (rx.size() > 5 + 0x400000 + 4096) fail("reassembly buffer past one frame and a read");

  // Packets are taken once, after all reads, so the queue limits apply to the whole stream. After
  // a refusal, the frames before the refused one must still be here.
  const auto packets = link.TakePackets();
  if (packets.size() != frames.size()) fail("delivered frame count");
  for (size_t i = 0; i < frames.size(); ++i)
    if (packets[i].channel != frames[i].channel || packets[i].data != frames[i].payload) fail("delivered frame differs");
  int seenUp = 0, seenRestart = 0, seenProto = 0, seenOverflow = 0;
  for (const auto& e : link.TakeEvents()) {
    seenOverflow += e == "mux_rx_overflow";
    seenUp += e == "mux_up";
    seenRestart += e == "mux_peer_restart";
    seenProto += e == "mux_proto";
  }
  if (seenUp != upEvents || seenRestart != restarts) fail("link-control events differ");
  if (seenOverflow != (overflow ? 1 : 0)) fail("overflow reported other than once");
  if (seenProto != (refused ? 1 : 0)) fail("mux_proto reported other than once per refusal");
  link.Stop();
  return 0;
}
