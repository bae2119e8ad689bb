/*
 * Tests a simulated wireless LAN service through its client calls and its control calls. The
 * control calls add interfaces, stop or start the service and make a setting fail; the client
 * calls open a handle and change settings through it. WlanSettings needs no handle, so a test can
 * read what an interface holds before, during and after a handle's life. The rule checked most
 * closely is ownership: a setting lasts as long as the handle that made it, whether that handle is
 * closed or its process ends.
 */
#include "platform/net/wlan.h"

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_root.h"

using namespace platform;

namespace {

const char* kA = "{11111111-2222-3333-4444-555555555555}";
const char* kB = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

class WlanTest : public TempRootTest {
 protected:
  void AddTwo() {
    WlanAddInterface({kA, "Wi-Fi A", 1});
    WlanAddInterface({kB, "Wi-Fi B", 4});
  }
};

TEST_F(WlanTest, NoWirelessService) {
  // Starts non-zero so that the check for 0 below proves a failed open writes the handle.
  WlanHandle h = 99;
  EXPECT_EQ(WlanOpen(2, &h), ERROR_SERVICE_NOT_ACTIVE);  // no state at all
  EXPECT_EQ(h, 0u);
  AddTwo();
  WlanSetServiceRunning(false);
  EXPECT_EQ(WlanOpen(2, &h), ERROR_SERVICE_NOT_ACTIVE);
  WlanSetServiceRunning(true);
  // With the service running, the first argument decides: 3 is refused and 2 is accepted.
  EXPECT_EQ(WlanOpen(3, &h), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(WlanOpen(2, &h), ERROR_SUCCESS);
  EXPECT_EQ(WlanClose(h), ERROR_SUCCESS);
}

TEST_F(WlanTest, SettingsRecordedPerHandleAndEndedAtClose) {
  AddTwo();
  WlanHandle h1 = 0, h2 = 0;
  ASSERT_EQ(WlanOpen(2, &h1), ERROR_SUCCESS);
  ASSERT_EQ(WlanOpen(2, &h2), ERROR_SUCCESS);
  ASSERT_NE(h1, h2);

  std::vector<WlanInterface> list;
  ASSERT_EQ(WlanEnumInterfaces(h1, &list), ERROR_SUCCESS);
  ASSERT_EQ(list.size(), 2u);
  // Index 1 is the second interface AddTwo added, so the list keeps the order of adding.
  EXPECT_EQ(list[1].guid, kB);
  EXPECT_EQ(list[1].description, "Wi-Fi B");
  EXPECT_EQ(list[1].state, 4u);

  auto s = WlanSettings(kA);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->mediaStreaming);
  EXPECT_TRUE(s->backgroundScan);

  EXPECT_EQ(WlanSetInterface(h1, kA, kWlanOpcodeMediaStreamingMode, true), ERROR_SUCCESS);
  EXPECT_EQ(WlanSetInterface(h1, kA, kWlanOpcodeBackgroundScanEnabled, false), ERROR_SUCCESS);
  EXPECT_EQ(WlanSetInterface(h2, kB, kWlanOpcodeMediaStreamingMode, true), ERROR_SUCCESS);
  s = WlanSettings(kA);
  EXPECT_TRUE(s->mediaStreaming);
  EXPECT_FALSE(s->backgroundScan);
  // Each setting records the handle that made it, which lets a close undo h1's changes and leave
  // h2's alone.
  EXPECT_EQ(s->mediaStreamingBy, h1);
  EXPECT_EQ(s->backgroundScanBy, h1);

  EXPECT_EQ(WlanClose(h1), ERROR_SUCCESS);
  s = WlanSettings(kA);
  EXPECT_FALSE(s->mediaStreaming);
  EXPECT_TRUE(s->backgroundScan);
  // With the setting back at its default, the owner is 0 again, the value a failed open also
  // gives.
  EXPECT_EQ(s->mediaStreamingBy, 0u);
  EXPECT_TRUE(WlanSettings(kB)->mediaStreaming);  // another handle's setting stays

  EXPECT_EQ(WlanClose(h1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WlanSetInterface(h1, kA, kWlanOpcodeMediaStreamingMode, true), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WlanEnumInterfaces(h1, &list), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WlanClose(h2), ERROR_SUCCESS);
  EXPECT_FALSE(WlanSettings(kB)->mediaStreaming);
}

TEST_F(WlanTest, FailingAndUnknownSettings) {
  AddTwo();
  WlanFailSetting(kA, kWlanOpcodeMediaStreamingMode, ERROR_ACCESS_DENIED);
  WlanHandle h = 0;
  ASSERT_EQ(WlanOpen(2, &h), ERROR_SUCCESS);
  EXPECT_EQ(WlanSetInterface(h, kA, kWlanOpcodeMediaStreamingMode, true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WlanSetInterface(h, kA, kWlanOpcodeBackgroundScanEnabled, false), ERROR_SUCCESS);
  EXPECT_FALSE(WlanSettings(kA)->mediaStreaming);
  EXPECT_FALSE(WlanSettings(kA)->backgroundScan);
  // An unknown interface and an unknown opcode give different errors; the second call names an
  // existing interface.
  EXPECT_EQ(WlanSetInterface(h, "{00000000-0000-0000-0000-000000000000}", 3, true), ERROR_NOT_FOUND);
  EXPECT_EQ(WlanSetInterface(h, kB, 7, true), ERROR_NOT_SUPPORTED);

  // An error code of 0 lifts the failure set above, so the same call now succeeds.
  WlanFailSetting(kA, kWlanOpcodeMediaStreamingMode, 0);
  EXPECT_EQ(WlanSetInterface(h, kA, kWlanOpcodeMediaStreamingMode, true), ERROR_SUCCESS);
  WlanClose(h);
}

TEST_F(WlanTest, SettingsEndWithTheirProcess) {
  AddTwo();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WlanHandle h = 0;
    // The child reports through its exit code, since a failed expectation recorded in its memory
    // would not reach the parent.
    bool ok = WlanOpen(2, &h) == ERROR_SUCCESS &&
              WlanSetInterface(h, kA, kWlanOpcodeMediaStreamingMode, true) == ERROR_SUCCESS &&
              WlanSettings(kA)->mediaStreaming;
    ::_exit(ok ? 0 : 1);  // ends without closing the handle
  }
  // Ended but not yet reaped: its handle is already closed.
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so the waitpid below can still collect its status.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(WlanSettings(kA)->mediaStreaming);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
