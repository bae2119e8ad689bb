/*
 * Checks how QEL_NET_SCOPE confines networking to loopback. When confined, listen and datagram
 * addresses are rewritten to loopback ones, while outgoing dials are refused instead; otherwise
 * addresses pass unchanged. A guard sets the variable for one block at a time, and a separate test
 * follows the observer that is told of network activity.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/net_scope.h"
#include "tests/support/temp_env.h"

using namespace platform;

namespace {

// QEL_NET_SCOPE set (or, for null, unset) for one scope.
class ScopeEnv : public testing_support::EnvGuard {
 public:
  explicit ScopeEnv(const char* value) : EnvGuard("QEL_NET_SCOPE", value) {}
};

TEST(NetScopeTest, ScopeFromTheEnvironment) {
  struct Row { const char* value; NetScope scope; };
  // A misspelt value confines as well: only an unset or empty variable opens the scope, so a
  // typing error cannot widen it.
  for (const Row& r : {Row{nullptr, NetScope::Open}, Row{"", NetScope::Open}, Row{"loopback", NetScope::Loopback},
                       Row{"lopback", NetScope::Loopback}}) {
    ScopeEnv env(r.value);
    EXPECT_EQ(CurrentNetScope(), r.scope) << (r.value ? r.value : "(unset)");
  }
}

TEST(NetScopeTest, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.255.255.255", "127.3.4.5", "::1", "[::1]", "::ffff:127.0.0.9"})
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  for (const char* a : {"", "0.0.0.0", "::", "10.0.0.1", "192.168.49.1", "255.255.255.255", "128.0.0.1",
                        "::ffff:10.0.0.1", "localhost", "127.0.0.1.5", "fe80::1%eth0"})
    EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

TEST(NetScopeTest, ConfinedAddresses) {
  struct Row { const char* in; const char* listen; const char* datagram; bool dial; };
  const std::vector<Row> rows = {
      {"0.0.0.0", "127.0.0.1", "127.0.0.1", false},
      {"", "127.0.0.1", "127.0.0.1", false},
      {"::", "::1", "::1", false},
      {"192.168.1.20", "127.0.0.1", "127.0.0.1", false},
      {"255.255.255.255", "127.0.0.1", "127.255.255.255", false},
      {"192.168.1.255", "127.0.0.1", "127.0.0.1", false},
      {"127.0.0.7", "127.0.0.7", "127.0.0.7", true},
      {"::1", "::1", "::1", true},
  };
  {
    ScopeEnv env("loopback");
    for (const Row& r : rows) {
      EXPECT_EQ(ScopedListenAddress(r.in), r.listen) << r.in;
      EXPECT_EQ(ScopedDatagramTarget(r.in), r.datagram) << r.in;
      EXPECT_EQ(DialAllowed(r.in), r.dial) << r.in;
      EXPECT_EQ(InterfaceVisible(r.in), r.dial) << r.in;
    }
  }
  ScopeEnv open(nullptr);
  for (const Row& r : rows) {
    EXPECT_EQ(ScopedListenAddress(r.in), r.in);
    EXPECT_EQ(ScopedDatagramTarget(r.in), r.in);
    EXPECT_TRUE(DialAllowed(r.in));
  }
}

TEST(NetScopeTest, ObserverSeesActivityUntilRemoved) {
  std::vector<NetActivity> seen;
  SetNetObserver([&](const NetActivity& a) { seen.push_back(a); });
  NoteNetActivity(NetActivity::Kind::Listen, "127.0.0.1", 5000);
  NoteNetActivity(NetActivity::Kind::Datagram, "127.255.255.255", 5099);
  // An empty function removes the observer, which holds a reference to the local vector; the Dial
  // noted next must not be counted.
  SetNetObserver({});
  NoteNetActivity(NetActivity::Kind::Dial, "127.0.0.1", 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, NetActivity::Kind::Listen);
  EXPECT_EQ(seen[1].address, "127.255.255.255");
  EXPECT_EQ(seen[1].port, 5099);
}

}  // namespace
