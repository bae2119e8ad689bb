/*
 * Speaks the device's part of a UDP discovery exchange made of text datagrams with fields
 * separated by bars. Free functions build and parse the datagrams, and DiscoveryPeer owns the
 * non-blocking socket that carries them. poll() drains the socket into received_, and beacons()
 * and connectRequests() call it first and then parse that whole history. Both binding and sending
 * are limited to IPv4 loopback addresses.
 */
#include "tests/emulator/discovery_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace emu {

namespace {

// Empty fields are kept: "a||b" gives "a", "" and "b". Even an empty string yields one field, so
// callers may always read index 0.
std::vector<std::string> splitBars(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = s.find('|', start);
    if (bar == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, bar - start));
    start = bar + 1;
  }
}

bool loopbackAddress(const std::string& address, in_addr* out) {
  if (::inet_pton(AF_INET, address.c_str(), out) != 1) return false;
  return (ntohl(out->s_addr) >> 24) == 127;
}

}  // namespace

std::string clientAnnouncement(int controlPort, const std::string& id, const std::string& name) {
  return "QEL1|CLIENT|" + std::to_string(controlPort) + "|" + id + "|" + name;
}

std::string connectRequest(const std::string& targetId, const std::string& senderId) {
  return "QEL1C|" + targetId + "|" + senderId + "|";
}

std::optional<HostBeacon> parseHostBeacon(const std::string& datagram) {
  const auto f = splitBars(datagram);
  if (f.size() < 5 || f[0] != "QEL1" || f[1] != "HOST") return std::nullopt;
  // At most five digits and nothing else, so stoi below can neither throw nor overflow; 99999 gets
  // through here and is stopped by the range check.
  if (f[2].empty() || f[2].size() > 5 || f[2].find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  HostBeacon b;
  b.port = std::stoi(f[2]);
  if (b.port < 1 || b.port > 65535) return std::nullopt;
  b.id = f[3];
  // The name is the last field and may itself contain bars, so its pieces are joined again: fields
  // "My" and "PC" become "My|PC".
  for (size_t i = 4; i < f.size(); ++i) b.name += (i > 4 ? "|" : "") + f[i];
  if (b.id.empty() || b.name.empty()) return std::nullopt;
  return b;
}

std::optional<ConnectAsk> parseConnectRequest(const std::string& datagram) {
  const auto f = splitBars(datagram);
  // Fields after the third are ignored; the closing bar written by connectRequest() already
  // produces an empty fourth one.
  if (f.size() < 3 || f[0] != "QEL1C" || f[1].empty() || f[2].empty()) return std::nullopt;
  return ConnectAsk{f[1], f[2]};
}

DiscoveryPeer::DiscoveryPeer(const std::string& address, uint16_t port) : address_(address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Each early return leaves fd_ at -1, so a failed setup shows through ok() and not as an
  // exception.
  if (!loopbackAddress(address, &sa.sin_addr)) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socklen_t len = sizeof(sa);
  // With port 0 the kernel picks the port, so getsockname reads back the real one for port().
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(sa.sin_port);
}

DiscoveryPeer::~DiscoveryPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool DiscoveryPeer::sendTo(const std::string& bytes, uint16_t port, const std::string& address) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!loopbackAddress(address, &to.sin_addr)) return false;
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  return n == static_cast<ssize_t>(bytes.size());
}

bool DiscoveryPeer::announce(uint16_t hostPort, int controlPort, const std::string& id, const std::string& name) {
  return sendTo(clientAnnouncement(controlPort, id, name), hostPort);
}

const std::vector<Datagram>& DiscoveryPeer::poll() {
  if (fd_ < 0) return received_;
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  std::string buf(65536, '\0');
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;  // EAGAIN: nothing more for now
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    // An empty datagram arrives as n == 0 and is recorded like the others; only a negative result
    // ends the loop.
    received_.push_back(Datagram{buf.substr(0, static_cast<size_t>(n)), text, ntohs(from.sin_port)});
  }
  return received_;
}

std::vector<HostBeacon> DiscoveryPeer::beacons() {
  std::vector<HostBeacon> out;
  // This covers everything since the last clear(), so repeated calls return earlier beacons again.
  for (const auto& d : poll()) {
    if (auto b = parseHostBeacon(d.bytes)) out.push_back(*b);
  }
  return out;
}

std::vector<ConnectAsk> DiscoveryPeer::connectRequests() {
  std::vector<ConnectAsk> out;
  for (const auto& d : poll()) {
    if (auto r = parseConnectRequest(d.bytes)) out.push_back(*r);
  }
  return out;
}

}  // namespace emu
