#include "platform/net/net_scope.h"

#include <arpa/inet.h>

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

void SetNetObserver(std::function<void(const NetActivity&)> observer) {
  std::shared_ptr<const std::function<void(const NetActivity&)>> next;
  if (observer) next = std::make_shared<const std::function<void(const NetActivity&)>>(std::move(observer));
  std::lock_guard lock(g_observerMutex);
  g_observer = std::move(next);
}

void NoteNetActivity(NetActivity::Kind kind, std::string_view address, std::uint16_t port) {
  std::shared_ptr<const std::function<void(const NetActivity&)>> observer;
  {
    std::lock_guard lock(g_observerMutex);
    observer = g_observer;
  }
  if (observer) (*observer)(NetActivity{kind, std::string(address), port});
}

}  // namespace platform
