#pragma once
// A TCP socket listening on the address the network scope allows (every one, or loopback).
#include <cstdint>

namespace host {

struct ListenSocket {
  int fd = -1;            // -1 when it failed
  uint16_t port = 0;      // the port bound (the free one chosen for 0)
  const char* step = "";  // on failure: "port", "socket", "bind" or "listen"
  int error = 0;          // on failure: its errno
  bool moved = false;     // the port asked for was taken: a free one was bound instead
};

// Opens a socket on the port (0 = any free one) with SO_REUSEADDR, listens with the backlog and
// notes the listener. A port outside 0..65535 fails as step "port", EINVAL. With movable, a
// port that another socket holds (EADDRINUSE) gives a free port instead.
ListenSocket OpenListenSocket(int port, int backlog, bool movable = false);

// A listening socket kept open across the servers that use it one after another; closed with
// its last owner.
class HeldListener {
 public:
  // asked: the port it was opened for, when a taken one moved it to port().
  explicit HeldListener(const ListenSocket& socket, int asked = -1)
      : fd_(socket.fd), port_(socket.port), asked_(asked) {}
  ~HeldListener();
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // It listens on the port, or was opened for it and moved off it.
  bool serves(int port) const { return port == port_ || port == asked_; }

 private:
  const int fd_;
  const uint16_t port_;
  const int asked_;
};

}  // namespace host
