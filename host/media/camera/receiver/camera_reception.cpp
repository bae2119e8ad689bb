#include "host/media/camera/receiver/camera_reception.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/links/link_counters.h"
#include "host/links/mux/mux_link.h"
#include "host/process_log.h"
#include "platform/net/net_scope.h"

namespace host {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void LowerThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && nice < 19) ::setpriority(PRIO_PROCESS, tid, nice + 1);
}

void ErrorLine(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

}  // namespace

CameraReception::CameraReception(Deliver deliver) : deliver_(std::move(deliver)) {}

CameraReception::~CameraReception() { Stop(); }

void CameraReception::SetKey(const uint8_t* key) { opener_.SetKey(key, kCameraChannel); }

bool CameraReception::Listen(int port, std::string* error) {
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  boundPort_ = 0;
  auto fail = [&](const std::string& step, int err) {
    const std::string text = step + " " + std::to_string(port) + ": " + std::strerror(err);
    Log().Line("[camera] khong mo duoc cong camera: " + text);
    if (error) *error = text;
    return false;
  };
  if (port < 0 || port > 65535) return fail("port", EINVAL);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const std::string address = platform::ScopedListenAddress("0.0.0.0");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, 1) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  boundPort_ = ntohs(sa.sin_port);
  platform::NoteNetActivity(platform::NetActivity::Kind::Listen, address, uint16_t(boundPort_));
  listenFd_ = fd;
  return true;
}

void CameraReception::StartTcp(std::string allowedPeer) {
  allowedPeer_ = std::move(allowedPeer);
  usb_ = false;
  running_ = true;
  worker_ = std::thread([this] { AcceptLoop(); });
}

void CameraReception::StartUsb(MuxLink& mux) {
  usb_ = true;
  mux_ = &mux;
  {
    std::lock_guard lock(queue_->mu);
    queue_->frames.clear();
    queue_->bytes = 0;
    queue_->running = true;
  }
  running_ = true;
  worker_ = std::thread([this] { UsbDecodeLoop(); });
  // The handler holds the queue, not this object: a call the link started before the handler
  // was removed finds the queue stopped and returns.
  std::shared_ptr<UsbQueue> queue = queue_;
  mux.SetChannelHandler(kCameraChannel, [queue](const uint8_t* data, uint64_t length) { Push(*queue, data, length); });
}

void CameraReception::Stop() {
  running_ = false;
  if (usb_ && mux_) mux_->ClearChannelHandler(kCameraChannel);
  {
    std::lock_guard lock(queue_->mu);
    queue_->running = false;
  }
  queue_->notEmpty.notify_all();
  queue_->space.notify_all();
  // Shutting the sockets down wakes a blocked accept, poll or receive; they close after the join.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  {
    std::lock_guard lock(clientMu_);
    if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
  }
  if (worker_.joinable()) worker_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  boundPort_ = 0;
  {
    std::lock_guard lock(clientMu_);
    if (clientFd_ >= 0) ::close(clientFd_);
    clientFd_ = -1;
  }
  {
    std::lock_guard lock(queue_->mu);
    queue_->frames.clear();
    queue_->bytes = 0;
  }
  usb_ = false;
  mux_ = nullptr;
}

void CameraReception::OnMuxPayload(const uint8_t* data, uint64_t length) { Push(*queue_, data, length); }

void CameraReception::Push(UsbQueue& q, const uint8_t* data, uint64_t length) {
  if (!data || length == 0 || length > kCameraMaxFrame) return;
  std::unique_lock lock(q.mu);
  q.space.wait(lock, [&] { return !q.running || q.frames.empty() || q.bytes + length <= kCameraUsbQueueBytes; });
  if (!q.running) return;
  q.frames.emplace_back(data, data + length);
  q.bytes += length;
  q.notEmpty.notify_one();
}

uint64_t CameraReception::QueuedBytes() {
  std::lock_guard lock(queue_->mu);
  return queue_->bytes;
}

void CameraReception::UsbDecodeLoop() {
  LowerThreadPriority();
  UsbQueue& q = *queue_;
  for (;;) {
    std::vector<uint8_t> frame;
    {
      std::unique_lock lock(q.mu);
      q.notEmpty.wait(lock, [&] { return !q.running || !q.frames.empty(); });
      if (!q.running) return;
      frame = std::move(q.frames.front());
      q.frames.pop_front();
      q.bytes -= frame.size();
    }
    q.space.notify_all();
    if (opener_.Open(frame.data(), frame.size(), plain_)) deliver_(plain_.data(), plain_.size());
  }
}

void CameraReception::AcceptLoop() {
  LowerThreadPriority();
  while (running_) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!running_) break;
      const int err = errno;
      if (err == EINVAL || err == EBADF) break;  // the listening socket is shut
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!allowedPeer_.empty()) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      if (allowedPeer_ != text) {
        ::close(fd);
        continue;
      }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kCameraReceiveBuffer, sizeof(kCameraReceiveBuffer));
    {
      std::lock_guard lock(clientMu_);
      if (!running_) {
        ::close(fd);
        break;
      }
      clientFd_ = fd;
    }
    ReadFrames(fd);
    std::lock_guard lock(clientMu_);
    if (clientFd_ == fd) {
      ::close(fd);
      clientFd_ = -1;
    }
  }
}

bool CameraReception::ReadExact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!running_) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    int timeout = -1;
    if (otherWaiting_) {
      const int64_t idle = SteadyMs() - lastByteMs_;
      if (idle >= kCameraIdleReplaceMs) return false;  // gives way to the waiting connection
      timeout = int(kCameraIdleReplaceMs - idle);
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

void CameraReception::ReadFrames(int fd) {
  otherWaiting_ = false;
  lastByteMs_ = SteadyMs();
  std::vector<uint8_t> buffer;
  while (running_) {
    uint8_t head[4];
    if (!ReadExact(fd, head, 4) || !running_) return;
    const uint64_t length = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
    if (length > kCameraMaxFrame) return;
    if (buffer.size() < length) buffer.resize(length);
    if (!ReadExact(fd, buffer.data(), length) || !running_) return;
    BytesReceivedCounter += length + 4;
    if (!opener_.Open(buffer.data(), length, plain_)) {
      ErrorLine("[camera] goi ma hoa khong hop le -> dong ket noi");
      return;
    }
    deliver_(plain_.data(), plain_.size());
  }
}

}  // namespace host
