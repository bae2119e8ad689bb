#pragma once
// Network scope: QEL_NET_SCOPE=loopback confines every listener, datagram and dial of the
// program to the loopback range. Callers ask here before they bind, send or connect, and
// report what they did so a test can watch every address the program uses.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class NetScope { Open, Loopback };

// Read from the environment on every call. Unset or empty: Open. "loopback", and any other
// value (a misspelt scope never opens the network): Loopback.
NetScope CurrentNetScope();
bool NetConfined();

// 127.0.0.0/8, ::1 and IPv4-mapped 127.x.
bool IsLoopbackAddress(std::string_view address);

// Where to listen for `requested` (an address text, "" or "0.0.0.0" for any): itself when
// open or already loopback; otherwise 127.0.0.1 (::1 for an IPv6 request).
std::string ScopedListenAddress(std::string_view requested);

// Where a datagram for `target` goes: itself when open or loopback; otherwise the loopback
// broadcast 127.255.255.255 for a broadcast target, 127.0.0.1 for anything else.
std::string ScopedDatagramTarget(std::string_view target);

// Whether a connection to `address` may be opened; false only when confined and not loopback.
bool DialAllowed(std::string_view address);

// Whether an interface address is listed; only loopback ones when confined.
bool InterfaceVisible(std::string_view address);

// Wi-Fi Direct link addresses (192.168.49.0/24, a tablet's group; 192.168.137.0/24, the
// PC's group) ride on loopback aliases under the loopback scope: 192.168.X.Y <-> 127.168.X.Y.
// LinkAliasOf gives the address to bind or dial (itself when open or not a link address);
// LinkAddressOf gives the address to report for a bound or peer address (itself otherwise).
std::string LinkAliasOf(std::string_view address);
std::string LinkAddressOf(std::string_view address);
bool IsLinkAddress(std::string_view address);

// A TCP listener on every loopback address (the loopback interface, any address), so link
// aliases reach it; for a listener asked for any address under the loopback scope. The
// listening descriptor, or -1 with errno set (EADDRINUSE when the port is taken).
int OpenLoopbackListener(std::uint16_t port, int backlog = 50);
// The address noted for such a listener.
inline constexpr const char* kLoopbackRangeAddress = "127.0.0.0";

struct NetActivity {
  enum class Kind { Listen, Datagram, Dial };
  Kind kind;
  std::string address;
  std::uint16_t port = 0;
};

// One process-wide observer of the addresses used (tests). Replaces any earlier one; an
// empty function removes it. The observer runs on the reporting thread, outside any lock.
void SetNetObserver(std::function<void(const NetActivity&)> observer);
void NoteNetActivity(NetActivity::Kind kind, std::string_view address, std::uint16_t port);

}  // namespace platform
