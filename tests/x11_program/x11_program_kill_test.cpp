// The real program on a real X server (a private Xorg with the dummy driver) with the display
// driver in the driver host: a tablet pairs by the code typed into QEL's window and takes the
// screen, which adds a second RandR monitor. QEL is then killed outright while the tablet holds
// the screen: the monitor goes within the display lease and the screen is its old size again,
// and a new QEL plugs the monitor for the tablet once more.
#include "tests/x11_program/x11_program_fixture.h"

namespace x11_program {
namespace {

TEST_F(X11ProgramTest, KilledWhileTheTabletHoldsTheScreenItsMonitorGoesWithinTheLeaseAndANewRunPlugsItAgain) {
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
                            15'000 + 1'000 - int(std::chrono::duration_cast<std::chrono::milliseconds>(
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

}  // namespace
}  // namespace x11_program
