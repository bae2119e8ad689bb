// The real program on a real X server (a private Xorg with the dummy driver) with the display
// driver in the driver host: a tablet pairs by the code typed into QEL's window and takes the
// screen, which adds a second RandR monitor. QEL is then killed outright while the tablet holds
// the screen: the monitor goes within the display lease and the screen is its old size again,
// and a new QEL plugs the monitor for the tablet once more. The same with QEL and the driver
// host started in either order or at once, and with the driver host restarted mid-cast.
#include "tests/x11_program/x11_program_fixture.h"
#include "tests/support/lease_lapse.h"

#include <cstdlib>

namespace x11_program {
namespace {

TEST_F(X11ProgramTest, KilledWhileTheTabletHoldsTheScreenItsMonitorGoesWithinTheLeaseAndANewRunPlugsItAgain) {
  StartDrivers();
  if (HasFatalFailure()) return;
  int port = 0;
  const pid_t qel = StartQel(&port);
  ASSERT_GT(port, 0);

  // A new tablet pairs by the code typed into the window, then asks for the screen.
  const fs::path first = env.dir() / "tablet1";
  StartTablet(port, {"--code", "246810"}, first);
  TypeCode("246810");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return ReadAll(first / "out").find("\"authenticated\"") != std::string::npos; }, 20000))
      << ReadAll(first / "out") << ReadAll(first / "err");
  const auto m = WaitForSecondMonitor();
  ASSERT_TRUE(m) << Describe(view_->Monitors());
  EXPECT_EQ(m->x, before_[0].x + before_[0].width) << "beside the first monitor";
  EXPECT_GT(m->width, 0);
  const auto grown = view_->ScreenSize();
  EXPECT_EQ(grown.first, before_[0].width + m->width);
  // The tablet holds the screen: its pictures arrive.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(first / "out").find("\"screen_stream\"") != std::string::npos; }, 30000))
      << ReadAll(first / "out") << ReadAll(first / "err");

  // Killed outright: nothing of it runs, so the lease it renewed runs out in the driver.
  ASSERT_EQ(::kill(qel, SIGKILL), 0);
  const auto killedAt = std::chrono::steady_clock::now();
  WaitExit(qel, 10000);
  std::vector<Monitor> now;
  const bool gone = WaitFor([&] { return (now = view_->Monitors()).size() == 1 && view_->ScreenSize() == size_; },
                            testing_support::kLeaseLapseMs - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - killedAt)
                                                     .count()));
  EXPECT_TRUE(gone) << Describe(now) << "screen " << view_->ScreenSize().first << "x" << view_->ScreenSize().second;
  EXPECT_EQ(now.size(), 1u);
  EXPECT_EQ(view_->ScreenSize(), size_);

  // A new run: the tablet comes back as a known device and its monitor is plugged again.
  int port2 = 0;
  StartQel(&port2);
  ASSERT_GT(port2, 0);
  const fs::path second = env.dir() / "tablet2";
  StartTablet(port2, {"--known"}, second);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(second / "out").find("\"authenticated\"") != std::string::npos; }, 30000))
      << ReadAll(second / "out") << ReadAll(second / "err");
  const auto again = WaitForSecondMonitor();
  ASSERT_TRUE(again) << Describe(view_->Monitors());
  EXPECT_EQ(again->x, before_[0].x + before_[0].width);
  EXPECT_EQ(again->width, m->width);
  EXPECT_EQ(again->height, m->height);
}

// The driver host started without DISPLAY serves the simulated desktop while QEL casts X: the
// tablet's start is refused with the reason, and no monitor joins the X screen.
TEST_F(X11ProgramTest, ADriverHostOnAnotherDesktopRefusesTheScreenWithTheReason) {
  {
    EnvGuard elsewhere;
    elsewhere.Set("DISPLAY", nullptr);
    elsewhere.Set("QEL_DESKTOP", nullptr);
    StartHost();
  }
  if (HasFatalFailure()) return;
  InstallNodes();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor(DisplayDriverReady, 20000)) << "the display driver did not come up";
  int port = 0;
  StartQel(&port);
  ASSERT_GT(port, 0);
  const fs::path dir = env.dir() / "tablet";
  StartTablet(port, {"--code", "975310"}, dir);
  TypeCode("975310");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitFor([&] { return ReadAll(dir / "out").find("STREAM_REJECT:screen:desktop") != std::string::npos; },
                      60000))
      << ReadAll(dir / "out") << ReadAll(dir / "err");
  EXPECT_NE(Log().find("Driver màn ảo ở màn hình khác: driver \"standin\""), std::string::npos) << Log();
  EXPECT_EQ(view_->Monitors().size(), 1u) << Describe(view_->Monitors());
}

enum class Order { hostFirst, qelFirst, together };

// The frames the tablet last said it received (it prints them every second); -1 before any.
long LastFrames(const fs::path& dir) {
  const std::string out = ReadAll(dir / "out");
  const std::string key = "\"frames\":";
  const size_t at = out.rfind(key);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + key.size());
}

class X11StartOrderTest : public X11ProgramTest, public testing::WithParamInterface<Order> {
 protected:
  // QEL and the drivers in the order of the test, then a tablet paired by its code that casts
  // on its own monitor; QEL's pid.
  pid_t StartAndCast(const fs::path& dir) {
    int port = 0;
    pid_t qel = -1;
    switch (GetParam()) {
      case Order::hostFirst:
        StartDrivers();
        if (HasFatalFailure()) return -1;
        qel = StartQel(&port);
        break;
      case Order::qelFirst:
        qel = StartQel(&port);
        StartDrivers();
        if (HasFatalFailure()) return -1;
        break;
      case Order::together:
        InstallNodes();
        if (HasFatalFailure()) return -1;
        qel = StartQel(&port, true);
        break;
    }
    EXPECT_GT(port, 0);
    if (port <= 0) return -1;
    StartTablet(port, {"--code", "135790"}, dir);
    TypeCode("135790");
    if (HasFatalFailure()) return -1;
    const auto m = WaitForSecondMonitor();
    EXPECT_TRUE(m) << Describe(view_->Monitors());
    if (!m) return -1;
    EXPECT_TRUE(WaitFor([&] { return LastFrames(dir) > 0; }, 30000)) << ReadAll(dir / "out") << ReadAll(dir / "err");
    return qel;
  }
};

TEST_P(X11StartOrderTest, KilledWhileCastingItsMonitorGoesWithinTheLease) {
  const fs::path dir = env.dir() / "tablet";
  const pid_t qel = StartAndCast(dir);
  if (HasFailure() || qel <= 0) return;
  ASSERT_EQ(::kill(qel, SIGKILL), 0);
  const auto killedAt = std::chrono::steady_clock::now();
  WaitExit(qel, 10000);
  const int left = testing_support::kLeaseLapseMs -
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt)
                           .count());
  std::vector<Monitor> now;
  EXPECT_TRUE(WaitFor([&] { return (now = view_->Monitors()).size() == 1 && view_->ScreenSize() == size_; }, left))
      << Describe(now);
}

TEST_P(X11StartOrderTest, ARestartedDriverHostGetsTheMonitorBackAndTheFramesFlowAgain) {
  const fs::path dir = env.dir() / "tablet";
  const pid_t qel = StartAndCast(dir);
  if (HasFailure() || qel <= 0) return;
  // The host ends (its monitor goes with it) and starts again.
  ::kill(host_, SIGTERM);
  ASSERT_TRUE(WaitExit(host_, 10000).has_value());
  host_ = -1;
  ASSERT_TRUE(WaitFor([&] { return view_->Monitors().size() == 1; }, 10000)) << Describe(view_->Monitors());
  StartHost();
  ASSERT_TRUE(WaitFor(DisplayDriverReady, 20000)) << "the display driver did not come up again";
  const auto ready = std::chrono::steady_clock::now();
  const long before = LastFrames(dir);
  EXPECT_TRUE(WaitFor([&] { return view_->Monitors().size() == 2; }, 5000)) << Describe(view_->Monitors());
  const int left =
      5'000 - int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ready).count());
  EXPECT_TRUE(WaitFor([&] { return LastFrames(dir) > before; }, std::max(left, 0) + 1'000))
      << "frames " << before << " -> " << LastFrames(dir) << "\n"
      << ReadAll(dir / "out");
  EXPECT_NE(Log().find("Màn ảo bị driver rút"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Orders, X11StartOrderTest,
                         testing::Values(Order::hostFirst, Order::qelFirst, Order::together),
                         [](const testing::TestParamInfo<Order>& i) {
                           switch (i.param) {
                             case Order::hostFirst: return std::string("DriverHostFirst");
                             case Order::qelFirst: return std::string("QelFirst");
                             case Order::together: return std::string("Together");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace x11_program
