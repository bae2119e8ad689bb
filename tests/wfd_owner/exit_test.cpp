// The program ends normally while the group's workers still run: a join waiting on the radio,
// the keep-tuned worker, a legacy group still starting. The child is this test program itself.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host/links/wifi_direct/owner/wifi_direct_admission.h"
#include "host/links/wifi_direct/owner/wifi_direct_legacy.h"
#include "host/links/wifi_direct/owner/wifi_direct_owner.h"
#include "host/process_log.h"
#include "tests/support/child_process.h"
#include "tests/wfd_owner/owner_fixture.h"

namespace wfd_owner_test {
namespace {

constexpr const char* kChildVar = "QEL_WFD_OWNER_EXIT_CHILD";

bool WaitReal(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Run only as the child of the test below: sets everything running and ends the process.
TEST(OwnerExitChild, EndsWhileWorkersRun) {
  if (!std::getenv(kChildVar)) GTEST_SKIP() << "run by OwnerExit";
  host::SetWfdClock(nullptr);
  host::Log().OpenAt(std::filesystem::path(std::getenv(kChildVar)) / host::kLogFileName);
  ASSERT_TRUE(host::wfd::WgoStart());
  ASSERT_TRUE(WaitReal([] {
    auto& s = host::State();
    std::lock_guard lock(s.ownerLock);
    return s.owner.ok;
  }));
  ASSERT_TRUE(host::wfd::WgoExpect("Tab-A"));
  air::RequestConnection(air::PeerSpec{"peer-a", "Tab-A"}, Never());
  ASSERT_TRUE(WaitReal([] {
    auto& s = host::State();
    std::lock_guard lock(s.ownerLock);
    return s.owner.inProgress.count("tab-a") == 1;
  }));
  // The legacy group's publisher never starts.
  air::ScriptPublisher({air::PublisherStep{rt::PublisherStatus::Created, {}, 0, false}});
  host::wfd::CreateGroup();
  ASSERT_GE(host::Workers().Running(), 3);
  std::printf("workers running: %d\n", host::Workers().Running());
  std::fflush(stdout);
  std::exit(0);
}

TEST(OwnerExit, TheProgramEndsWithCodeZeroWhileTheGroupsWorkersRun) {
  testing_support::TempEnv env;
  testing_support::EnvGuard child(kChildVar, env.dir().c_str());
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto run = testing_support::RunCaptured(self, {"--gtest_filter=OwnerExitChild.*"}, env.dir());
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("workers running: "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace wfd_owner_test
