// The display panel's changes on a private headless mutter while the tablet holds the screen:
// a new panel (larger, or held upright) becomes the tablet's monitor as mutter shows it, and a
// move of that monitor in the arrangement is where mutter puts it.
#include <QCoro/QCoroTask>

#include "tests/emulator/media/screen_reports.h"
#include "tests/mutter_e2e/mutter_e2e_fixture.h"

namespace {

using namespace mutter_e2e;

// The tablet's monitor as mutter shows it: its mode, its turn and its place.
struct Shown {
  int width = 0, height = 0;
  uint32_t turn = 0;
  int x = 0, y = 0;
};

std::optional<Shown> SecondMonitor() {
  std::string why;
  const auto s = mutter::CurrentState(&why);
  if (!s || s->monitors.size() != 2) return std::nullopt;
  const auto& m = s->monitors[1];
  const auto* cur = m.Current();
  const auto* l = s->LogicalOf(m.id.connector);
  if (!cur || !l) return std::nullopt;
  return Shown{cur->width, cur->height, l->transform & 3, l->x, l->y};
}

std::string Logs(app::DashboardController& c) { return c.logs().join(QLatin1Char('\n')).toStdString(); }

std::string Text(const std::optional<Shown>& s) {
  if (!s) return "no second monitor";
  return std::to_string(s->width) + "x" + std::to_string(s->height) + " turned " + std::to_string(s->turn * 90) +
         " at " + std::to_string(s->x) + "," + std::to_string(s->y);
}

TEST_F(MutterScreenE2E, ANewPanelWhileCastingIsTheMonitorMutterShows) {
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  ASSERT_TRUE(pump([&] { return receiver->stats().pictures > 0; }, 30'000));
  // The tablet says what it shows: the start is answered.
  emu::media::ScreenReports reports(dev, *receiver);
  reports.report();
  ASSERT_TRUE(pump([&] { return !fixture_->c->pendingOf(app::StreamFunction::screen); }));

  struct Case {
    const char* panel;
    int width, height;  // the monitor as mutter shows it
    uint32_t rotation;  // as QEL lists it: 1 none, 2 turned 90°
  };
  const Case cases[] = {
      {"1920x1200", 1920, 1200, 1},
      // Held upright: the landscape mode turned, which mutter shows as the portrait size (its
      // stream carries the turn).
      {"800x1280", 800, 1280, 2},
      {"1280x800", 1280, 800, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panel);
    dev.sendCommand(std::string("SCREEN_PANEL:") + c.panel);
    std::optional<Shown> shown;
    EXPECT_TRUE(pump([&] {
      shown = SecondMonitor();
      return shown && shown->width == c.width && shown->height == c.height && shown->turn == 0;
    }, 30'000)) << Text(shown) << "\n" << Logs(*fixture_->c);
    // QEL lists it so, and the tablet decodes the monitor's pictures.
    const auto listed = platform::display::Read().displays;
    ASSERT_EQ(listed.size(), 2u);
    const auto bounds = listed[1].Bounds();
    EXPECT_EQ(bounds.right - bounds.left, c.width);
    EXPECT_EQ(bounds.bottom - bounds.top, c.height);
    EXPECT_EQ(listed[1].rotation, c.rotation);
    EXPECT_EQ(Logs(*fixture_->c).find("Đặt mode màn ảo thất bại"), std::string::npos) << Logs(*fixture_->c);
  }
  EXPECT_EQ(receiver->stats().decodeErrors, 0);
  receiver.reset();
}

// A move of the tablet's monitor in the arrangement (by pixels, as on GNOME) is where mutter puts
// it, and only then does the log say it was moved.
TEST_F(MutterScreenE2E, AMoveInTheArrangementIsWhereMutterPutsTheMonitor) {
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  const auto listed = platform::display::Read().displays;
  ASSERT_EQ(listed.size(), 2u);
  const QString gdi = QString::fromStdString(listed[1].deviceName);
  QCoro::waitFor(fixture_->c->applyDisplayPosition(gdi, 320, 1080));
  std::optional<Shown> shown = SecondMonitor();
  ASSERT_TRUE(shown) << Describe(ListMonitors());
  EXPECT_EQ(shown->y, 1080) << Text(shown);
  EXPECT_EQ(shown->x, 320) << Text(shown);
  EXPECT_NE(Logs(*fixture_->c).find("Sắp xếp lại màn"), std::string::npos) << Logs(*fixture_->c);
  EXPECT_EQ(Logs(*fixture_->c).find("Sắp xếp màn thất bại"), std::string::npos) << Logs(*fixture_->c);
}

}  // namespace
