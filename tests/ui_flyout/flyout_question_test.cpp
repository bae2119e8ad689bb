// A stream-switch question that comes while the window is in its flyout form shows over the
// flyout, which stays; while the window is hidden it brings the main window back.
#include "tests/ui_flyout/flyout_fixture.h"

#include "app/link/session/stream_switch_gate.h"
#include "app/ui/shell/dialogs/stream_switch_dialog.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/modal_dialog_frame.h"

#include <QVBoxLayout>

namespace {

using app::StreamFunction;
using app::ui::HostShell;
using app::ui::QelModalRoute;
using app::ui::StreamSwitchDialog;
using app::ui::TrayFlyoutLayer;
using flyout_test::FlyoutTest;
using testing_support::settle;

class FlyoutQuestion : public FlyoutTest {
 protected:
  // An ASSERT that fails in here makes googletest skip the test body, so the tests can rely on
  // both sessions being registered and dev-a holding the screen.
  void SetUp() override {
    FlyoutTest::SetUp();
    home = new HostShell(*c, shell.get());
    layer = new TrayFlyoutLayer(home, *c);
    auto* fill = new QVBoxLayout(window.get());
    fill->setContentsMargins(0, 0, 0, 0);
    // Adding layer to the window's layout makes it a child of window, so it is destroyed with it
    // and the raw pointer is never deleted here.
    fill->addWidget(layer);
    window->resize(1200, 820);
    window->show();
    settle();
    QCoro::waitFor(shell->init(false));
    layer->setShell(shell.get());
    settle();
    for (const auto& [id, name] : {std::pair{QStringLiteral("dev-a"), QStringLiteral("Tab A")},
                                   std::pair{QStringLiteral("dev-b"), QStringLiteral("Tab B")}})
      ASSERT_TRUE(ctx().sessions->registerSession(id, name, QStringLiteral("192.168.1.20")));
    // dev-a has to hold the screen before any test runs: ask() expects SwitchDecision::ask, which
    // depends on another device being the holder.
    ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, QStringLiteral("dev-a")));
    settle();
  }

  void hideWindow() {
    window->hide();
    // The clock goes one millisecond past kClickGraceMs, so a tray press that follows is no longer
    // within that span of the hide.
    clock.advance(app::ui::HostWindowShell::kClickGraceMs + 1);
    settle();
  }
  void openFlyout() {
    hideWindow();
    ASSERT_TRUE(tray);
    tray->press();
    // A failed ASSERT in a helper returns from the helper only and the test carries on, which is
    // why the first test checks layer->flyout() again.
    ASSERT_TRUE(testing_support::runUntil([&] { return shell->flyoutOpen() && !shell->busy(); }));
    settle();
  }
  // B asks for the screen A holds.
  void ask() {
    ASSERT_EQ(ctx().switchGate->request(QStringLiteral("dev-b"), StreamFunction::screen), app::SwitchDecision::ask);
    settle();
  }
  // Looks through the window's modal routes for one that is visible, not yet popped and holding a
  // StreamSwitchDialog. Returns null when no question is showing; a popped route that still exists
  // as a child does not count.
  StreamSwitchDialog* question() const {
    for (auto* r : window->findChildren<QelModalRoute*>())
      if (!r->popped() && r->isVisible())
        if (auto* d = qobject_cast<StreamSwitchDialog*>(r->content())) return d;
    return nullptr;
  }

  HostShell* home = nullptr;
  TrayFlyoutLayer* layer = nullptr;
};

TEST_F(FlyoutQuestion, AQuestionInFlyoutFormShowsOverTheFlyoutWhichStays) {
  openFlyout();
  ASSERT_TRUE(layer->flyout());
  ask();
  ASSERT_NE(question(), nullptr);
  EXPECT_TRUE(shell->flyoutOpen());
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(layer->flyout() && layer->flyout()->isVisible());
}

TEST_F(FlyoutQuestion, AQuestionWhileHiddenBringsTheMainWindowBack) {
  // The flyout is opened and closed first, so the window has really been in flyout form and the
  // check of its flags below proves the change back to a normal window.
  openFlyout();
  shell->closeFlyout();
  settle();
  ASSERT_FALSE(window->isVisible());
  ask();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(shell->flyoutOpen());
  EXPECT_TRUE(home->isVisible());
  // Shown as the main window, back on the taskbar.
  EXPECT_EQ(window->windowFlags() & Qt::WindowType_Mask, Qt::Window);
  EXPECT_NE(question(), nullptr);
}

}  // namespace
