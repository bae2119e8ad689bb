#include "host/links/mux/tcp_mux_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/links/link_counters.h"
#include "host/links/mux/mux_link.h"

namespace host {

TcpMuxTransport::TcpMuxTransport(int socket) : fd_(socket) {
  if (fd_ < 0) return;
  timeval sendTimeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int sendBuffer = 1048576;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

TcpMuxTransport::~TcpMuxTransport() { Close(); }

void TcpMuxTransport::RunReader(MuxLink& link) {
  std::vector<uint8_t> chunk(kMuxReadSize);
  std::vector<uint8_t> rx;
  rx.reserve(kMuxReassemblyReserve);
  while (link.running() && !link.failed()) {
    link.Tick();
    if (link.failed()) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kMuxWaitSliceMs);
    if (!link.running() || link.failed()) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      link.FailTcp("select", errno);
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      const int err = errno;
      if (!link.running()) break;
      if (n < 0 && err == EINTR) continue;
      if (n == 0)
        link.FailTcp("recv (tablet dong FIN)", 0);
      else
        link.FailTcp("recv", err);
      break;
    }
    if (!link.Receive(rx, chunk.data(), size_t(n))) break;
  }
}

bool TcpMuxTransport::Write(MuxLink& link, const uint8_t* data, uint32_t len, int, bool) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::send(fd_, data + done, len - done, MSG_NOSIGNAL);
    if (n <= 0) {
      const int err = n < 0 ? errno : EPIPE;
      if (n < 0 && err == EINTR) continue;
      if (!link.running()) return false;
      // The socket's send time-out governs, and a timed-out send is always fatal.
      if (err == EAGAIN || err == EWOULDBLOCK)
        link.Fail("mux_write_timeout");
      else
        link.FailTcp("send", err);
      return false;
    }
    done += size_t(n);
  }
  BytesSentCounter += len;
  return true;
}

void TcpMuxTransport::Interrupt() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpMuxTransport::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace host
