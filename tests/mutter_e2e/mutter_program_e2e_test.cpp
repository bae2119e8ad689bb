// The system as a user starts it on GNOME (bin/qel-launch: the driver host, the camera service,
// every driver's node, then QEL) on a private headless mutter whose session bus is at a fixed
// address, with settings read through dconf as in a user's session. The session bus killed and
// started again ends neither QEL nor what the launcher started; after a PipeWire restart QEL ends
// on SIGTERM, and so does all the launcher started, without waiting on the compositor (mutter
// is frozen meanwhile).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/mutter_e2e/mutter_launch_fixture.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process of that command name whose environment has name=value; none when there is none.
std::optional<pid_t> ProcessWithEnv(const std::string& comm, const std::string& name, const std::string& value) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string c = ReadText(e.path() / "comm");
    while (!c.empty() && c.back() == '\n') c.pop_back();
    if (c != comm) continue;
    const std::string env = ReadText(e.path() / "environ");
    const std::string want = name + "=" + value;
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, want) == 0) return std::stoi(pid);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return std::nullopt;
}

bool Exists(pid_t pid) { return ::kill(pid, 0) == 0; }

class MutterProgramE2E : public mutter_e2e::MutterLaunchE2E {};

TEST_P(MutterProgramE2E, TheBusGoingEndsNothingAndAfterAPipeWireRestartSigtermEndsAllWithoutTheCompositor) {
  auto session = UserSession();
  session["GSETTINGS_BACKEND"] = "dconf";
  // The window off screen: a window on the compositor ends the program with it (Qt's Wayland and
  // X connections do so when their server goes, and mutter goes with its bus).
  session["QT_QPA_PLATFORM"] = "offscreen";
  std::string why;
  ASSERT_TRUE(qel_->Start(session, &why)) << why;
  ASSERT_TRUE(qel_->WaitForPort(90'000)) << qel_->AllLogs();
  const auto qel = qel_->Qel();
  ASSERT_TRUE(qel) << qel_->AllLogs();
  const auto host = ProcessWithEnv("qel-driverhost", "QEL_SYSTEM_ROOT", env_.systemRoot().string());
  ASSERT_TRUE(host);

  // The bus goes (mutter with it): a while for a process that would end with it to do so.
  gnome_.KillBus();
  EXPECT_FALSE(WaitFor([&] { return !Exists(*qel) || !Exists(*host); }, 3000)) << "a process ended with the bus";
  ASSERT_TRUE(gnome_.StartBus(&why)) << why;
  if (gnome_.mutterRunning()) gnome_.KillMutter();
  ASSERT_TRUE(gnome_.StartMutter(&why)) << why;
  EXPECT_TRUE(Exists(*qel));
  EXPECT_TRUE(Exists(*host));

  gnome_.KillPipeWire();
  ASSERT_TRUE(gnome_.StartPipeWire(&why)) << why;
  EXPECT_TRUE(Exists(*qel));

  // mutter answers nothing while everything ends; should an end wait on it after all, it goes
  // on after a generous while, so that the test cannot hang. What counts is that all ended while
  // it was frozen.
  const pid_t mutterPid = gnome_.mutterPid();
  ASSERT_EQ(::kill(mutterPid, SIGSTOP), 0);
  std::atomic<bool> thawed{false}, ended{false};
  std::thread thaw([&] {
    for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) {
      thawed = true;
      ::kill(mutterPid, SIGCONT);
    }
  });
  // QEL told to end as its user does; the launcher ends with its code once what it started
  // ended too.
  const auto code = qel_->Quit(90'000);
  const bool endedFrozen = !thawed;
  ended = true;
  thaw.join();
  ::kill(mutterPid, SIGCONT);
  EXPECT_TRUE(endedFrozen) << "an end waited on mutter";
  EXPECT_EQ(code, std::optional<int>(0)) << qel_->AllLogs();
  EXPECT_FALSE(Exists(*qel));
  EXPECT_FALSE(Exists(*host));
  EXPECT_NE(qel_->Log().find("nhan tin hieu SIGTERM -> dong cua so va thoat"), std::string::npos) << qel_->Log();
}

INSTANTIATE_TEST_SUITE_P(Session, MutterProgramE2E, ::testing::Values(mutter_e2e::Session::Wayland),
                         mutter_e2e::SessionName);

}  // namespace
