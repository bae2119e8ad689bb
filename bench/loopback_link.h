#pragma once
// Loopback sockets for the media benchmarks: a reader that counts the records that arrive on a
// port, and the plain sender that baselines use (one accepted socket with the stream server's
// options).
// Any socket failure ends the benchmark with a message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/links/media/stream_server.h"

namespace bench {

[[noreturn]] inline void SocketFailed(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// Connects to a loopback port and reads length-prefixed records (a 32-bit big-endian body
// length, then the body) on its own thread: it counts the bytes and the whole records, and on
// request keeps the body of the next record that starts.
struct LoopbackReader {
  int fd = -1;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> records{0};
  std::thread thread;
  explicit LoopbackReader(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
      SocketFailed("cannot connect on loopback");
    thread = std::thread([this] { Run(); });
  }
  ~LoopbackReader() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
  // Waits until total bytes have arrived; a minute without them ends the benchmark.
  void WaitFor(uint64_t total) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.load(std::memory_order_acquire) < total) {
      if (std::chrono::steady_clock::now() > end) SocketFailed("the bytes sent did not all arrive");
      std::this_thread::yield();
    }
  }
  // Keeps the body of the next record that starts; Captured() gives it once it is whole.
  void Capture() {
    std::lock_guard lock(mu_);
    captured_.clear();
    captureState_ = 1;
  }
  bool Captured(std::vector<uint8_t>* body) {
    std::lock_guard lock(mu_);
    if (captureState_ != 3) return false;
    *body = captured_;
    return true;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(1 << 20);
    uint8_t head[4];
    size_t headHave = 0;
    uint64_t left = 0;  // body bytes of the current record still to come
    bool keeping = false;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      for (size_t i = 0; i < size_t(n);) {
        if (left == 0) {
          head[headHave++] = buf[i++];
          if (headHave < 4) continue;
          headHave = 0;
          left = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
          {
            std::lock_guard lock(mu_);
            keeping = captureState_ == 1;
            if (keeping) captureState_ = 2;
          }
          if (left == 0) {
            records.fetch_add(1, std::memory_order_relaxed);
            if (keeping) {
              std::lock_guard lock(mu_);
              captureState_ = 3;
              keeping = false;
            }
          }
          continue;
        }
        const size_t take = size_t(std::min<uint64_t>(left, uint64_t(n) - i));
        if (keeping) {
          std::lock_guard lock(mu_);
          captured_.insert(captured_.end(), buf.begin() + std::ptrdiff_t(i), buf.begin() + std::ptrdiff_t(i + take));
        }
        left -= take;
        i += take;
        if (left == 0) {
          records.fetch_add(1, std::memory_order_relaxed);
          if (keeping) {
            std::lock_guard lock(mu_);
            captureState_ = 3;
            keeping = false;
          }
        }
      }
      received.fetch_add(uint64_t(n), std::memory_order_release);
    }
  }

  std::mutex mu_;
  int captureState_ = 0;  // 0 idle, 1 asked, 2 keeping, 3 kept
  std::vector<uint8_t> captured_;
};

// One accepted loopback socket with the stream server's socket options, read by a LoopbackReader.
struct PlainLoopbackLink {
  int listenFd = -1, fd = -1;
  std::unique_ptr<LoopbackReader> reader;
  PlainLoopbackLink() {
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof(sa);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(listenFd, 4) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      SocketFailed("cannot listen on loopback");
    reader = std::make_unique<LoopbackReader>(ntohs(sa.sin_port));
    fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) SocketFailed("accept failed");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &host::kStreamSendBuffer, sizeof(host::kStreamSendBuffer));
  }
  ~PlainLoopbackLink() {
    reader.reset();
    ::close(fd);
    ::close(listenFd);
  }
  void SendAll(const uint8_t* p, size_t n) const {
    while (n > 0) {
      const ssize_t s = ::send(fd, p, n, MSG_NOSIGNAL);
      if (s <= 0) SocketFailed("send failed");
      p += s;
      n -= size_t(s);
    }
  }
};

}  // namespace bench
