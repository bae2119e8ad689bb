// The virtual audio driver's reading of its control requests and its speaker blocks: any input
// bytes for SET_ENDPOINT_VISIBLE, INJECT_MIC and READ_SPEAKER, and a reader's queue fed blocks
// of any format and size and emptied into buffers of any size. Checked against the request
// layouts and a plain model of the queue: a request is taken exactly when its layout holds, with
// the values it carries; every block handed out has the layout's header, the oldest queued
// block's format and time, only whole frames of the queued PCM in order and never more than
// the buffer holds; audio lost to a short buffer or to a reader that fell behind is marked as a
// gap on the next block, and only then.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "drivers/audio/control_requests.h"
#include "drivers/audio/speaker_blocks.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qelaudio;

uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint64_t U64(const uint8_t* p) { return U32(p) | uint64_t{U32(p + 4)} << 32; }

struct Model {
  std::deque<SpeakerBlock> blocks;
  bool lost = false;
};

void CheckTake(ReaderQueue& q, Model& m, size_t cap) {
  std::vector<uint8_t> out(cap + 8, 0xA5);
  const size_t n = q.Take(out.data(), cap);
  for (size_t i = cap; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xA5);
  if (m.blocks.empty() || cap < kBlockHeaderBytes) {
    FUZZ_CHECK(n == 0);
    return;
  }
  FUZZ_CHECK(n >= kBlockHeaderBytes && n <= cap);
  const SpeakerBlock& head = m.blocks.front();
  const SpeakerFormat f = head.format;
  const uint8_t* h = out.data();
  FUZZ_CHECK(U32(h) == 1 && U32(h + 4) == 48 && U32(h + 8) == f.rate);
  FUZZ_CHECK((h[12] | h[13] << 8) == f.channels && (h[14] | h[15] << 8) == f.bits);
  FUZZ_CHECK(h[16] == 0 && h[17] == 0 && h[19] == 0);
  for (int i = 28; i < 40; ++i) FUZZ_CHECK(h[i] == 0);
  FUZZ_CHECK(h[18] == ((f.isFloat ? 1 : 0) | (m.lost ? 2 : 0)));
  FUZZ_CHECK(U32(h + 20) == f.serial && U64(h + 40) == head.captureTime);
  const uint32_t pcm = U32(h + 24);
  FUZZ_CHECK(pcm == n - kBlockHeaderBytes);
  const size_t frame = f.FrameBytes() ? f.FrameBytes() : 1;
  FUZZ_CHECK(pcm % frame == 0);

  // The model: whole frames of the oldest block, then whole blocks of its format that fit.
  const size_t room = (cap - kBlockHeaderBytes) / frame * frame;
  std::vector<uint8_t> want;
  m.lost = false;
  bool first = true;
  while (!m.blocks.empty() && m.blocks.front().format == f) {
    const auto& b = m.blocks.front();
    const size_t whole = b.pcm.size() / frame * frame;
    if (!first && want.size() + whole > room) break;
    const size_t take = std::min(whole, room - want.size());
    want.insert(want.end(), b.pcm.begin(), b.pcm.begin() + static_cast<std::ptrdiff_t>(take));
    m.blocks.pop_front();
    first = false;
    if (take < whole) {
      m.lost = true;
      break;
    }
  }
  FUZZ_CHECK(want.size() == pcm);
  if (pcm > 0) FUZZ_CHECK(std::memcmp(want.data(), out.data() + kBlockHeaderBytes, pcm) == 0);
  FUZZ_CHECK(q.Size() == m.blocks.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ReaderQueue q;
  Model m;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        const auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 12));
        VisibleRequest r;
        const NTSTATUS s = ParseSetVisible(bytes.data(), bytes.size(), &r);
        const bool valid = bytes.size() >= 8 && U32(bytes.data()) <= 1 && U32(bytes.data() + 4) <= 1;
        FUZZ_CHECK(NT_SUCCESS(s) == valid);
        if (bytes.size() < 8) FUZZ_CHECK(s == STATUS_BUFFER_TOO_SMALL);
        if (valid) FUZZ_CHECK(r.endpoint == U32(bytes.data()) && r.visible == (U32(bytes.data() + 4) == 1));
        break;
      }
      case 1: {
        const auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
        std::vector<int16_t> samples;
        const NTSTATUS s = ParseInjectMic(bytes.data(), bytes.size(), &samples);
        FUZZ_CHECK(NT_SUCCESS(s) == !bytes.empty());
        if (NT_SUCCESS(s)) {
          FUZZ_CHECK(samples.size() == bytes.size() / 2);
          for (size_t i = 0; i < samples.size(); ++i)
            FUZZ_CHECK(static_cast<uint16_t>(samples[i]) == (bytes[2 * i] | bytes[2 * i + 1] << 8));
        }
        break;
      }
      case 2: {
        const auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8));
        const size_t cap = in.ConsumeIntegralInRange<size_t>(0, kReadBufferBytes + 1);
        bool first = false;
        const NTSTATUS s = ParseReadSpeaker(bytes.data(), bytes.size(), cap, &first);
        const bool valid = bytes.size() >= 4 && cap >= 48 && U32(bytes.data()) <= 1;
        FUZZ_CHECK(NT_SUCCESS(s) == valid);
        if (valid) FUZZ_CHECK(first == (U32(bytes.data()) == 1));
        break;
      }
      case 3:
      case 4: {
        SpeakerBlock b;
        b.format.rate = in.ConsumeIntegral<uint32_t>();
        b.format.channels = in.ConsumeIntegralInRange<uint16_t>(0, 8);
        const uint16_t bits[] = {0, 8, 16, 24, 32, 64};
        b.format.bits = bits[in.ConsumeIntegralInRange<int>(0, 5)];
        b.format.isFloat = in.ConsumeBool();
        b.format.serial = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        b.captureTime = in.ConsumeIntegral<uint64_t>();
        b.pcm = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4000));
        q.Push(b);
        m.blocks.push_back(b);
        while (m.blocks.size() > kMaxQueuedBlocks) {
          m.blocks.pop_front();
          m.lost = true;
        }
        FUZZ_CHECK(q.Size() == m.blocks.size());
        break;
      }
      default: {
        const int kind = in.ConsumeIntegralInRange<int>(0, 3);
        size_t cap = kind == 0 ? in.ConsumeIntegralInRange<size_t>(0, 64)
                   : kind == 1 ? in.ConsumeIntegralInRange<size_t>(0, 9000)
                               : kReadBufferBytes;
        if (kind == 3) {
          q.Reset();
          m.blocks.clear();
          m.lost = false;
          break;
        }
        CheckTake(q, m, cap);
        break;
      }
    }
  }
  return 0;
}
