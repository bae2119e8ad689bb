#include "host/links/media/one_client_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace host {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OneClientListener::OneClientListener(const std::atomic<bool>& running, int64_t idleReplaceMs, int receiveBuffer)
    : running_(running), idleReplaceMs_(idleReplaceMs), receiveBuffer_(receiveBuffer) {}

ListenSocket OneClientListener::Listen(int port, int backlog) {
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  const ListenSocket socket = OpenListenSocket(port, backlog);
  listenFd_ = socket.fd;
  return socket;
}

int OneClientListener::NextClient(const std::string& allowedPeer) {
  while (running_) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!running_) break;
      const int err = errno;
      if (err == EINVAL || err == EBADF) break;  // the listening socket is shut
      // Out of descriptors and the like: wait a little rather than accept again at once.
      for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!allowedPeer.empty()) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      if (allowedPeer != text) {
        ::close(fd);
        continue;
      }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (receiveBuffer_ > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof(receiveBuffer_));
    {
      std::lock_guard lock(clientMu_);
      if (!running_) {
        ::close(fd);
        break;
      }
      clientFd_ = fd;
    }
    otherWaiting_ = false;
    lastByteMs_ = SteadyMs();
    return fd;
  }
  return -1;
}

void OneClientListener::EndClient(int fd) {
  std::lock_guard lock(clientMu_);
  if (clientFd_ == fd) {
    ::close(fd);
    clientFd_ = -1;
  }
}

bool OneClientListener::ReadExact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!running_) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    int timeout = -1;
    if (otherWaiting_) {
      const int64_t idle = SteadyMs() - lastByteMs_;
      if (idle >= idleReplaceMs_) return false;  // gives way to the waiting connection
      timeout = int(idleReplaceMs_ - idle);
    }
    const int ready = ::poll(fds, otherWaiting_ ? 1 : 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
    if (!otherWaiting_ && fds[1].revents) {
      otherWaiting_ = true;
      if (!running_) return false;
    }
    if (!fds[0].revents) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += size_t(r);
    lastByteMs_ = SteadyMs();
  }
  return true;
}

void OneClientListener::Shutdown() {
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  std::lock_guard lock(clientMu_);
  if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
}

void OneClientListener::Close() {
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  std::lock_guard lock(clientMu_);
  if (clientFd_ >= 0) ::close(clientFd_);
  clientFd_ = -1;
}

}  // namespace host
