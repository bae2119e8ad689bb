/*
 * Moves whole messages, an 8-byte head and then the payload, over a stream socket that may deliver
 * them in pieces. Sends and receives never block by themselves; when the socket is not ready they
 * wait in poll against a fixed deadline, so a peer that trickles bytes cannot stretch the limit.
 * Once a transfer has failed, the position in the stream is unknown and the caller has to drop the
 * connection.
 */
#include "platform/camera/camera_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/system_root.h"

namespace platform::camera {
namespace {

using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero because poll takes a negative timeout as waiting forever.
  return left < 0 ? 0 : static_cast<int>(left);
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, LeftMs(deadline));
    // Also true when poll reports only a hang-up or an error; the send or recv that follows then
    // finds out which.
    if (r > 0) return true;
    // A signal restarts the wait with just the time that is left.
    if (r == 0 || errno != EINTR) return false;
  }
}

bool SendAll(int fd, const uint8_t* data, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, data, n, MSG_DONTWAIT);
    if (r > 0) {
      data += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    // The peer closed before all n bytes came, so the message is cut short.
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd, POLLIN, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path ServiceSocketPath() { return SystemPath("camera") / "service.sock"; }

bool SendMessage(int fd, uint32_t type, const std::vector<uint8_t>& payload, int limitMs) {
  // Refused before a byte is sent, so the stream stays usable.
  if (payload.size() > kMaxPayload) return false;
  std::vector<uint8_t> head;
  PutU32(&head, type);
  PutU32(&head, static_cast<uint32_t>(payload.size()));
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  // Head and payload share one deadline; limitMs covers both together.
  return SendAll(fd, head.data(), head.size(), deadline) && SendAll(fd, payload.data(), payload.size(), deadline);
}

int ReceiveMessage(int fd, uint32_t* type, std::vector<uint8_t>* payload, int waitMs) {
  if (!WaitFor(fd, POLLIN, Clock::now() + std::chrono::milliseconds(waitMs))) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return -1;
    return 0;
  }
  // The clock for the transfer starts only now, so a long idle wait takes nothing from it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kIoLimitMs);
  std::vector<uint8_t> head(8);
  if (!ReceiveAll(fd, head.data(), head.size(), deadline)) return -1;
  uint32_t length = 0;
  GetU32(head, 0, type);
  GetU32(head, 4, &length);
  // Checked before the resize, so a bad length cannot cause a huge allocation.
  if (length > kMaxPayload) return -1;
  payload->resize(length);
  if (!ReceiveAll(fd, payload->data(), length, deadline)) return -1;
  return 1;
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  // Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutI64(std::vector<uint8_t>* out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

bool GetU32(const std::vector<uint8_t>& in, size_t at, uint32_t* v) {
  // Written as a subtraction because at + 4 could wrap for a huge at. On failure *v keeps its old
  // value.
  if (at > in.size() || in.size() - at < 4) return false;
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) r |= uint32_t(in[at + size_t(i)]) << (8 * i);
  *v = r;
  return true;
}

bool GetI64(const std::vector<uint8_t>& in, size_t at, int64_t* v) {
  if (at > in.size() || in.size() - at < 8) return false;
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r |= uint64_t(in[at + size_t(i)]) << (8 * i);
  *v = static_cast<int64_t>(r);
  return true;
}

}  // namespace platform::camera
