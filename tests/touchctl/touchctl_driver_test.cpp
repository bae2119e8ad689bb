// touchctl against the virtual HID driver running in the driver host: what each
// command leaves in the system's HID sink, and the driver's refusals.
#include <gtest/gtest.h>

#include "platform/wdf/vhf.h"
#include "tests/support/hid_driver_fixture.h"
#include "tests/support/hid_sink_decoder.h"
#include "tests/support/temp_env.h"
#include "tests/touchctl/run_touchctl.h"

namespace {

using testing_support::EnvGuard;
using testing_support::HidConsumer;
using touchctl_test::RunResult;

// Runs the real touchctl as a process against the driver and checks the outcome at the far end, in
// the reports the driver put into the sink. Events moves the cursor next_ past what it has read,
// so each call covers the commands run since the last one. It decodes with a new consumer each
// time, which works because a finished gesture leaves nothing pressed; held_ tells whether the
// last batch broke that.
class TouchctlDriverTest : public HidDriverTest {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return touchctl_test::RunTouchctl(dir_, args); }
  // What the system's input stack saw since the last call.
  std::vector<std::string> Events() {
    auto reports = platform::vhf::ReadSink(next_);
    if (!reports.empty()) next_ = reports.back().sequence + 1;
    HidConsumer c;
    c.ApplyAll(reports);
    held_ = !c.ContactsDown().empty() || c.PenInRange() || c.KeysDown();
    return c.Events();
  }
  uint64_t next_ = 0;
  bool held_ = false;
};

using Seen = std::vector<std::string>;

TEST_F(TouchctlDriverTest, GesturesBecomeReportsAndEndReleased) {
  RunResult r = Run({"info"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("GET_INFO: caps=3 ready=1 maxContacts=10 logicalMax=32767"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("leaseMs=3000"), std::string::npos) << r.out;

  r = Run({"tap", "50", "50"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Events(), (Seen{"down 0 16384 16384", "up 0"}));

  r = Run({"swipe", "0", "0", "100", "100", "10"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto swipe = Events();
  // Of the 21 points sent, the first is the down and the other 20 are moves, so index 20 is the
  // last move, at the far corner.
  ASSERT_EQ(swipe.size(), 22u);  // down, 20 moves, up
  EXPECT_EQ(swipe.front(), "down 0 0 0");
  EXPECT_EQ(swipe[20], "move 0 32767 32767");
  EXPECT_EQ(swipe.back(), "up 0");
  EXPECT_FALSE(held_);

  r = Run({"pen", "50", "50", "5000"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Events(), (Seen{"pen down 16384 16384 4096", "pen up", "pen out"}));

  r = Run({"key", "ctrl", "alt", "del"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Modifiers are in hex, ctrl 01 with alt 04 giving 05; the key is in decimal, 76 being usage
  // 0x4C of del.
  EXPECT_EQ(Events(), (Seen{"keys 05 76", "keys 00 "}));

  r = Run({"type", "Hi"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Events(), (Seen{"keys 02 11", "keys 00 ", "keys 00 12", "keys 00 "}));
  EXPECT_FALSE(held_);

  r = Run({"hold", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Events().empty());
}

TEST_F(TouchctlDriverTest, TheDriverRefusesKeysFromOthersAndAnEndlessLease) {
  {
    // Another signed-in user may touch but not type.
    EnvGuard other("QEL_IDENTITY", "user:guest");
    RunResult r = Run({"key", "enter"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("SUBMIT loi 5"), std::string::npos) << r.err;
    r = Run({"tap", "10", "10", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // Only the tap shows: the refused key left no report. 10% of 32767 is 3276.7, rounded to 3277.
  EXPECT_EQ(Events(), (Seen{"down 0 3277 3277", "up 0"}));

  RunResult r = Run({"lease", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("SET_LEASE loi 87"), std::string::npos) << r.err;
  r = Run({"lease", "500"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("lease = 500 ms"), std::string::npos) << r.out;
  r = Run({"info"});
  // The tool prints the 500 ms it asked for, while the driver reports the 1000 ms it really holds.
  EXPECT_NE(r.out.find("leaseMs=1000"), std::string::npos) << r.out;
}

}  // namespace
