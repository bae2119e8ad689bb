// The host screen: the active device as the mode's holder moves and the user picks, the title
// bar's window buttons, the mode tabs, the notice banner and the fixed left column.
#include "app/ui/shell/host/host_shell.h"

#include "app/common/ui_language.h"
#include "app/ui/kit/controls/segmented_toggle.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/title/title_bar.h"
#include "tests/controller/device_links_fixture.h"

#include <QEnterEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace app::ui {
namespace {

using testing_support::runUntil;
using testing_support::spin;

std::optional<QString> id(const char* s) { return s ? std::optional<QString>(QString::fromLatin1(s)) : std::nullopt; }

// ---- active device, as a table of steps on the pure state ----

TEST(ActiveDeviceTest, FollowsTheHolderAndTheUsersPick) {
  struct Step {
    QStringList sessions;
    const char* holder;
    const char* pick;  // the user picks this device before the build (nullptr: no pick)
    const char* active;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const QStringList ab{"A", "B"};
  const std::vector<Case> cases = {
      {"no sessions: none, whatever was chosen", {{{}, nullptr, nullptr, nullptr}, {{}, "B", "A", nullptr}}},
      {"no holder: the first session", {{ab, nullptr, nullptr, "A"}}},
      {"B holds: B active though A came first", {{ab, "B", nullptr, "B"}}},
      {"a pick wins over a holder that has not moved", {{ab, "B", nullptr, "B"}, {ab, "B", "A", "A"}, {ab, "B", nullptr, "A"}}},
      {"the choice follows the stream when it moves",
       {{ab, "B", nullptr, "B"}, {ab, "B", "A", "A"}, {ab, "A", nullptr, "A"}, {ab, "B", nullptr, "B"}}},
      {"a stream newly seen wins over an earlier pick", {{ab, nullptr, "B", "B"}, {ab, "A", nullptr, "A"}}},
      {"a holder outside the sessions is ignored", {{ab, "Z", nullptr, "A"}}},
      {"the chosen device gone: the first stands in until it returns",
       {{ab, "B", nullptr, "B"}, {{"A"}, nullptr, nullptr, "A"}, {ab, nullptr, nullptr, "B"}}},
  };
  for (const Case& c : cases) {
    ActiveDeviceState state;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.pick) state.chosen = id(s.pick);
      EXPECT_EQ(state.resolve(s.sessions, id(s.holder)), id(s.active)) << c.what << ", step " << i;
    }
  }
}

// ---- the screen on a real controller ----

class HostShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QelMotion::setClock(&fx.clock);
    window = std::make_unique<QWidget>();
    window->resize(1200, 820);
    shell = new HostShell(*fx.c, window.get());
    shell->resize(window->size());
    window->show();
    spin();
  }
  void TearDown() override {
    window.reset();
    spin();
    QelMotion::setClock(nullptr);
  }
  void twoSessions() {
    ASSERT_TRUE(fx.ctx().sessions->registerSession("A", "Tab A", "127.0.0.1"));
    ASSERT_TRUE(fx.ctx().sessions->registerSession("B", "Tab B", "127.0.0.1"));
  }
  // Re-reads the controller as a change notification would.
  void changed() {
    emit fx.c->changed();
    spin();
  }
  int movesOfScreen() const {
    int n = 0;
    for (const QString& l : fx.nativeLines) n += l.contains(QStringLiteral("setScreenDevice[ui]")) ? 1 : 0;
    return n;
  }

  links_test::ControllerFixture fx;
  std::unique_ptr<QWidget> window;
  HostShell* shell = nullptr;
};

TEST_F(HostShellTest, PickingADeviceMovesOnlyARunningScreenAndSurvivesAModeChange) {
  EXPECT_EQ(shell->activeDevice(), std::nullopt) << "nothing connected";
  twoSessions();
  ASSERT_TRUE(fx.ctx().sessions->acquire(StreamFunction::screen, "B"));
  changed();
  EXPECT_EQ(shell->activeDevice(), id("B"));

  shell->setActiveDevice(id("B"));
  spin();
  EXPECT_EQ(movesOfScreen(), 0) << "the holder itself is picked: nothing moves";

  shell->setActiveDevice(id("A"));
  EXPECT_EQ(shell->activeDevice(), id("A"));
  ASSERT_TRUE(runUntil([&] { return movesOfScreen() == 1; }));

  shell->setMode(QelMode::camera);
  EXPECT_EQ(shell->activeDevice(), id("A")) << "nobody holds the camera: the pick stays";
  shell->setActiveDevice(id("B"));
  spin();
  EXPECT_EQ(movesOfScreen(), 1) << "the camera mode does not move the screen";
}

TEST_F(HostShellTest, ANoticeComesAndGoesWithoutMovingTheLeftColumn) {
  const QRect left = shell->controlPanel()->geometry();
  EXPECT_EQ(left.width(), ControlPanel::kWidth);
  EXPECT_FALSE(shell->noticeBanner()->isVisible());

  // A short notice stays on one line, whole; a long one wraps within 520 and is not clipped.
  const auto textFits = [&] {
    auto* label = shell->noticeBanner()->findChild<QLabel*>();
    return label->heightForWidth(label->width()) <= label->height();
  };
  fx.ctx().showNotice(QStringLiteral("Tab X đã kết nối qua Wi-Fi"), 60'000, true);
  changed();
  EXPECT_LT(shell->noticeBanner()->width(), NoticeBanner::kMaxWidth);
  EXPECT_TRUE(textFits());
  QTest::mouseClick(shell->noticeBanner()->closeButton(), Qt::LeftButton);
  spin();

  fx.ctx().showNotice(QString(2000, QLatin1Char('x')) + QStringLiteral(" <b>bold</b>"), 60'000, true);
  changed();
  auto* banner = shell->noticeBanner();
  ASSERT_TRUE(banner->isVisible());
  EXPECT_LE(banner->width(), NoticeBanner::kMaxWidth);
  EXPECT_TRUE(textFits());
  EXPECT_EQ(banner->geometry().center().x(), shell->workspace()->geometry().center().x()) << "centred";
  EXPECT_EQ(shell->controlPanel()->geometry(), left);
  EXPECT_LT(banner->geometry().bottom(), shell->workspace()->geometry().top());

  QTest::mouseClick(banner->closeButton(), Qt::LeftButton);
  spin();
  EXPECT_FALSE(fx.c->notice().has_value()) << "dismissed on the controller";
  EXPECT_FALSE(banner->isVisible());
  EXPECT_EQ(shell->controlPanel()->geometry(), left);
}

TEST_F(HostShellTest, ControlPanelStaysExactly300Wide) {
  for (const QSize size : {QSize(880, 720), QSize(1200, 820), QSize(2400, 1400)}) {
    window->resize(size);
    shell->resize(size);
    spin();
    EXPECT_EQ(shell->controlPanel()->width(), 300) << size.width();
    EXPECT_EQ(shell->controlPanel()->x(), HostShell::kMargin);
    EXPECT_EQ(shell->workspace()->x(), HostShell::kMargin + 300 + 12);
  }
}

TEST_F(HostShellTest, ModeTabsSwitchTheModeWithAClickOnlyWhenNotSelected) {
  int clicks = 0;
  QelHaptics::setSink([&] { ++clicks; });
  auto* tabs = shell->controlPanel()->tabs();
  EXPECT_EQ(tabs->tab(QelMode::display)->objectName(), "tab-display");
  EXPECT_EQ(tabs->tab(QelMode::audio)->objectName(), "tab-audio");
  EXPECT_TRUE(tabs->tab(QelMode::display)->isChecked());

  QTest::mouseClick(tabs->tab(QelMode::display), Qt::LeftButton);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(shell->mode(), QelMode::display);

  QTest::mouseClick(tabs->tab(QelMode::camera), Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(shell->mode(), QelMode::camera);
  EXPECT_TRUE(tabs->tab(QelMode::camera)->isChecked());
  EXPECT_FALSE(tabs->tab(QelMode::display)->isChecked());
  QelHaptics::setSink(nullptr);
}

TEST_F(HostShellTest, TabTooltipAppearsAfter300ms) {
  auto* tab = shell->controlPanel()->tabs()->tab(QelMode::camera);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(tab, &enter);
  fx.advance(299);
  EXPECT_FALSE(tab->tooltipDue());
  fx.advance(1);
  EXPECT_TRUE(tab->tooltipDue());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(tab, &leave);
  EXPECT_FALSE(tab->tooltipDue());
}

TEST_F(HostShellTest, WindowButtonsMinimiseMaximiseAndClose) {
  auto* bar = shell->titleBar();
  EXPECT_EQ(bar->height(), 40);
  S::english = true;
  QelTitleBar english;
  EXPECT_EQ(english.closeButton()->toolTip(), "Close");
  EXPECT_EQ(english.maximiseButton()->toolTip(), "Maximize / restore");
  S::english = false;
  EXPECT_EQ(bar->minimiseButton()->toolTip(), QStringLiteral("Thu nhỏ"));

  QTest::mouseClick(bar->maximiseButton(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return window->isMaximized(); }));
  QTest::mouseDClick(bar->dragArea(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return !window->isMaximized(); })) << "a double click on the drag area restores";

  QTest::mouseClick(bar->minimiseButton(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return window->isMinimized(); }));
  window->showNormal();

  auto* close = bar->closeButton();
  EXPECT_EQ(close->hoverFill().alpha(), 0);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(close, &enter);
  EXPECT_EQ(close->hoverFill().rgb(), QColor(0xD7, 0x19, 0x21).rgb());
  EXPECT_NEAR(close->hoverFill().alphaF(), 0.2, 0.01);
  QTest::mouseClick(close, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return !window->isVisible(); }));
}

}  // namespace
}  // namespace app::ui
