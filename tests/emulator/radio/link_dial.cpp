/*
 * Opens a blocking TCP connection between two link addresses. Both are first turned into their
 * aliases, and the remote one must pass the scope check before a socket exists. The caller owns
 * the returned descriptor; a failure after the socket is made closes it here.
 */
#include "tests/emulator/radio/link_dial.h"

#include "platform/net/net_scope.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emu::radio {
namespace {

bool toAddress(const std::string& ip, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

}  // namespace

int dialOverLink(const std::string& hostIp, int port, const std::string& localIp, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  const std::string remote = platform::LinkAliasOf(hostIp);
  sockaddr_in to{};
  if (port < 1 || port > 65535 || !toAddress(remote, port, to)) return fail("not an IPv4 address and port: " + hostIp);
  if (!platform::DialAllowed(remote)) return fail(remote + " is outside the network scope");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (!localIp.empty()) {
    sockaddr_in from{};
    // Port 0 lets the kernel pick the source port, so only the address is fixed.
    if (!toAddress(platform::LinkAliasOf(localIp), 0, from) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      // Saved first, because close may change errno before the message is built.
      const int err = errno;
      ::close(fd);
      return fail("cannot bind the link address " + localIp + ": " + std::strerror(err));
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot connect to " + hostIp + " port " + std::to_string(port) + ": " + std::strerror(err));
  }
  // Small writes go out without waiting to be merged; the result is ignored because the connection
  // works without the option.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace emu::radio
