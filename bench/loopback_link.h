#pragma once
// Loopback sockets for the media benchmarks: a reader that counts what arrives on a port, and
// the plain sender that baselines use (one accepted socket with the stream server's options).
// Any socket failure ends the benchmark with a message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "host/links/media/stream_server.h"

namespace bench {

[[noreturn]] inline void SocketFailed(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// Connects to a loopback port and counts the bytes it receives on its own thread.
struct LoopbackReader {
  int fd = -1;
  std::atomic<uint64_t> received{0};
  std::thread thread;
  explicit LoopbackReader(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
      SocketFailed("cannot connect on loopback");
    thread = std::thread([this] {
      std::vector<char> buf(1 << 20);
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        received.fetch_add(uint64_t(n), std::memory_order_release);
      }
    });
  }
  ~LoopbackReader() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
  void WaitFor(uint64_t total) const {
    while (received.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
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
