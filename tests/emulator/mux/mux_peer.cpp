#include "tests/emulator/mux/mux_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace emu::mux {

MuxPeer::MuxPeer(PeerOptions opts) : opts_(opts) {}

MuxPeer::~MuxPeer() {
  stop_ = true;
  cv_.notify_all();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (bridgeFd_ >= 0) ::shutdown(bridgeFd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (keepAlive_.joinable()) keepAlive_.join();
  if (pump_.joinable()) pump_.join();
  for (int fd : {listenFd_, fd_, bridgeFd_})
    if (fd >= 0) ::close(fd);
}

uint16_t MuxPeer::listen(uint16_t port, const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127) return 0;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return 0;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 1) != 0) return 0;
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  reader_ = std::thread([this] { acceptAndRead(); });
  keepAlive_ = std::thread([this] { keepAliveLoop(); });
  return port_;
}

int MuxPeer::bridgeChannel0() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  bridgeFd_ = sv[0];
  pump_ = std::thread([this] { pumpChannel0(); });
  return sv[1];
}

bool MuxPeer::broken() const {
  std::lock_guard g(mu_);
  return reader.broken();
}

std::vector<int> MuxPeer::controlReceived() const {
  std::lock_guard g(mu_);
  return control_;
}

int MuxPeer::controlCount(int type) const {
  std::lock_guard g(mu_);
  int n = 0;
  for (int t : control_) n += t == type;
  return n;
}

std::vector<Bytes> MuxPeer::received(uint8_t channel) const {
  std::lock_guard g(mu_);
  auto it = data_.find(channel);
  return it == data_.end() ? std::vector<Bytes>{} : it->second;
}

uint64_t MuxPeer::bytesReceived(uint8_t channel) const {
  std::lock_guard g(mu_);
  auto it = dataBytes_.find(channel);
  return it == dataBytes_.end() ? 0 : it->second;
}

void MuxPeer::attachPipe(std::function<void(const Bytes&)> toHost) {
  {
    std::lock_guard g(writeMu_);
    pipe_ = std::move(toHost);
  }
  connected_ = true;
  keepAlive_ = std::thread([this] { keepAliveLoop(); });
  if (opts_.synFirst) writeAll(control(kSyn));
}

void MuxPeer::feed(const char* data, size_t len) {
  if (!stop_) onBytes(data, len);
}

bool MuxPeer::writeAll(const Bytes& bytes) {
  std::lock_guard g(writeMu_);
  if (pipe_) {
    pipe_(bytes);
    return true;
  }
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void MuxPeer::setChannelHandler(uint8_t channel, std::function<void(const Bytes&)> handler) {
  std::lock_guard g(handlerMu_);
  if (handler)
    handlers_[channel] = std::move(handler);
  else
    handlers_.erase(channel);
}

void MuxPeer::send(uint8_t channel, const Bytes& payload) { writeAll(frame(channel, payload)); }
void MuxPeer::sendRaw(const Bytes& bytes) { writeAll(bytes); }

void MuxPeer::restart() {
  up_ = false;
  writeAll(control(kSyn));
}

void MuxPeer::disconnect() {
  std::lock_guard g(writeMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void MuxPeer::acceptAndRead() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard g(writeMu_);
    fd_ = fd;
  }
  connected_ = true;
  cv_.notify_all();
  if (opts_.synFirst) writeAll(control(kSyn));
  std::vector<char> chunk(65536);
  while (!stop_) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    onBytes(chunk.data(), size_t(n));
  }
  closed_ = !stop_;
  up_ = false;
  cv_.notify_all();
  if (bridgeFd_ >= 0) ::shutdown(bridgeFd_, SHUT_RDWR);
}

void MuxPeer::onBytes(const char* data, size_t len) {
  std::vector<Frame> frames;
  {
    std::lock_guard g(mu_);
    reader.feed(data, len);
    frames = reader.take();
  }
  for (auto& f : frames) {
    if (f.channel == kControl) {
      const int type = controlType(f.payload);
      {
        std::lock_guard g(mu_);
        control_.push_back(type);
      }
      if (type == kSyn) {
        if (opts_.answerSyn && !silent_) writeAll(control(kAck));
        up_ = true;
      } else if (type == kAck) {
        up_ = true;
      }
      cv_.notify_all();
      continue;
    }
    if (f.channel == 0 && bridgeFd_ >= 0) {
      size_t done = 0;
      while (done < f.payload.size()) {
        const ssize_t w = ::send(bridgeFd_, f.payload.data() + done, f.payload.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += size_t(w);
      }
    }
    {
      std::lock_guard g(mu_);
      dataBytes_[f.channel] += f.payload.size();
    }
    {
      std::lock_guard g(handlerMu_);
      auto it = handlers_.find(f.channel);
      if (it != handlers_.end()) {
        it->second(f.payload);
        continue;
      }
    }
    std::lock_guard g(mu_);
    if (opts_.keepPayloads) data_[f.channel].push_back(std::move(f.payload));
  }
}

void MuxPeer::keepAliveLoop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (opts_.keepAliveMs <= 0) {
      cv_.wait(lk, [&] { return stop_.load(); });
      break;
    }
    cv_.wait_for(lk, std::chrono::milliseconds(opts_.keepAliveMs), [&] { return stop_.load(); });
    if (stop_) break;
    if (up_ && !silent_) {
      lk.unlock();
      writeAll(control(kKeepAlive));
      lk.lock();
    }
  }
}

void MuxPeer::pumpChannel0() {
  std::vector<char> chunk(16384);
  while (!stop_) {
    const ssize_t n = ::recv(bridgeFd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The device's app speaks only once the mux is up.
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || up_ || closed_; });
    }
    if (stop_ || closed_) break;
    send(0, Bytes(chunk.data(), size_t(n)));
  }
}

}  // namespace emu::mux
