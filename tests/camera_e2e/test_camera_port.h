#pragma once
// A camera port on loopback for the emulator's own tests: records of a length and a sealed frame,
// opened under the key; a frame that does not open or an oversized length ends the connection,
// as the host does. One connection at a time, on a thread of its own.
#include "tests/emulator/media/camera/camera_sender.h"
#include "tests/emulator/media/media_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace camera_test {

using emu::Bytes;
using emu::media::FrameOpener;
using emu::media::kCameraChannel;
using emu::media::kMaxCameraRecord;

class TestCameraPort {
 public:
  explicit TestCameraPort(Bytes key) : key_(std::move(key)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TestCameraPort() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  struct Seen {
    int connections = 0;
    int closes = 0;
    std::vector<Bytes> units;  // opened payloads, in order
    std::vector<int> connectionOf;
  };
  Seen seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool ReadExact(int fd, char* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) {
        if (stop_) return false;
        continue;
      }
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void Run() {
    while (!stop_) {
      const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      FrameOpener opener(key_, kCameraChannel);
      int conn;
      {
        std::lock_guard lock(mu_);
        conn = ++seen_.connections;
      }
      for (;;) {
        unsigned char head[4];
        if (!ReadExact(fd, reinterpret_cast<char*>(head), 4)) break;
        const uint32_t n = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
        if (n > kMaxCameraRecord) break;
        Bytes frame(n, '\0');
        if (!ReadExact(fd, frame.data(), n)) break;
        const auto plain = opener.Open(frame);
        if (!plain) break;
        std::lock_guard lock(mu_);
        seen_.units.push_back(*plain);
        seen_.connectionOf.push_back(conn);
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      ++seen_.closes;
    }
  }
  const Bytes key_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Seen seen_;
  std::thread thread_;
};

}  // namespace camera_test
