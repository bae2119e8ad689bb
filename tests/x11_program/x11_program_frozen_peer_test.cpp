// The real programs, started by the launcher on a private Xorg, while a tablet holds the screen,
// with one of them frozen (SIGSTOP). The driver host frozen mid-cast: QEL told to end (SIGTERM)
// still ends and says so, also once the frozen driver host was killed; once it goes on or is
// killed, nothing of the run is left. QEL frozen mid-cast: the driver host takes its monitor away
// within the lease, still serves the display driver, and ends on SIGTERM.
#include <signal.h>

#include <fstream>
#include <thread>

#include "tests/support/lease_lapse.h"
#include "tests/x11_program/x11_program_fixture.h"

namespace x11_program {
namespace {

// The process has ended (or only its entry is left).
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// Whether every thread of the process has stopped.
bool Stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
    any = true;
  }
  return any && !ec;
}

class X11FrozenPeerTest : public X11ProgramTest {
 protected:
  // The launched run's programs still there (the X server and the session bus of its display
  // are the desktop's).
  std::vector<pid_t> Programs() const {
    std::vector<pid_t> out;
    for (const pid_t p : launched_->Processes()) {
      const std::string comm = CommOf(p);
      if (comm == "QEL" || comm.rfind("qel", 0) == 0) out.push_back(p);
    }
    return out;
  }
  std::optional<pid_t> DriverHost() const {
    for (const pid_t p : Programs())
      if (CommOf(p) == "qel-driverhost") return p;
    return std::nullopt;
  }
  static std::string CommOf(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
  }

  // The launched run with a tablet that gets pictures of its monitor; false when it did not.
  bool Casting(const fs::path& tablet) {
    const int port = Launch();
    if (port <= 0) return false;
    const auto m = PairAndTakeScreen(port, tablet);
    if (HasFatalFailure() || !m) return false;
    const bool frames = WaitFor([&] { return FramesOf(tablet) > 0; }, 30000);
    EXPECT_TRUE(frames) << ReadAll(tablet / "out");
    return frames;
  }

  static long FramesOf(const fs::path& tablet) {
    const std::string out = ReadAll(tablet / "out");
    const std::string key = "\"frames\":";
    const size_t at = out.rfind(key);
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + key.size());
  }
};

// Whether the frozen driver host goes on once QEL ended, or is killed before QEL is told to end.
class X11FrozenHostTest : public X11FrozenPeerTest, public testing::WithParamInterface<bool> {};

TEST_P(X11FrozenHostTest, QelEndsWhileTheDriverHostIsFrozenMidCastAndNothingIsLeftOnceItGoes) {
  const fs::path tablet = env.dir() / "tablet";
  if (!Casting(tablet)) return;
  const auto qel = launched_->Qel();
  const auto host = DriverHost();
  ASSERT_TRUE(qel && host) << LaunchedQel::Describe(launched_->Processes());
  const size_t before = Log().size();
  ASSERT_EQ(::kill(*host, SIGSTOP), 0);
  ASSERT_TRUE(WaitFor([&] { return Stopped(*host); }, 10000));
  // Frozen while the cast goes on: a while for QEL to be waiting on it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (GetParam()) {
    ASSERT_EQ(::kill(*host, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return Ended(*host); }, 10000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_FALSE(Ended(*qel)) << "QEL ended with the driver host";
  }
  ASSERT_EQ(::kill(*qel, SIGTERM), 0);
  const bool ended = WaitFor([&] { return Ended(*qel); }, 15000);
  EXPECT_TRUE(ended) << "QEL did not end while the driver host was frozen";
  if (!ended) {
    const fs::path dir = env.dir() / "gdb";
    fs::create_directories(dir);
    if (const auto gdb = FindTool("gdb"))
      std::cerr << RunCaptured(*gdb, {"-p", std::to_string(*qel), "-batch", "-ex", "thread apply all bt"}, dir, 60000)
                       .out;
  }
  // It says so: the cast ended (with the driver host killed, at its loss), and the signal was
  // taken as a close.
  const std::string log = Log().substr(before);
  EXPECT_NE(log.find("CastLoop ended."), std::string::npos) << log;
  EXPECT_NE(log.find("[host] nhan tin hieu SIGTERM -> dong cua so va thoat"), std::string::npos) << log;

  // The driver host goes on and the launcher ends it; nothing of the run is left.
  ::kill(*host, SIGCONT);
  EXPECT_TRUE(launched_->WaitExit(30000).has_value()) << LaunchedQel::Describe(launched_->Processes());
  EXPECT_TRUE(WaitFor([&] { return Programs().empty(); }, 10000)) << LaunchedQel::Describe(Programs());
}

INSTANTIATE_TEST_SUITE_P(HostAfterwards, X11FrozenHostTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Killed" : "GoesOn");
                         });

// QEL frozen mid-cast: the driver host takes the tablet's monitor away within the lease, its
// display driver still answers, and it ends on SIGTERM; QEL, let go again, ends too.
TEST_F(X11FrozenPeerTest, TheDriverHostServesOnWhileQelIsFrozenMidCastAndEndsOnSigterm) {
  const fs::path tablet = env.dir() / "tablet";
  if (!Casting(tablet)) return;
  const auto qel = launched_->Qel();
  const auto host = DriverHost();
  ASSERT_TRUE(qel && host) << LaunchedQel::Describe(launched_->Processes());

  ASSERT_EQ(::kill(*qel, SIGSTOP), 0);
  ASSERT_TRUE(WaitFor([&] { return Stopped(*qel); }, 10000));
  std::vector<Monitor> now;
  EXPECT_TRUE(WaitFor([&] { return (now = view_->Monitors()).size() == 1 && view_->ScreenSize() == size_; },
                      testing_support::kLeaseLapseMs))
      << Describe(now);
  EXPECT_TRUE(DisplayDriverReady()) << "the display driver stopped answering";

  ASSERT_EQ(::kill(*host, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return Ended(*host); }, 10000)) << "the driver host did not end while QEL was frozen";
  ::kill(*qel, SIGCONT);
  EXPECT_TRUE(launched_->Quit(30000).has_value()) << LaunchedQel::Describe(launched_->Processes());
  EXPECT_TRUE(WaitFor([&] { return Programs().empty(); }, 10000)) << LaunchedQel::Describe(Programs());
}

}  // namespace
}  // namespace x11_program
