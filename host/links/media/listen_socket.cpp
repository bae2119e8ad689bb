#include "host/links/media/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/net/net_scope.h"

namespace host {

namespace {

ListenSocket OpenOne(int port, int backlog) {
  ListenSocket out;
  auto fail = [&](const char* step, int fd) {
    out.step = step;
    out.error = errno;
    if (fd >= 0) ::close(fd);
    return out;
  };
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return fail("port", -1);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", -1);
  // Connections this port served last are closed by us first and linger in TIME_WAIT; they
  // must not keep the next listener from binding here. A live listener still refuses the bind.
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  const std::string address = platform::ScopedListenAddress("0.0.0.0");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return fail("bind", fd);
  if (::listen(fd, backlog) != 0) return fail("listen", fd);
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  out.fd = fd;
  out.port = ntohs(sa.sin_port);
  platform::NoteNetActivity(platform::NetActivity::Kind::Listen, address, out.port);
  return out;
}

}  // namespace

ListenSocket OpenListenSocket(int port, int backlog, bool movable) {
  ListenSocket out = OpenOne(port, backlog);
  if (out.fd >= 0 || !movable || port == 0 || std::string_view(out.step) != "bind" || out.error != EADDRINUSE)
    return out;
  ListenSocket free = OpenOne(0, backlog);
  if (free.fd < 0) return out;  // the reason of the port asked for
  free.moved = true;
  return free;
}

HeldListener::~HeldListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace host
