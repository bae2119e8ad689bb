/*
 * Opens, checks and drives the Unix stream sockets that carry wire frames between processes. Names
 * become abstract addresses, which both the listening and the connecting side build the same way.
 * Sending and waiting measure against a steady-clock deadline, so retries don't extend the limit.
 * The control path combines these steps into one short connection: connect, send a frame, wait for
 * a reply, close.
 */
#include "platform/radio/bluetooth/air_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/fnv.h"
#include "platform/base/system_root.h"
#include "platform/radio/bluetooth/air_wire.h"

namespace platform::ble::airsock {
namespace {

// The length passed to the kernel marks where an abstract name ends, so it counts the leading 0
// and the name but no terminator. An empty or oversized name is refused.
bool MakeAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Abstract: the first byte of the path is 0.
  if (name.empty() || name.size() + 1 > sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// The process id separates processes and the counter separates endpoints within one: the third
// call in process 4200 ends in "/4200/3".
std::string NewEndpointName() {
  static std::atomic<uint32_t> next{1};
  return "qel-ble/" + std::to_string(Fnv1a32(SystemRoot().string())) + "/" + std::to_string(::getpid()) + "/" +
         std::to_string(next.fetch_add(1));
}

int Listen(const std::string& name) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(name, &addr, &len)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(const std::string& name) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(name, &addr, &len)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc < 0 && errno == EINTR);
  // Abstract names have no file permissions, so the peer's user id is compared once the connection
  // stands.
  if (rc != 0 || !PeerIsSameUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// On false, part of the bytes may already be sent, so the caller can't reuse the stream for
// another frame. Empty input succeeds at once.
bool SendAll(int fd, const std::string& bytes, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_DONTWAIT keeps a full buffer from blocking past the deadline, even on a blocking socket;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int left = RemainingMs(deadline);
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool WaitReadable(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    // A hang-up or socket error also counts as readable; the following recv then reports it.
    return rc > 0;
  }
}

bool SendControl(const std::string& endpoint, const std::string& frame, int timeoutMs) {
  const int fd = Connect(endpoint);
  if (fd < 0) return false;
  bool ok = SendAll(fd, frame, timeoutMs);
  if (ok) {
    // The endpoint answers a control frame once it has applied it.
    wire::Decoder dec;
    wire::Frame reply;
    ok = false;
    // The reply gets a fresh limit, so the call can take about twice timeoutMs after connecting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ok && WaitReadable(fd, RemainingMs(deadline))) {
      uint8_t buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      dec.Append(buf, static_cast<size_t>(n));
      const auto r = dec.Next(&reply);
      if (r == wire::Decoder::Result::Broken) break;
      // A partial frame leaves ok false and the loop reads on; any complete frame counts as the
      // answer.
      ok = r == wire::Decoder::Result::Frame;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace platform::ble::airsock
