#include "platform/devices/control_stream.h"

#include <string>

namespace platform {

using namespace control_wire;

void ControlStream::Take(const uint8_t* data, size_t size, const Hooks& hooks) {
  if (broken_ || closing_) return;
  in_.insert(in_.end(), data, data + size);
  size_t pos = 0;
  while (Step(&pos, hooks)) {
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool ControlStream::Step(size_t* pos, const Hooks& hooks) {
  if (broken_ || closing_) return false;
  const uint8_t* p = in_.data() + *pos;
  const size_t avail = in_.size() - *pos;
  if (avail < kHeader) return false;
  if (!opened_) {
    if (GetU32(p) != kOpenMagic || GetU32(p + 4) != kOpenVersion) {
      broken_ = true;
      return false;
    }
    const uint32_t flags = GetU32(p + 8);
    size_t helloLen = kHeader;
    std::vector<std::string> sids;
    if (flags & kOpenSids) {
      if (avail < kHeader + 4) return false;
      const uint32_t sidLen = GetU32(p + kHeader);
      if (sidLen > kMaxSidBytes) {
        broken_ = true;
        return false;
      }
      if (avail < kHeader + 4 + size_t{sidLen}) return false;
      const std::string text(reinterpret_cast<const char*>(p + kHeader + 4), sidLen);
      for (size_t start = 0; start < text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) sids.push_back(text.substr(start, comma - start));
        start = comma + 1;
      }
      helloLen += 4 + sidLen;
    }
    *pos += helloLen;
    CallerIdentity caller = caller_;
    caller.sids = std::move(sids);
    caller.elevated = (flags & kOpenElevated) != 0;
    bool allowed = true;
    if (hooks.admit) {
      try {
        allowed = hooks.admit(caller);
      } catch (...) {
        allowed = false;
      }
    }
    if (!allowed) {
      Queue(STATUS_ACCESS_DENIED, nullptr, false);
      closing_ = true;
      return false;
    }
    Queue(STATUS_SUCCESS, nullptr, false);
    opened_ = true;
    caller_ = std::move(caller);
    if (hooks.opened) {
      try {
        hooks.opened();
      } catch (...) {
      }
    }
    return true;
  }
  const uint32_t inLen = GetU32(p + 4);
  const uint32_t outCap = GetU32(p + 8);
  if (inLen > kMaxIoBytes || outCap > kMaxIoBytes) {
    broken_ = true;
    return false;
  }
  if (avail < kHeader + size_t{inLen}) return false;
  IoRequest req;
  req.handle = handle_;
  req.caller = caller_;
  req.code = GetU32(p);
  req.outCap = outCap;
  req.input.assign(p + kHeader, p + kHeader + inLen);
  *pos += kHeader + inLen;
  IoReply reply;
  try {
    reply = hooks.handle ? hooks.handle(req) : IoReply{STATUS_INVALID_DEVICE_REQUEST, {}};
  } catch (...) {
    reply = IoReply{STATUS_UNSUCCESSFUL, {}};
  }
  if (NtError(reply.status)) {
    reply.output.clear();
  } else if (reply.output.size() > outCap) {
    reply = IoReply{STATUS_BUFFER_TOO_SMALL, {}};
  }
  Queue(reply.status, &reply.output, true);
  return true;
}

void ControlStream::Queue(NtStatus status, const std::vector<uint8_t>* data, bool withLength) {
  uint8_t head[8];
  PutU32(head, status);
  PutU32(head + 4, data ? static_cast<uint32_t>(data->size()) : 0);
  out_.insert(out_.end(), head, head + (withLength ? 8 : 4));
  if (data) out_.insert(out_.end(), data->begin(), data->end());
}

void ControlStream::Sent(size_t n) {
  outPos_ += std::min(n, PendingSize());
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
}

}  // namespace platform
