// Wi-Fi Direct link addresses on loopback aliases: the mapping both ways, listening on every
// loopback address, and the control transport reporting a tablet on its alias with its link
// address (so its session counts as Wi-Fi Direct).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QTest>
#include <qcoro/qcorotask.h>

#include "app/link/routes/tcp_host_transport.h"
#include "app/link/transport/transport.h"
#include "platform/net/net_scope.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

namespace {

using testing_support::EnvGuard;

// Checks how 192.168.49.x and 192.168.137.x addresses are carried on loopback, first as plain
// string mapping, then over real sockets. The socket tests share Connect, which binds the client
// to a chosen 127.x source address, so that address is what the accepting side sees as its peer.
// QEL_NET_SCOPE decides whether the mapping applies, so a guard has to set it before the mapping
// is called. In the last test the transport must turn the alias it sees back into the link address
// for its callback.
TEST(WifiDirectLinkAlias, MapsLinkAddressesOnlyUnderTheLoopbackScope) {
  EnvGuard scope("QEL_NET_SCOPE", "loopback");
  struct Case {
    const char* address;
    const char* alias;  // LinkAliasOf
    const char* back;   // LinkAddressOf
    bool link;
  };
  const Case cases[] = {
      {"192.168.49.1", "127.168.49.1", "192.168.49.1", true},
      {"192.168.137.254", "127.168.137.254", "192.168.137.254", true},
      {"127.168.137.1", "127.168.137.1", "192.168.137.1", false},
      {"::ffff:127.168.49.2", "::ffff:127.168.49.2", "192.168.49.2", false},
      {"192.168.1.5", "192.168.1.5", "192.168.1.5", false},
      {"127.168.1.5", "127.168.1.5", "127.168.1.5", false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", false},
      {"fe80::1", "fe80::1", "fe80::1", false},
      {"192.168.49", "192.168.49", "192.168.49", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(platform::LinkAliasOf(c.address), c.alias);
    EXPECT_EQ(platform::LinkAddressOf(c.address), c.back);
    EXPECT_EQ(platform::IsLinkAddress(c.address), c.link);
  }
  EXPECT_TRUE(platform::DialAllowed(platform::LinkAliasOf("192.168.137.1")));
  // The loopback scope no longer holds from here on, so both functions must look at the variable
  // again; a scope remembered from the calls above would still map.
  EnvGuard open("QEL_NET_SCOPE", nullptr);
  EXPECT_EQ(platform::LinkAliasOf("192.168.49.1"), "192.168.49.1");
  EXPECT_EQ(platform::LinkAddressOf("127.168.49.1"), "127.168.49.1");
}

// Returns a connected socket that the caller must close, or -1. The local port stays 0, so bind
// fixes the source address and leaves the source port to the system.
int Connect(const char* from, const char* to, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, to, &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(WifiDirectLinkAlias, TheLoopbackListenerTakesEveryAlias) {
  const int listener = platform::OpenLoopbackListener(0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const uint16_t port = ntohs(bound.sin_port);
  for (const char* to : {"127.0.0.1", "127.168.137.1", "127.168.49.2"}) {
    SCOPED_TRACE(to);
    // The kernel completes the handshake from the listen queue, so this blocking connect returns
    // before accept is called and one thread can play both ends.
    const int c = Connect("127.168.49.1", to, port);
    ASSERT_GE(c, 0) << std::strerror(errno);
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    const int a = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
    ASSERT_GE(a, 0);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.168.49.1");
    ::close(a);
    ::close(c);
  }
  // The port is taken for a second one.
  EXPECT_LT(platform::OpenLoopbackListener(port), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(listener);
}

TEST(WifiDirectLinkAlias, ControlTransportReportsATabletOnItsAliasWithItsLinkAddress) {
  EnvGuard scope("QEL_NET_SCOPE", "loopback");
  testing_support::qtApp();
  testing_support::ManualClock clock;
  // Declared before tcp because the callback refers to it: locals are destroyed in reverse order,
  // so the string outlives the transport.
  QString seenIp;
  app::TcpTransportOptions options;
  options.port = 0;
  app::TcpHostTransport tcp(
      [&](const QString&, const QString&, const QString& ip) {
        seenIp = ip;
        return false;
      },
      [] { return QString(); }, clock, options);
  QCoro::waitFor(tcp.start());
  ASSERT_TRUE(tcp.isListening());
  // The tablet dials the PC's link address in its own group from its own link address.
  const int fd = Connect(platform::LinkAliasOf("192.168.49.1").c_str(), platform::LinkAliasOf("192.168.49.2").c_str(),
                         tcp.listeningPort());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string hello = "HELLO:dev-1:Tab\n";
  ASSERT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !seenIp.isEmpty(); }, 20000));
  EXPECT_EQ(seenIp, QStringLiteral("192.168.49.1"));
  EXPECT_EQ(app::transportKindFromHost(seenIp, std::nullopt, false), app::TransportKind::wifiDirect);
  ::close(fd);
  QCoro::waitFor(tcp.stop());
}

}  // namespace
