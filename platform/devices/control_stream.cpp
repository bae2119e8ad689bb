/*
 * Turns a stream of received bytes into calls on the hooks and collects the answers as bytes to
 * send, doing no input or output itself. Take appends the bytes and repeats Step: the first
 * message goes to Hello, later ones through Run to the handler. A request answered with
 * STATUS_PENDING waits in pending_ under its tag until Complete answers it; its IoCompletion lets
 * the holder deliver that answer once and hear of a cancel. A malformed message sets broken_ and a
 * refused open sets closing_, and either stops the parsing. Only the completions have a lock, so
 * calls on one stream must not overlap.
 */
#include "platform/devices/control_stream.h"

#include <string>
#include <utility>

namespace platform {

using namespace control_wire;

// ---- kept requests ----

struct IoCompletion::State {
  std::mutex mutex;
  bool answered = false;
  bool cancelled = false;
  std::function<void()> onCancel;
  std::function<void(IoReply)> deliver;
};

bool IoCompletion::Complete(IoReply reply) const {
  if (!s_) return false;
  std::function<void(IoReply)> deliver;
  {
    std::lock_guard lock(s_->mutex);
    // The first answer wins; a later one is reported as false and dropped.
    if (s_->answered) return false;
    s_->answered = true;
    deliver = std::move(s_->deliver);
    s_->deliver = nullptr;
    s_->onCancel = nullptr;
  }
  // Called without the lock, since the callback may ask the same completion for its state.
  if (deliver) deliver(std::move(reply));
  return true;
}

void IoCompletion::OnCancel(std::function<void()> callback) const {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->answered) return;
    // If the cancel came first, the callback is not stored but runs at once on this thread, so a
    // cancel between starting the work and registering here is not lost.
    if (!s_->cancelled) {
      s_->onCancel = std::move(callback);
      return;
    }
  }
  if (callback) callback();
}

bool IoCompletion::Cancelled() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mutex);
  return s_->cancelled;
}

bool IoCompletion::Answered() const {
  // One without a state has nobody waiting, so its holder is told that there is nothing left to
  // answer.
  if (!s_) return true;
  std::lock_guard lock(s_->mutex);
  return s_->answered;
}

IoCompletion ControlStream::MakeCompletion(std::function<void(IoReply)> deliver) {
  IoCompletion c;
  c.s_ = std::make_shared<IoCompletion::State>();
  c.s_->deliver = std::move(deliver);
  return c;
}

// For a request whose answer was the handler's return value: a copy the handler kept can then
// deliver no second one.
void ControlStream::Settle(const IoCompletion& c) {
  if (!c.s_) return;
  std::lock_guard lock(c.s_->mutex);
  c.s_->answered = true;
  c.s_->deliver = nullptr;
  c.s_->onCancel = nullptr;
}

void ControlStream::Cancel(const IoCompletion& c) {
  if (!c.s_) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(c.s_->mutex);
    // Only the first cancel calls back. It does not answer the request, which stays pending until
    // its holder completes it.
    if (c.s_->answered || c.s_->cancelled) return;
    c.s_->cancelled = true;
    callback = std::move(c.s_->onCancel);
    c.s_->onCancel = nullptr;
  }
  if (callback) {
    try {
      callback();
    } catch (...) {
    }
  }
}

// ---- the stream ----

void ControlStream::Take(const uint8_t* data, size_t size, const Hooks& hooks) {
  if (broken_ || closing_) return;
  if (size > 0) in_.insert(in_.end(), data, data + size);
  // Step moves pos past each message it has taken whole; the bytes are erased once at the end, and
  // an incomplete message stays for the next call.
  size_t pos = 0;
  while (Step(&pos, hooks)) {
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool ControlStream::Hello(const uint8_t* p, size_t avail, size_t* pos, const Hooks& hooks) {
  if (GetU32(p) != kOpenMagic || GetU32(p + 4) != kOpenVersion) {
    broken_ = true;
    return false;
  }
  const uint32_t flags = GetU32(p + 8);
  size_t helloLen = kHeader;
  std::vector<std::string> sids;
  if (flags & kOpenSids) {
    // Returning before pos moves means that the opening is read again from its start once more
    // bytes are there.
    if (avail < kHeader + 4) return false;
    const uint32_t sidLen = GetU32(p + kHeader);
    // Checked before waiting for the bytes, so an oversized length is refused at once and not
    // buffered.
    if (sidLen > kMaxSidBytes) {
      broken_ = true;
      return false;
    }
    if (avail < kHeader + 4 + size_t{sidLen}) return false;
    const std::string text(reinterpret_cast<const char*>(p + kHeader + 4), sidLen);
    // Cuts at the commas and skips empty pieces: "A,,B" gives A and B.
    for (size_t start = 0; start < text.size();) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      if (comma > start) sids.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    helloLen += 4 + sidLen;
  }
  *pos += helloLen;
  // Worked on as a copy; caller_ changes only when the open succeeds.
  CallerIdentity caller = caller_;
  caller.sids = std::move(sids);
  caller.elevated = (flags & kOpenElevated) != 0;
  NtStatus status = STATUS_SUCCESS;
  // Admission is asked before anything is created, and a hook that throws counts as a refusal.
  if (hooks.admit) {
    try {
      if (!hooks.admit(caller)) status = STATUS_ACCESS_DENIED;
    } catch (...) {
      status = STATUS_ACCESS_DENIED;
    }
  }
  if (NtSuccess(status) && hooks.create) {
    try {
      status = hooks.create(caller);
    } catch (...) {
      status = STATUS_UNSUCCESSFUL;
    }
    if (!NtSuccess(status) && !NtError(status)) status = STATUS_UNSUCCESSFUL;  // a warning does not open
  }
  if (!NtSuccess(status)) {
    // The answer to an open is the status alone, 4 bytes without a length.
    Queue(status, nullptr, false);
    closing_ = true;
    return false;
  }
  Queue(STATUS_SUCCESS, nullptr, false);
  opened_ = true;
  overlapped_ = (flags & kOpenOverlapped) != 0;
  caller_ = std::move(caller);
  if (hooks.opened) {
    try {
      hooks.opened();
    } catch (...) {
    }
  }
  return true;
}

bool ControlStream::Step(size_t* pos, const Hooks& hooks) {
  // Blocked() holds back later requests; Complete calls Take again to go on with what has piled
  // up.
  if (broken_ || closing_ || Blocked()) return false;
  const uint8_t* p = in_.data() + *pos;
  const size_t avail = in_.size() - *pos;
  if (avail < kHeader) return false;
  if (!opened_) return Hello(p, avail, pos, hooks);

  uint32_t tag = 0, code, inLen, outCap;
  size_t header = kHeader;
  if (overlapped_) {
    if (avail < kTaggedHeader) return false;
    // Five 32-bit words: kind, tag, code, input length and output capacity. Without overlapped
    // requests only the last three are sent.
    const uint32_t kind = GetU32(p);
    tag = GetU32(p + 4);
    code = GetU32(p + 8);
    inLen = GetU32(p + 12);
    outCap = GetU32(p + 16);
    header = kTaggedHeader;
    if (kind == kKindCancel) {
      if (code != 0 || inLen != 0 || outCap != 0) {
        broken_ = true;
        return false;
      }
      *pos += kTaggedHeader;
      // A cancel that crossed the answer finds nothing.
      auto it = pending_.find(tag);
      if (it != pending_.end()) Cancel(it->second.completion);
      return true;
    }
    // A tag still pending cannot be used again, as its answers could not be told apart.
    if (kind != kKindRequest || pending_.count(tag)) {
      broken_ = true;
      return false;
    }
  } else {
    code = GetU32(p);
    inLen = GetU32(p + 4);
    outCap = GetU32(p + 8);
  }
  if (inLen > kMaxIoBytes || outCap > kMaxIoBytes) {
    broken_ = true;
    return false;
  }
  // Nothing has been consumed yet, so the header is read again when the rest of the input arrives.
  if (avail < header + size_t{inLen}) return false;
  IoRequest req;
  req.handle = handle_;
  req.caller = caller_;
  req.code = code;
  req.outCap = outCap;
  req.input.assign(p + header, p + header + inLen);
  *pos += header + inLen;
  return Run(tag, std::move(req), hooks);
}

bool ControlStream::Run(uint32_t tag, IoRequest req, const Hooks& hooks) {
  const uint32_t outCap = req.outCap;
  // Too many waiting requests fail this one only; the stream goes on.
  if (pending_.size() >= kMaxPendingPerHandle) {
    Answer(tag, IoReply{STATUS_INSUFFICIENT_RESOURCES, {}}, outCap);
    return true;
  }
  // Without this hook a late answer has no way back, so the request gets no completion and a
  // pending status is turned into a failure below.
  if (hooks.completed) {
    auto completed = hooks.completed;
    req.completion = MakeCompletion([completed, tag](IoReply reply) { completed(tag, std::move(reply)); });
  }
  const IoCompletion completion = req.completion;
  IoReply reply;
  try {
    reply = hooks.handle ? hooks.handle(req) : IoReply{STATUS_INVALID_DEVICE_REQUEST, {}};
  } catch (...) {
    reply = IoReply{STATUS_UNSUCCESSFUL, {}};
  }
  if (reply.status == STATUS_PENDING) {
    if (completion) {
      // Complete finds the tag only from here on.
      pending_[tag] = Kept{completion, outCap};
      // An overlapped caller learns at once that the request waits.
      if (overlapped_) Answer(tag, IoReply{STATUS_PENDING, {}}, outCap);
      return true;
    }
    reply = IoReply{STATUS_UNSUCCESSFUL, {}};
  }
  // Before answering, so that the handler's copy is already closed.
  Settle(completion);
  Answer(tag, std::move(reply), outCap);
  return true;
}

bool ControlStream::Complete(uint32_t tag, IoReply reply, const Hooks& hooks) {
  auto it = pending_.find(tag);
  if (it == pending_.end()) return false;
  const uint32_t outCap = it->second.outCap;
  // Erased before the answer and before Take, so the next message may use the same tag again.
  pending_.erase(it);
  // A kept request ends with a final status.
  if (reply.status == STATUS_PENDING) reply = IoReply{STATUS_UNSUCCESSFUL, {}};
  if (!broken_ && !closing_) Answer(tag, std::move(reply), outCap);
  Take(nullptr, 0, hooks);  // what waited behind a synchronous request
  return true;
}

void ControlStream::CancelAll() {
  std::vector<IoCompletion> all;
  // Copied first, because a cancel callback may complete its request and so erase from pending_
  // during the loop.
  for (auto& [tag, p] : pending_) all.push_back(p.completion);
  for (auto& c : all) Cancel(c);
}

void ControlStream::Answer(uint32_t tag, IoReply reply, uint32_t outCap) {
  // An error carries no output. Output beyond the caller's capacity is not cut short but replaced
  // by a failure: 10 bytes for a capacity of 8 send none.
  if (NtError(reply.status)) {
    reply.output.clear();
  } else if (reply.output.size() > outCap) {
    reply = IoReply{STATUS_BUFFER_TOO_SMALL, {}};
  }
  if (overlapped_) {
    uint8_t t[4];
    PutU32(t, tag);
    out_.insert(out_.end(), t, t + 4);
  }
  Queue(reply.status, &reply.output, true);
}

void ControlStream::Queue(NtStatus status, const std::vector<uint8_t>* data, bool withLength) {
  uint8_t head[8];
  PutU32(head, status);
  PutU32(head + 4, data ? static_cast<uint32_t>(data->size()) : 0);
  // The length word is written only for requests, and then even when it is 0.
  out_.insert(out_.end(), head, head + (withLength ? 8 : 4));
  if (data) out_.insert(out_.end(), data->begin(), data->end());
}

void ControlStream::Sent(size_t n) {
  // Sent bytes are passed over by moving outPos_; the buffer is emptied once all of it has gone,
  // which saves shifting the rest after each partial send.
  outPos_ += std::min(n, PendingSize());
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
}

}  // namespace platform
