// The host screen with the quick-action bar, light and dark: functions on and off, a pending one,
// and the microphone's popover open over devices with a long name and one with markup and a
// direction override. Every text stays inside its box. With QEL_SCREENSHOT_DIR set, each view is
// also written there as a PNG for a person to look at.
#include "app/ui/shell/quick/quick_action_bar.h"

#include "app/controller/dashboard_controller.h"
#include "app/controller/streams/stream_requests.h"
#include "app/ui/kit/popover.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_theme.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/support/screenshots.h"

#include <QTest>

#include <gtest/gtest.h>

namespace app::ui {
namespace {

using testing_support::settle;

// Runs every test once per theme: the parameter is true for light and false for dark. No device or
// plugin takes part; sessions, holders and pending marks are set directly on the controller's
// parts.
class QuickBarScreenshot : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Bundled fonts keep text widths, and so the checks and pictures, independent of the fonts
    // installed on the machine.
    testing_support::useBundledFonts();
    QelTheme::apply(QelTheme::data(GetParam()));
    QelMotion::setClock(&fx.clock);
    QelMotion::setReduced(true);
  }
  void TearDown() override {
    // The shell refers to the controller in fx and goes first. Clock, motion and theme are global,
    // so they are put back for the tests that follow.
    shell.reset();
    settle();
    QelMotion::setReduced(false);
    QelMotion::setClock(nullptr);
    QelTheme::apply(QelTheme::data(false));
  }
  void open(QSize size) {
    shell = std::make_unique<HostShell>(*fx.c);
    shell->resize(size);
    shell->show();
    settle();
  }
  QuickActionBar* bar() const { return shell->controlPanel()->quickActionBar(); }
  void expectInside() {
    // The bar's position is translated into the shell's coordinates, since its own are relative to
    // its parent.
    const QRect panel(bar()->mapTo(shell.get(), QPoint(0, 0)), bar()->size());
    EXPECT_TRUE(QRect(QPoint(0, 0), shell->size()).contains(panel));
    for (StreamFunction f : {StreamFunction::screen, StreamFunction::camera, StreamFunction::mic, StreamFunction::audio}) {
      QaSplitButton* b = bar()->button(f);
      EXPECT_GE(b->mainPart()->width(), 24) << "room for the icon";
      // A function whose popover is not open has no panel and is skipped, so this checks just the
      // one the test opened.
      if (QelPopoverPanel* p = b->popover()->panel()) {
        EXPECT_TRUE(QRect(QPoint(0, 0), shell->size()).contains(p->geometry())) << "the popover stays in the window";
        testing_support::expectTextsInside(p->content(), p);
      }
    }
  }

  links_test::ControllerFixture fx;
  std::unique_ptr<HostShell> shell;
};

TEST_P(QuickBarScreenshot, IdleAndWithoutDevices) {
  open({880, 720});
  QTest::mouseClick(bar()->button(StreamFunction::camera)->chevronPart(), Qt::LeftButton);
  // The clock moves only by hand. Going 20 ms past the opening time makes sure the popover is
  // fully open when measured.
  fx.advance(QelPopover::kOpenMs + 20);
  settle();
  expectInside();
  testing_support::shoot(shell.get(), QStringLiteral("quick"), "no_device_popover", GetParam());
}

TEST_P(QuickBarScreenshot, StreamsOnAPendingOneAndTheMicPopover) {
  auto* sessions = fx.ctx().sessions;
  ASSERT_TRUE(sessions->registerSession("A", "Tab A", "127.0.0.1"));
  // Two hundred wide letters make the name far wider than the 1200 pixel window, so the text has
  // to be cut to fit.
  ASSERT_TRUE(sessions->registerSession("B", QStringLiteral("Galaxy Tab S9 Ultra của phòng họp tầng ba ") + QString(200, 'W'),
                                        "127.0.0.1"));
  ASSERT_TRUE(sessions->registerSession("C", QStringLiteral("<b>bold</b> \u202Eevil\u202C"), "127.0.0.1"));
  ASSERT_TRUE(sessions->acquire(StreamFunction::screen, "A"));
  ASSERT_TRUE(sessions->acquire(StreamFunction::mic, "B"));
  fx.c->setMicGainDb(6);
  open({1200, 820});
  // Set by hand with no request behind it, so nothing else ends it and the test clears it at the
  // end.
  fx.ctx().streams->setPending(StreamFunction::camera, true);
  settle();
  testing_support::shoot(shell.get(), QStringLiteral("quick"), "streams", GetParam());
  QTest::mouseClick(bar()->button(StreamFunction::mic)->chevronPart(), Qt::LeftButton);
  fx.advance(QelPopover::kOpenMs + 20);
  settle();
  ASSERT_TRUE(bar()->menu(StreamFunction::mic));
  // One tile for each session, the holder B included.
  EXPECT_EQ(bar()->menu(StreamFunction::mic)->tiles().size(), 3);
  expectInside();
  testing_support::shoot(shell.get(), QStringLiteral("quick"), "mic_popover", GetParam());
  fx.ctx().streams->clearPending(StreamFunction::camera);
}

// The suffix replaces the index in the test name, as in IdleAndWithoutDevices/dark.
INSTANTIATE_TEST_SUITE_P(Themes, QuickBarScreenshot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "light" : "dark"; });

}  // namespace
}  // namespace app::ui
