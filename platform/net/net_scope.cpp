/*
 * Decides which addresses the program may use, from the scope in the environment, and passes
 * reports of their use to an observer. Under the loopback scope, listen and datagram addresses are
 * rewritten to loopback ones, while dials and interface addresses get a yes or no. Link addresses
 * are instead mapped to 127.168 aliases and back, so different peers keep different addresses.
 * These functions open no socket, except OpenLoopbackListener; callers must apply the answers
 * themselves.
 */
#include "platform/net/net_scope.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex g_observerMutex;
std::shared_ptr<const std::function<void(const NetActivity&)>> g_observer;

bool ParseV4(std::string_view text, in_addr* out) {
  const std::string s(text);
  return inet_pton(AF_INET, s.c_str(), out) == 1;
}

bool ParseV6(std::string_view text, in6_addr* out) {
  std::string s(text);
  // "[fe80::1%eth0]" loses its brackets, then its zone, and is parsed as fe80::1, because
  // inet_pton accepts neither.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (const auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  return inet_pton(AF_INET6, s.c_str(), out) == 1;
}

bool IsV6(std::string_view text) { return text.find(':') != std::string_view::npos; }

}  // namespace

NetScope CurrentNetScope() {
  const char* v = std::getenv("QEL_NET_SCOPE");
  if (v == nullptr || *v == '\0') return NetScope::Open;
  return NetScope::Loopback;
}

bool NetConfined() { return CurrentNetScope() == NetScope::Loopback; }

bool IsLoopbackAddress(std::string_view address) {
  in_addr v4{};
  if (ParseV4(address, &v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (!ParseV6(address, &v6)) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 is the first byte of the embedded IPv4 address: 127 in ::ffff:127.0.0.1.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string ScopedListenAddress(std::string_view requested) {
  if (!NetConfined() || IsLoopbackAddress(requested)) return std::string(requested);
  return IsV6(requested) ? "::1" : "127.0.0.1";
}

std::string ScopedDatagramTarget(std::string_view target) {
  if (!NetConfined() || IsLoopbackAddress(target)) return std::string(target);
  in_addr v4{};
  if (ParseV4(target, &v4) && v4.s_addr == INADDR_BROADCAST) return "127.255.255.255";
  return IsV6(target) ? "::1" : "127.0.0.1";
}

bool DialAllowed(std::string_view address) { return !NetConfined() || IsLoopbackAddress(address); }

bool InterfaceVisible(std::string_view address) { return DialAllowed(address); }

namespace {

// 192.168.{49,137}.y, or its alias 127.168.{49,137}.y, as four bytes; false for anything else.
bool LinkBytes(std::string_view address, uint8_t first, uint8_t out[4]) {
  std::string_view text = address;
  if (text.substr(0, 7) == "::ffff:") text.remove_prefix(7);
  in_addr v4{};
  if (!ParseV4(text, &v4)) return false;
  const uint32_t a = ntohl(v4.s_addr);
  out[0] = static_cast<uint8_t>(a >> 24);
  out[1] = static_cast<uint8_t>(a >> 16);
  out[2] = static_cast<uint8_t>(a >> 8);
  out[3] = static_cast<uint8_t>(a);
  return out[0] == first && out[1] == 168 && (out[2] == 49 || out[2] == 137);
}

std::string Dotted(uint8_t a, const uint8_t b[4]) {
  return std::to_string(a) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

bool IsLinkAddress(std::string_view address) {
  uint8_t b[4];
  return LinkBytes(address, 192, b);
}

std::string LinkAliasOf(std::string_view address) {
  uint8_t b[4];
  if (!NetConfined() || !LinkBytes(address, 192, b)) return std::string(address);
  return Dotted(127, b);
}

std::string LinkAddressOf(std::string_view address) {
  uint8_t b[4];
  if (!NetConfined() || !LinkBytes(address, 127, b)) return std::string(address);
  return Dotted(192, b);
}

int OpenLoopbackListener(std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const char lo[] = "lo";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, lo, sizeof lo) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    // close may overwrite errno, so the cause of the failure is saved and put back for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void SetNetObserver(std::function<void(const NetActivity&)> observer) {
  std::shared_ptr<const std::function<void(const NetActivity&)>> next;
  // An empty function leaves next null, which is how an observer is removed.
  if (observer) next = std::make_shared<const std::function<void(const NetActivity&)>>(std::move(observer));
  std::lock_guard lock(g_observerMutex);
  g_observer = std::move(next);
}

void NoteNetActivity(NetActivity::Kind kind, std::string_view address, std::uint16_t port) {
  std::shared_ptr<const std::function<void(const NetActivity&)>> observer;
  {
    std::lock_guard lock(g_observerMutex);
    // The copied pointer keeps the function alive if another thread replaces it during the call,
    // and calling it after the lock is released lets an observer call SetNetObserver without
    // deadlock.
    observer = g_observer;
  }
  if (observer) (*observer)(NetActivity{kind, std::string(address), port});
}

}  // namespace platform
