// A central on the simulated air: one connection to a host's endpoint, one request at a time.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/radio/bluetooth/air_socket.h"
#include "platform/radio/bluetooth/air_wire.h"
#include "platform/radio/bluetooth/backend.h"
#include "platform/radio/bluetooth_air.h"

namespace platform::ble::air {

// Owns the socket and the decoder together, so dropping the link closes the descriptor and also
// discards half-received bytes, which must not leak into a later connection. An fd of -1 means no
// socket was opened, and the destructor then closes nothing.
struct Central::Link {
  int fd = -1;
  wire::Decoder dec;
  ~Link() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Clamps at 0 because poll takes a negative timeout as "wait forever".
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

Central::Result Failed(const char* error) {
  Central::Result r;
  r.error = error;
  return r;
}

}  // namespace

Central::Central(std::string deviceId) : deviceId_(std::move(deviceId)) {}

Central::~Central() { Disconnect(); }

// Drops the old link first, so a failed attempt leaves the central disconnected. The new link is
// stored only after the Hello frame has gone out whole; on an earlier return the local Link closes
// its own socket.
bool Central::Connect(const Advertisement& advertisement, int timeoutMs) {
  std::lock_guard lock(mu_);
  link_.reset();
  wire::Frame hello;
  hello.kind = wire::Kind::Hello;
  hello.bytes = deviceId_;
  const std::string frame = wire::Encode(hello);
  if (frame.empty()) return false;
  auto link = std::make_unique<Link>();
  link->fd = airsock::Connect(advertisement.endpoint);
  if (link->fd < 0 || !airsock::SendAll(link->fd, frame, timeoutMs)) return false;
  link_ = std::move(link);
  return true;
}

void Central::Disconnect() {
  std::lock_guard lock(mu_);
  link_.reset();
}

// Tells whether a link is held, without probing the socket: a host that has gone away is noticed
// by the next request.
bool Central::Connected() const {
  std::lock_guard lock(mu_);
  return link_ != nullptr;
}

Central::Result Central::Read(const std::string& uuid, int timeoutMs, uint32_t offset) {
  std::lock_guard lock(mu_);
  if (!link_) return Failed("not connected");
  wire::Frame f;
  f.kind = wire::Kind::Read;
  f.request = next_++;
  // Text that is no UUID becomes "", which Encode refuses with an empty frame, so it ends as "no
  // attribute" without touching the socket.
  f.uuid = detail::NormalUuid(uuid).value_or("");
  f.offset = offset;
  const std::string frame = wire::Encode(f);
  if (frame.empty()) return Failed("no attribute");
  return Request(frame, f.request, true, timeoutMs);
}

Central::Result Central::Write(const std::string& uuid, const std::string& value, bool withResponse, int timeoutMs) {
  std::lock_guard lock(mu_);
  if (!link_) return Failed("not connected");
  // Checked ahead of Encode, whose empty result would otherwise report an oversized value as "no
  // attribute".
  if (value.size() > wire::kMaxValue) return Failed("too long");
  wire::Frame f;
  f.kind = wire::Kind::Write;
  f.request = next_++;
  f.uuid = detail::NormalUuid(uuid).value_or("");
  f.option = withResponse ? 0 : 1;
  f.bytes = value;
  const std::string frame = wire::Encode(f);
  if (frame.empty()) return Failed("no attribute");
  return Request(frame, f.request, withResponse, timeoutMs);
}

// Runs with mu_ held by the caller and link_ set. The deadline covers sending and waiting
// together: with 100 ms, a send that takes 30 leaves about 70 for the reply.
Central::Result Central::Request(const std::string& frame, uint32_t id, bool awaitReply, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!airsock::SendAll(link_->fd, frame, timeoutMs)) {
    // A failed send may have left part of a frame on the stream, so the connection can't carry
    // another request.
    link_.reset();
    return Failed("disconnected");
  }
  if (!awaitReply) {
    Result r;
    r.ok = true;
    return r;
  }
  for (;;) {
    wire::Frame reply;
    // Buffered bytes are decoded before waiting, since one recv can deliver several frames.
    const auto got = link_->dec.Next(&reply);
    if (got == wire::Decoder::Result::Broken) {
      link_.reset();
      return Failed("disconnected");
    }
    if (got == wire::Decoder::Result::Frame) {
      // An answer to an earlier request that timed out is skipped.
      if (reply.request != id || (reply.kind != wire::Kind::ReadReply && reply.kind != wire::Kind::WriteReply))
        continue;
      Result r;
      switch (reply.status) {
        case wire::Status::Ok:
          r.ok = true;
          r.value = std::move(reply.bytes);
          break;
        case wire::Status::ProtocolError:
          r.error = "protocol error";
          r.protocolError = reply.protocolError;
          break;
        case wire::Status::Unanswered:
          r.error = "unanswered";
          break;
        case wire::Status::NoAttribute:
          r.error = "no attribute";
          break;
        case wire::Status::Busy:
          r.error = "busy";
          break;
      }
      return r;
    }
    // A timeout keeps the link. If request 5 times out and its reply arrives during request 6, the
    // id check drops it.
    if (!airsock::WaitReadable(link_->fd, RemainingMs(deadline))) return Failed("timeout");
    uint8_t buf[65536];
    const ssize_t n = ::recv(link_->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the host closed the stream.
    if (n <= 0) {
      link_.reset();
      return Failed("disconnected");
    }
    link_->dec.Append(buf, static_cast<size_t>(n));
  }
}

}  // namespace platform::ble::air
