#include "host/links/media/one_client_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

OneClientListener::OneClientListener(const std::atomic<bool>& running, int64_t replaceMs, int receiveBuffer)
    : running_(running), replaceMs_(replaceMs), receiveBuffer_(receiveBuffer) {}

ListenSocket OneClientListener::Listen(int port, int backlog, bool movable) {
  Close();
  const ListenSocket socket = OpenListenSocket(port, backlog, movable);
  listenFd_ = socket.fd;
  // Accepts follow a poll: a connection reset in between must not block the worker.
  if (listenFd_ >= 0) ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  return socket;
}

int OneClientListener::TakePending() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
    if (!allowedPeer_.empty()) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      if (allowedPeer_ != text) {
        ::close(fd);
        continue;
      }
    }
    // The newest is the one a device that redialled is on.
    if (waitingFd_ >= 0) ::close(waitingFd_);
    waitingFd_ = fd;
  }
}

int OneClientListener::NextClient(const std::string& allowedPeer) {
  allowedPeer_ = allowedPeer;
  while (running_ && waitingFd_ < 0) {
    pollfd pfd{listenFd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, -1);
    if (ready < 0 && errno != EINTR) break;
    if (!running_) break;
    if (ready <= 0) continue;
    if (TakePending() < 0) {
      const int err = errno;
      if (err == EINVAL || err == EBADF) break;  // the listening socket is shut
      // Out of descriptors and the like: wait a little rather than accept again at once.
      for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!running_ || waitingFd_ < 0) return -1;
  const int fd = waitingFd_;
  waitingFd_ = -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (receiveBuffer_ > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof(receiveBuffer_));
  {
    std::lock_guard lock(clientMu_);
    if (!running_) {
      ::close(fd);
      return -1;
    }
    clientFd_ = fd;
  }
  lastFrameMs_ = SteadyMs();
  return fd;
}

void OneClientListener::FrameDone() { lastFrameMs_ = SteadyMs(); }

void OneClientListener::EndClient(int fd) {
  std::lock_guard lock(clientMu_);
  if (clientFd_ == fd) {
    ::close(fd);
    clientFd_ = -1;
  }
}

bool OneClientListener::ReadExact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  bool listening = true;
  while (got < n) {
    if (!running_) return false;
    int timeout = -1;
    if (waitingFd_ >= 0) {
      const int64_t since = SteadyMs() - lastFrameMs_;
      if (since >= replaceMs_) return false;  // gives way to the waiting connection
      timeout = int(replaceMs_ - since);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    const int ready = ::poll(fds, listening ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
    if (listening && fds[1].revents) {
      if (!running_) return false;
      // A listening socket that fails is left alone; the client is still served.
      if (TakePending() < 0) listening = false;
    }
    if (!fds[0].revents) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += size_t(r);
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
  if (waitingFd_ >= 0) {
    ::close(waitingFd_);
    waitingFd_ = -1;
  }
  std::lock_guard lock(clientMu_);
  if (clientFd_ >= 0) ::close(clientFd_);
  clientFd_ = -1;
}

}  // namespace host
