#pragma once
// The device side of one open handle's byte stream (framing in device_io.h):
// the open hello {u32 magic, u32 version, u32 flags[, u32 length, SIDs
// separated by ','] }, then requests {u32 code, u32 inLen, u32 outCap, in
// bytes} (on an overlapped handle {u32 kind, u32 tag, u32 code, u32 inLen,
// u32 outCap, in bytes}), and the answers queued for the client (on an
// overlapped handle a kept request's STATUS_PENDING first, its final answer later). The bytes
// come from any local process: nothing in them is trusted.
//
// Lifetimes: owned by the endpoint's connection; the hooks are called from
// Take, Complete and the cancels, on the caller's thread, except `completed`,
// which a kept request's completion calls from whatever thread completes it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/devices/device_io.h"

namespace platform {

namespace control_wire {
inline constexpr uint32_t kOpenMagic = 0x56454451;  // "QDEV"
inline constexpr uint32_t kOpenVersion = 1;
inline constexpr uint32_t kOpenElevated = 1;
inline constexpr uint32_t kOpenSids = 2;
inline constexpr uint32_t kOpenOverlapped = 4;
inline constexpr size_t kHeader = 12;
inline constexpr size_t kTaggedHeader = 20;
inline constexpr uint32_t kKindRequest = 1;
inline constexpr uint32_t kKindCancel = 2;
inline constexpr uint32_t kMaxSidBytes = 4096;
// Requests one overlapped handle may have pending; beyond them a request
// completes at once with STATUS_INSUFFICIENT_RESOURCES.
inline constexpr size_t kMaxPendingPerHandle = 256;

inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
}  // namespace control_wire

class ControlStream {
 public:
  struct Hooks {
    DeviceEndpoint::AccessCheck admit;  // empty: everyone is admitted
    // After admit: an error status refuses the open with it. Empty: opened.
    std::function<NtStatus(const CallerIdentity&)> create;
    DeviceEndpoint::Handler handle;     // empty: every request is refused
    std::function<void()> opened;       // after the hello was admitted
    // Where a kept request's answer goes (any thread); the owner hands it to
    // Complete on the stream's thread. Empty: a handler's STATUS_PENDING
    // completes the request as unsuccessful.
    std::function<void(uint32_t tag, IoReply reply)> completed;
  };

  // peer: who the socket says is connected (pid, uid); the hello adds the rest.
  ControlStream(uint64_t handle, CallerIdentity peer) : handle_(handle), caller_(std::move(peer)) {}

  // Takes bytes that arrived and runs every hello or request they complete, in
  // order. After a malformed message (Broken) or a refused hello (Closing)
  // nothing more is read.
  void Take(const uint8_t* data, size_t size, const Hooks& hooks);

  // The answer of a kept request (from Hooks::completed): queues it and runs
  // what a synchronous handle held back behind it. False when no request with
  // the tag is pending.
  bool Complete(uint32_t tag, IoReply reply, const Hooks& hooks);
  // The handle closes: every pending request is cancelled (their answers are
  // no longer wanted).
  void CancelAll();
  size_t PendingRequests() const { return pending_.size(); }
  bool Overlapped() const { return overlapped_; }
  // A synchronous handle's request is pending: nothing more is read until it is answered.
  bool Blocked() const { return !overlapped_ && !pending_.empty(); }

  // Answers not yet sent; Sent(n) drops the first n bytes of them.
  const uint8_t* Pending() const { return out_.data() + outPos_; }
  size_t PendingSize() const { return out_.size() - outPos_; }
  void Sent(size_t n);

  uint64_t Handle() const { return handle_; }
  bool Opened() const { return opened_; }
  // The hello was refused: close once the answer is out.
  bool Closing() const { return closing_; }
  // The client broke the framing: close at once.
  bool Broken() const { return broken_; }
  const CallerIdentity& Caller() const { return caller_; }
  // Input held back until the rest of its message arrives.
  size_t Buffered() const { return in_.size(); }

 private:
  // Runs the message at the front of the input; false when it is not complete
  // yet or the stream stops.
  bool Step(size_t* pos, const Hooks& hooks);
  bool Hello(const uint8_t* p, size_t avail, size_t* pos, const Hooks& hooks);
  // Runs one request; false when the stream stops.
  bool Run(uint32_t tag, IoRequest req, const Hooks& hooks);
  void Answer(uint32_t tag, IoReply reply, uint32_t outCap);
  static IoCompletion MakeCompletion(std::function<void(IoReply)> deliver);
  // Marks it answered without delivering anything (the answer went out at once).
  static void Settle(const IoCompletion& c);
  static void Cancel(const IoCompletion& c);
  void Queue(NtStatus status, const std::vector<uint8_t>* data, bool withLength);

  struct Kept {
    IoCompletion completion;
    uint32_t outCap = 0;
  };

  uint64_t handle_;
  CallerIdentity caller_;
  bool overlapped_ = false;
  std::map<uint32_t, Kept> pending_;  // by tag; a synchronous handle's one under 0
  bool opened_ = false;
  bool closing_ = false;
  bool broken_ = false;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  size_t outPos_ = 0;
};

}  // namespace platform
