// The qel-driverhost program: one per system root, orderly stop on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

// Runs the real qel-driverhost program as child processes to check that one instance holds a root
// and stops in order. Start launches it from QEL_BIN_DIR, or the working directory when that is
// unset, and records the pid. TearDown kills and reaps what still runs before the base class tears
// down its root.
class DriverHostProgramTest : public TempRootTest {
 protected:
  void TearDown() override {
    for (pid_t p : started_)
      if (testing_support::Running(p)) {
        ::kill(p, SIGKILL);
        testing_support::WaitExit(p, 5000);
      }
    TempRootTest::TearDown();
  }
  pid_t Start() {
    const char* bin = std::getenv("QEL_BIN_DIR");
    pid_t p = testing_support::Spawn(std::filesystem::path(bin ? bin : ".") / "qel-driverhost", {}, dir_);
    started_.push_back(p);
    return p;
  }
  std::vector<pid_t> started_;
};

TEST_F(DriverHostProgramTest, SecondInstanceExitsAndSigtermStopsCleanly) {
  ASSERT_NE(std::getenv("QEL_BIN_DIR"), nullptr);
  const pid_t first = Start();
  ASSERT_GT(first, 0);
  // The default topology is written once the instance is established.
  ASSERT_TRUE(testing_support::WaitFor([&] { return std::filesystem::exists(root_ / "display" / "topology.json"); },
                                       20000));
  // The first instance must be established by now, or the two would race for the root; the loser
  // exits with 1 and leaves the first running.
  const pid_t second = Start();
  EXPECT_EQ(testing_support::WaitExit(second, 20000), std::optional<int>(1));
  EXPECT_TRUE(testing_support::Running(first));
  ::kill(first, SIGTERM);
  EXPECT_EQ(testing_support::WaitExit(first, 20000), std::optional<int>(0));
}

}  // namespace
