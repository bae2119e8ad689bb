// The driver host's control-socket framing, as any local process may send it:
// the open hello with its flags and SID list, then 12-byte request headers
// with their input, or on an overlapped handle 20-byte tagged requests and
// cancels. The bytes arrive in pieces of any size; the handler keeps some
// requests pending, answered only after the last piece. Checked against a
// reading of the framing written here: the same hello and requests reach the
// access check and the handler, in order, with the caller the hello names;
// nothing after a malformed or refused hello is run; the answers on the wire
// are exactly the status (and length and bytes) each call earned, an error
// carries no bytes and no answer passes the caller's output length; a kept
// request of an overlapped handle is answered pending where it came, then once
// more, after the ones answered at once, as cancelled when a cancel for its tag came; a synchronous handle's kept request holds back
// what follows it; what is held back is only an unfinished message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/devices/control_stream.h"

namespace {

using platform::CallerIdentity;
using platform::IoReply;
using platform::IoRequest;
using platform::NtStatus;

constexpr uint32_t kMagic = 0x56454451;
constexpr size_t kMaxSids = 4096;
constexpr size_t kMaxIo = 16u << 20;
constexpr NtStatus kSuccess = 0, kWarning = 0x80000005u, kError = 0xC0000185u;
constexpr NtStatus kDenied = 0xC0000022u, kTooSmall = 0xC0000023u, kUnsuccessful = 0xC0000001u;
constexpr NtStatus kPending = 0x103u, kCancelled = 0xC0000120u, kNoResources = 0xC000009Au;
constexpr uint32_t kKeepBit = 0x100000;  // the handler keeps requests with this code bit
constexpr size_t kMaxKept = 256;

uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void Put(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool Kept(const IoRequest& r) { return r.code % 4 != 3 && (r.code & kKeepBit); }

// What the handler answers (at once, or later for a kept request): chosen by the request's code
// so the model can tell.
IoReply Answer(const IoRequest& r) {
  const uint32_t kind = r.code % 4;
  if (kind == 3) throw std::runtime_error("handler failed");
  IoReply reply;
  reply.status = kind == 0 ? kSuccess : kind == 1 ? kError : kWarning;
  reply.output.resize((r.code >> 8) % 300);
  for (size_t i = 0; i < reply.output.size(); ++i) reply.output[i] = static_cast<uint8_t>(i ^ r.code);
  if (!r.input.empty()) reply.output.insert(reply.output.begin(), r.input.front());
  return reply;
}

struct Seen {
  std::vector<CallerIdentity> admits;
  std::vector<IoRequest> requests;
  int opens = 0;
};

// The framing read as the header of device_io.h describes it.
struct Model {
  bool broken = false, closing = false, opened = false, overlapped = false;
  size_t consumed = 0;
  CallerIdentity caller;
  std::vector<IoRequest> requests;
  std::vector<uint8_t> wire;
};

// An answer on the wire: status, then length and bytes; tagged on an overlapped handle.
void PutAnswer(Model* m, uint32_t tag, NtStatus status, std::vector<uint8_t> out, uint32_t outCap) {
  if ((status >> 30) == 3) out.clear();
  if (out.size() > outCap) {
    status = kTooSmall;
    out.clear();
  }
  if (m->overlapped) Put(&m->wire, tag);
  Put(&m->wire, status);
  Put(&m->wire, static_cast<uint32_t>(out.size()));
  m->wire.insert(m->wire.end(), out.begin(), out.end());
}

Model Read(const std::vector<uint8_t>& in, bool admit, const CallerIdentity& peer) {
  Model m;
  m.caller = peer;
  size_t at = 0;
  auto left = [&] { return in.size() - at; };
  if (left() >= 12) {
    if (U32(&in[at]) != kMagic || U32(&in[at + 4]) != 1) {
      m.broken = true;
      return m;
    }
    const uint32_t flags = U32(&in[at + 8]);
    size_t len = 12;
    std::vector<std::string> sids;
    if (flags & 2) {
      if (left() < 16) return m;
      const uint32_t n = U32(&in[at + 12]);
      if (n > kMaxSids) {
        m.broken = true;
        return m;
      }
      if (left() < 16 + size_t{n}) return m;
      std::string cur;
      for (size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(in[at + 16 + i]);
        if (c == ',') {
          if (!cur.empty()) sids.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      if (!cur.empty()) sids.push_back(cur);
      len += 4 + n;
    }
    at += len;
    m.caller.sids = sids;
    m.caller.elevated = flags & 1;
    if (!admit) {
      m.closing = true;
      Put(&m.wire, kDenied);
      m.consumed = at;
      return m;
    }
    m.opened = true;
    m.overlapped = flags & 4;
    Put(&m.wire, kSuccess);
  } else {
    return m;
  }
  // Kept requests of an overlapped handle, in arrival order, answered after the last piece.
  struct Held {
    uint32_t tag;
    size_t request;
    bool cancelled;
  };
  std::vector<Held> held;
  const size_t header = m.overlapped ? 20 : 12;
  while (left() >= header) {
    uint32_t tag = 0, code, inLen, outCap;
    if (m.overlapped) {
      const uint32_t kind = U32(&in[at]);
      tag = U32(&in[at + 4]);
      code = U32(&in[at + 8]);
      inLen = U32(&in[at + 12]);
      outCap = U32(&in[at + 16]);
      if (kind == 2) {
        if (code || inLen || outCap) {
          m.broken = true;
          break;
        }
        at += 20;
        for (auto& h : held)
          if (h.tag == tag) h.cancelled = true;
        continue;
      }
      bool inFlight = false;
      for (auto& h : held) inFlight |= h.tag == tag;
      if (kind != 1 || inFlight) {
        m.broken = true;
        break;
      }
    } else {
      code = U32(&in[at]);
      inLen = U32(&in[at + 4]);
      outCap = U32(&in[at + 8]);
    }
    if (inLen > kMaxIo || outCap > kMaxIo) {
      m.broken = true;
      break;
    }
    if (left() < header + size_t{inLen}) break;
    IoRequest r;
    r.handle = 7;
    r.caller = m.caller;
    r.code = code;
    r.outCap = outCap;
    r.input.assign(in.begin() + static_cast<std::ptrdiff_t>(at + header),
                   in.begin() + static_cast<std::ptrdiff_t>(at + header + inLen));
    at += header + inLen;
    if (m.overlapped && held.size() >= kMaxKept) {
      PutAnswer(&m, tag, kNoResources, {}, outCap);
      continue;
    }
    // A synchronous handle's kept request is answered before the next one runs: in order.
    if (m.overlapped && Kept(r)) {
      held.push_back({tag, m.requests.size(), false});
      PutAnswer(&m, tag, kPending, {}, outCap);
    } else if (r.code % 4 == 3) {
      PutAnswer(&m, tag, kUnsuccessful, {}, outCap);
    } else {
      IoReply reply = Answer(r);
      PutAnswer(&m, tag, reply.status, reply.output, outCap);
    }
    m.requests.push_back(std::move(r));
  }
  // A stream that broke answers nothing more.
  for (const Held& h : m.broken ? std::vector<Held>{} : held) {
    const IoRequest& r = m.requests[h.request];
    if (h.cancelled) {
      PutAnswer(&m, h.tag, kCancelled, {}, r.outCap);
    } else {
      IoReply reply = Answer(r);
      PutAnswer(&m, h.tag, reply.status, reply.output, r.outCap);
    }
  }
  m.consumed = at;
  return m;
}

bool SameCaller(const CallerIdentity& a, const CallerIdentity& b) {
  return a.pid == b.pid && a.uid == b.uid && a.elevated == b.elevated && a.sids == b.sids;
}

}  // namespace

// Input: u8 options (bit 0: the access check refuses), u8 piece size (0: all at once),
// then the bytes of the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool admit = (data[0] & 1) == 0;
  const size_t piece = data[1] == 0 ? size : data[1];
  const std::vector<uint8_t> stream(data + 2, data + size);

  CallerIdentity peer;
  peer.pid = 4242;
  peer.uid = 1000;
  peer.sids = {"S-1-5-21-1-2-3-1001"};  // replaced by the hello's list
  Seen seen;
  struct Holding {
    platform::IoCompletion completion;
    IoRequest request;
    bool cancelled = false;
  };
  std::vector<std::shared_ptr<Holding>> holding;
  std::vector<std::pair<uint32_t, IoReply>> delivered;
  platform::ControlStream::Hooks hooks;
  hooks.admit = [&](const CallerIdentity& c) {
    seen.admits.push_back(c);
    return admit;
  };
  hooks.handle = [&](const IoRequest& r) {
    seen.requests.push_back(r);
    if (Kept(r)) {
      FUZZ_CHECK(static_cast<bool>(r.completion));
      auto h = std::make_shared<Holding>();
      h->completion = r.completion;
      h->request = r;
      std::weak_ptr<Holding> weak = h;
      r.completion.OnCancel([weak] {
        if (auto held = weak.lock()) held->cancelled = true;
      });
      holding.push_back(h);
      return IoReply{kPending, {}};
    }
    return Answer(r);
  };
  hooks.opened = [&] { ++seen.opens; };
  hooks.completed = [&](uint32_t tag, IoReply reply) { delivered.emplace_back(tag, std::move(reply)); };

  platform::ControlStream s(7, peer);
  std::vector<uint8_t> wire;
  auto drain = [&] {
    // Sent in two parts, as a socket may take it.
    const size_t first = s.PendingSize() / 2;
    wire.insert(wire.end(), s.Pending(), s.Pending() + first);
    s.Sent(first);
    wire.insert(wire.end(), s.Pending(), s.Pending() + s.PendingSize());
    s.Sent(s.PendingSize());
    FUZZ_CHECK(s.PendingSize() == 0);
  };
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    s.Take(stream.data() + at, n, hooks);
    drain();
  }
  // The kept requests are answered in the order they came; a synchronous handle then runs
  // what waited behind each.
  while (!holding.empty()) {
    auto batch = std::move(holding);
    holding.clear();
    for (auto& h : batch) {
      const bool cancelled = h->cancelled;
      FUZZ_CHECK(cancelled == h->completion.Cancelled());
      FUZZ_CHECK(h->completion.Complete(cancelled ? IoReply{kCancelled, {}} : Answer(h->request)));
      FUZZ_CHECK(!h->completion.Complete(IoReply{kSuccess, {}}));  // once
    }
    auto answers = std::move(delivered);
    delivered.clear();
    FUZZ_CHECK(answers.size() == batch.size());
    for (auto& [tag, reply] : answers) {
      FUZZ_CHECK(s.Complete(tag, std::move(reply), hooks));
      drain();
    }
  }
  FUZZ_CHECK(s.PendingRequests() == 0);

  const Model m = Read(stream, admit, peer);
  FUZZ_CHECK(s.Broken() == m.broken);
  FUZZ_CHECK(s.Closing() == m.closing);
  FUZZ_CHECK(s.Opened() == m.opened);
  FUZZ_CHECK(s.Overlapped() == m.overlapped);
  FUZZ_CHECK(seen.opens == (m.opened ? 1 : 0));
  const bool helloRead = m.opened || m.closing;
  FUZZ_CHECK(seen.admits.size() == (helloRead ? 1u : 0u));
  if (helloRead) FUZZ_CHECK(SameCaller(seen.admits[0], m.caller));
  // Requests refused for too many kept ones never reach the handler.
  FUZZ_CHECK(seen.requests.size() == m.requests.size());
  for (size_t i = 0; i < m.requests.size(); ++i) {
    const IoRequest& got = seen.requests[i];
    const IoRequest& want = m.requests[i];
    FUZZ_CHECK(got.handle == want.handle && got.code == want.code && got.outCap == want.outCap);
    FUZZ_CHECK(got.input == want.input);
    FUZZ_CHECK(SameCaller(got.caller, want.caller));
  }
  FUZZ_CHECK(wire == m.wire);
  if (!s.Broken() && !s.Closing()) {
    // Only the unfinished message at the end is held back.
    FUZZ_CHECK(s.Buffered() == stream.size() - m.consumed);
    FUZZ_CHECK(s.Buffered() < (s.Opened() ? 20 + kMaxIo : 12 + 4 + kMaxSids));
  }
  if (s.Opened()) FUZZ_CHECK(SameCaller(s.Caller(), m.caller));
  return 0;
}
