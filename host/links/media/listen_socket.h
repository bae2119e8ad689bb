#pragma once
// A TCP socket listening on the address the network scope allows (every one, or loopback).
#include <cstdint>

namespace host {

struct ListenSocket {
  int fd = -1;            // -1 when it failed
  uint16_t port = 0;      // the port bound (the free one chosen for 0)
  const char* step = "";  // on failure: "port", "socket", "bind" or "listen"
  int error = 0;          // on failure: its errno
};

// Opens a socket on the port (0 = any free one) with SO_REUSEADDR, listens with the backlog and
// notes the listener. A port outside 0..65535 fails as step "port", EINVAL.
ListenSocket OpenListenSocket(int port, int backlog);

}  // namespace host
