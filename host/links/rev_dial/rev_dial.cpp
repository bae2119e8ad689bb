#include "host/links/rev_dial/rev_dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/net_scope.h"

namespace host {
namespace {

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

RevDialResult RevDial(const std::vector<std::string>& addresses, uint16_t port, int timeoutMs) {
  RevDialResult out;
  out.reason = "no_address";
  for (const std::string& address : addresses) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
      out.reason = "bad_ip " + address;
      continue;
    }
    if (!platform::DialAllowed(address)) {
      out.reason = address + " tu choi";
      continue;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      out.reason = "socket";
      continue;
    }
    platform::NoteNetActivity(platform::NetActivity::Kind::Dial, address, port);
    bool connected = false;
    if (!SetBlocking(fd, false)) {
      out.reason = address + " loi " + std::to_string(errno);
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      connected = true;
    } else if (errno != EINPROGRESS) {
      out.reason = address + " loi " + std::to_string(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do ready = ::poll(&p, 1, timeoutMs);
      while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        out.reason = address + " het gio";
      } else if (ready < 0 || (p.revents & (POLLERR | POLLHUP)) || !(p.revents & POLLOUT)) {
        out.reason = address + " tu choi";
      } else {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0)
          connected = true;
        else
          out.reason = address + " loi " + std::to_string(err);
      }
    }
    if (connected && SetBlocking(fd, true)) {
      out.socket = fd;
      out.peer = address;
      out.reason.clear();
      return out;
    }
    if (connected) out.reason = address + " loi " + std::to_string(errno);
    ::close(fd);
  }
  return out;
}

}  // namespace host
