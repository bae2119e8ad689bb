// The tablet's dial over its Wi-Fi Direct link under the loopback scope: it reaches the PC's link
// address through its alias and comes from its own, so the PC sees the link address; anything
// else is refused before a socket connects.
#include "platform/net/net_scope.h"
#include "tests/emulator/radio/link_dial.h"
#include "tests/support/temp_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(LinkDial, ComesFromTheTabletsLinkAddressToThePcs) {
  testing_support::EnvGuard scope("QEL_NET_SCOPE", "loopback");
  // Port 0 lets the system pick a free port, which getsockname then tells, so the test does not
  // depend on a fixed port being unused.
  const int listener = platform::OpenLoopbackListener(0);
  ASSERT_GE(listener, 0) << "no listener on the loopback interface";
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const int port = ntohs(bound.sin_port);

  // In the first pair the tablet has .1 of its subnet, in the second the PC has it, so both
  // directions of the alias mapping are tried.
  for (const auto& [pc, tablet] : {std::pair<std::string, std::string>{"192.168.49.2", "192.168.49.1"},
                                   {"192.168.137.1", "192.168.137.3"}}) {
    SCOPED_TRACE(pc);
    std::string error;
    const int fd = emu::radio::dialOverLink(pc, port, tablet, &error);
    ASSERT_GE(fd, 0) << error;
    // The wait is bounded at 20 seconds; without it a dial that went elsewhere would leave accept
    // blocking for good.
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_GE(accepted, 0);
    // The accepted socket's own address is the one the dialer reached, while accept gave the one
    // it came from. LinkAddressOf turns both back into link addresses to compare.
    sockaddr_in to{};
    socklen_t toLen = sizeof to;
    ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&to), &toLen), 0);
    char text[INET_ADDRSTRLEN] = {};
    EXPECT_EQ(platform::LinkAddressOf(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)), tablet);
    EXPECT_EQ(platform::LinkAddressOf(::inet_ntop(AF_INET, &to.sin_addr, text, sizeof text)), pc);
    ::close(accepted);
    ::close(fd);
  }
  ::close(listener);
}

TEST(LinkDial, RefusesWhatIsNoLinkAddressOrOutsideTheScope) {
  testing_support::EnvGuard scope("QEL_NET_SCOPE", "loopback");
  // Ports 0 and 65536 lie just outside the valid range and share the message for a bad address.
  // The last row has a host and port that pass, so only its local address can be refused.
  const struct {
    std::string host;
    int port;
    std::string local;
    const char* reason;
  } cases[] = {
      {"fe80::1", 5000, "", "not an IPv4 address"},
      {"pc.example", 5000, "", "not an IPv4 address"},
      {"192.168.49.2", 0, "", "not an IPv4 address"},
      {"192.168.49.2", 65536, "", "not an IPv4 address"},
      {"10.0.0.5", 5000, "", "outside the network scope"},
      {"192.168.1.20", 5000, "", "outside the network scope"},
      {"192.168.49.2", 5000, "10.0.0.7", "cannot bind the link address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.local);
    std::string error;
    EXPECT_EQ(emu::radio::dialOverLink(c.host, c.port, c.local, &error), -1);
    // Only a part of the message has to match, so the text around the reason may change.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
