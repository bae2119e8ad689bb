/*
 * The tests follow an identity from its text form to an access decision. ParseIdentity turns a
 * string into a user name and a list of SIDs, CurrentIdentity does so for the process environment,
 * and AccessAllowed weighs those SIDs against the entries of an SDDL descriptor. The last test
 * runs the same check inside a device endpoint, where the SIDs arrive with the open request.
 * Environment variables are changed through guards, so the order of guard and call matters.
 */
#include "platform/security/identity.h"

#include <gtest/gtest.h>

#include "platform/devices/device_io.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

using namespace platform::security;

namespace {

TEST(IdentityTest, ParsedForms) {
  // The console user is fixed first because "user" and "admin" without a name resolve to it.
  testing_support::EnvGuard console("QEL_CONSOLE_USER", "alice");
  const std::string alice = UserSid("alice");
  struct Case {
    const char* text;
    bool ok;
    std::string user;
    // The lists are compared as vectors, so the order counts: the user's own SID, then
    // interactive, then administrators.
    std::vector<std::string> sids;
  } cases[] = {
      {"user", true, "alice", {alice, kSidInteractive}},
      {"user:bob", true, "bob", {UserSid("bob"), kSidInteractive}},
      {"admin", true, "alice", {alice, kSidInteractive, kSidAdministrators}},
      {"admin:carol", true, "carol", {UserSid("carol"), kSidInteractive, kSidAdministrators}},
      {"system", true, "", {kSidSystem, kSidAdministrators}},
      {"service", true, "", {kSidLocalService}},
      {"user:", false, "", {}},
      {"root", false, "", {}},
      {"", false, "", {}},
      {"system:x", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Identity id;
    ASSERT_EQ(ParseIdentity(c.text, &id), c.ok);
    // For refused text only the return value is checked; the content of id is left open.
    if (!c.ok) continue;
    EXPECT_EQ(id.user, c.user);
    EXPECT_EQ(id.sids, c.sids);
  }
  EXPECT_EQ(ConsoleUserSid(), alice);
  EXPECT_EQ(UserSid("alice"), alice);  // stable
  EXPECT_NE(UserSid("alice"), UserSid("alicf"));
  EXPECT_EQ(UserSid("alice").rfind("S-1-5-21-", 0), 0u);
}

TEST(IdentityTest, CurrentIdentityFollowsTheEnvironment) {
  testing_support::EnvGuard env("QEL_IDENTITY", nullptr);
  testing_support::EnvGuard console("QEL_CONSOLE_USER", nullptr);
  // With neither variable given a value, the identity is that of a user named "console".
  EXPECT_EQ(CurrentIdentity().user, "console");
  EXPECT_EQ(CurrentIdentity().sids.front(), ConsoleUserSid());
  env.Set("QEL_IDENTITY", "service");
  EXPECT_EQ(CurrentIdentity().sids, std::vector<std::string>{kSidLocalService});
  env.Set("QEL_IDENTITY", "nobody-knows");
  // An unknown identity string yields no SIDs at all instead of falling back to the console user,
  // so a misspelt setting loses rights and does not gain them.
  EXPECT_TRUE(CurrentIdentity().sids.empty());
  // Only what everyone is granted.
  EXPECT_TRUE(AccessAllowed("D:(A;;GR;;;WD)", CurrentIdentity(), kGenericRead));
  EXPECT_FALSE(AccessAllowed("D:(A;;GA;;;IU)", CurrentIdentity(), kGenericRead));
}

TEST(IdentityTest, DescriptorEvaluation) {
  Identity user, other, admin, system, service;
  ASSERT_TRUE(ParseIdentity("user:console", &user));
  ASSERT_TRUE(ParseIdentity("user:other", &other));
  ASSERT_TRUE(ParseIdentity("admin:boss", &admin));
  ASSERT_TRUE(ParseIdentity("system", &system));
  ASSERT_TRUE(ParseIdentity("service", &service));
  // An administrator is refused by this descriptor, because it names neither the administrators
  // group nor that user's SID.
  const std::string consoleOnly = "D:P(A;;GA;;;SY)(A;;GRGX;;;" + UserSid("console") + ")";
  const uint32_t R = kGenericRead, W = kGenericWrite, X = kGenericExecute, A = kGenericAll;
  // Access is granted only when all desired bits are covered. Entries are read from the left: with
  // GW denied and then GA allowed, a request for R alone passes, but R | W fails because W is
  // denied while still wanted. With GA allowed first, the request is already satisfied before the
  // later deny is reached. A request for 0 passes even on an empty list, since no bit is left to
  // grant.
  struct Case {
    std::string sddl;
    const Identity* who;
    uint32_t desired;
    bool allowed;
  } cases[] = {
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;IU)", &user, R | W, true},
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;IU)", &user, X, false},
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;IU)", &other, R, true},  // every user session is interactive
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;IU)", &service, R, false},
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;IU)", &system, A, true},
      {consoleOnly, &user, R | X, true},
      {consoleOnly, &user, W, false},
      {consoleOnly, &other, R, false},
      {consoleOnly, &admin, R, false},
      {"D:(A;;GA;;;BA)", &admin, R | W | X, true},
      {"D:(A;;GA;;;BA)", &admin, A, true},
      {"D:(A;;GR;;;BA)", &admin, A, false},
      {"D:(A;;GR;;;WD)", &service, R, true},
      {"D:(A;;GR;;;LS)(A;;GW;;;LS)", &service, R | W, true},  // rights add up over entries
      {"D:(A;;0x80000000;;;IU)", &user, R, true},
      {"D:(A;;0xC0000000;;;IU)", &user, W, true},
      {"D:(A;;0x1;;;IU)", &user, 0x1, true},
      {"D:(A;;0x1;;;IU)", &user, 0x2, false},
      // Deny entries count only in order, as the system reads them.
      {"D:(D;;GW;;;IU)(A;;GA;;;IU)", &user, R, true},
      {"D:(D;;GW;;;IU)(A;;GA;;;IU)", &user, R | W, false},
      {"D:(A;;GA;;;IU)(D;;GA;;;IU)", &user, A, true},
      {"D:(D;;GA;;;WD)(A;;GA;;;SY)", &system, R, false},
      {"D:", &system, R, false},  // empty DACL grants nothing
      {"D:P", &user, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl + " desired " + std::to_string(c.desired));
    std::string error;
    EXPECT_EQ(AccessAllowed(c.sddl, *c.who, c.desired, &error), c.allowed);
    // A refusal is not an error: the text stays empty for well-formed descriptors whether or not
    // access is granted.
    EXPECT_TRUE(error.empty()) << error;
  }
}

TEST(IdentityTest, MalformedDescriptorsGrantNothing) {
  Identity system;
  ASSERT_TRUE(ParseIdentity("system", &system));
  // Each string breaks one part of the grammar, such as a missing "D:", an unclosed entry, too few
  // fields, an unknown type or right, an unknown SID alias or trailing text. The mask 0x123456789
  // has nine hex digits and does not fit in 32 bits.
  for (const char* sddl : {"", "O:SYD:(A;;GA;;;SY)", "D:X(A;;GA;;;SY)", "D:(A;;GA;;;SY", "D:(A;;GA;;SY)",
                           "D:(X;;GA;;;SY)", "D:(A;;GZ;;;SY)", "D:(A;;G;;;SY)", "D:(A;;;;;SY)", "D:(A;;0x;;;SY)",
                           "D:(A;;0x1G;;;SY)", "D:(A;;0x123456789;;;SY)", "D:(A;;GA;;;XX)", "D:(A;;GA;;;S-1-)",
                           "D:(A;;GA;;;S-1-5--1)", "D:(A;OI;GA;;;SY)", "D:(A;;GA;;;SY)junk"}) {
    SCOPED_TRACE(sddl);
    std::string error;
    EXPECT_FALSE(ValidSecurityDescriptor(sddl, &error));
    EXPECT_FALSE(error.empty());
    // The caller here is system, which the intact parts of many of these strings would grant, so
    // the refusal comes from the malformed text.
    EXPECT_FALSE(AccessAllowed(sddl, system, kGenericRead));
  }
  EXPECT_TRUE(ValidSecurityDescriptor("D:P(A;;GA;;;S-1-5-21-4242-17)(D;;0xFF;;;WD)"));
}

class DeviceSidsTest : public TempRootTest {};

// A device's access check sees the opener's SIDs.
TEST_F(DeviceSidsTest, OpenCarriesTheCallersSids) {
  testing_support::EnvGuard env("QEL_IDENTITY", "admin:boss");
  // The mutex and the list are declared before the endpoint, whose callback captures them by
  // reference, so they outlive it. The lock covers a callback that runs on another thread.
  std::mutex m;
  std::vector<std::string> seen;
  platform::DeviceEndpoint ep([](const platform::IoRequest&) { return platform::IoReply{}; }, {},
                              [&](const platform::CallerIdentity& c) {
                                std::lock_guard lock(m);
                                seen = c.sids;
                                // The user name is left empty because the decision rests on the
                                // SIDs alone.
                                return AccessAllowed("D:(A;;GA;;;BA)", Identity{"", c.sids}, kGenericAll);
                              });
  ASSERT_TRUE(ep.PublishNamed("QelSidProbe"));
  int err = 0;
  EXPECT_TRUE(platform::OpenDevice("\\\\.\\QelSidProbe", &err));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen, CurrentIdentity().sids);
  }
  // The user name stays the same and only the administrators SID goes away, which is enough to
  // turn the open into access denied.
  env.Set("QEL_IDENTITY", "user:boss");
  EXPECT_FALSE(platform::OpenDevice("\\\\.\\QelSidProbe", &err));
  EXPECT_EQ(err, platform::ERROR_ACCESS_DENIED);
}

}  // namespace
