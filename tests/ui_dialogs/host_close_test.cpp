// The host screen's close prompt on a real controller and window shell: closing with "ask" opens
// one close dialog, its answer is saved under "closeAction" only when remembered, and the window
// then hides to the tray or the program quits.
#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/desktop/shell/tray_icon.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/dialogs/close_dialog.h"
#include "app/ui/shell/dialogs/dialog_marks.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/shell/window/host_window_shell.h"
#include "tests/controller/device_links_fixture.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace app::ui {
namespace {

using testing_support::runUntil;
using testing_support::settle;

// A tray host that takes every call.
class WorkingTray : public TrayIcon {
 public:
  QCoro::Task<bool> setIcon(QString) override { co_return true; }
  QCoro::Task<bool> setToolTip(QString) override { co_return true; }
  QCoro::Task<bool> remove() override {
    ++removed;
    co_return true;
  }
  int removed = 0;
};

// Records the window's end instead of ending the test program's window.
class RecordingDesktop : public WindowDesktop {
 public:
  uint64_t windowHandle(QWidget*) override { return 1; }
  std::optional<MonitorInfo> monitorAtCursor() override { return std::nullopt; }
  bool isForeground(QWidget*) override { return true; }
  bool setWindowAttribute(uint64_t, uint32_t, uint32_t) override { return true; }
  // Only counts the call, so the widget stays alive after a quit and the test can still look at
  // it; Rig deletes the window itself.
  void destroyWindow(QWidget*) override { ++destroyed; }
  int destroyed = 0;
};

// The controller, the main window with its shell and the host screen in it.
struct Rig {
  // The order matters: the animation clock is set before any widget exists, the window shell is
  // built before the host screen that takes a pointer to it, and the tray is started last.
  Rig() {
    QelMotion::setClock(&fx.clock);
    window = std::make_unique<QWidget>();
    window->resize(1200, 820);
    HostWindowShellDeps deps;
    deps.clock = &fx.clock;
    deps.desktop = &desktop;
    deps.makeTrayIcon = [] { return std::make_unique<WorkingTray>(); };
    deps.taskbarIsLight = [] { return true; };
    deps.restoreFontSmoothing = []() -> QCoro::Task<void> { co_return; };
    // The host does not exist yet at this point. The lambda reads the member when it is called, so
    // the shell finds the host created on the next line.
    ws = std::make_unique<HostWindowShell>(*fx.c, window.get(), [this] { return QPointer<QWidget>(host); }, deps);
    host = new HostShell(*fx.c, ws.get(), window.get());
    host->resize(window->size());
    window->show();
    // init is a coroutine that runs on its own, so the tray is waited for below. The outcome is
    // kept in ready because a fatal gtest assertion cannot be used in a constructor; the test
    // asserts it.
    app::spawn(ws->init(false));
    ready = runUntil([&] { return ws->trayReady(); });
    settle();
  }
  // The shell is disposed while its window still exists, then the window goes, and pending events
  // run before the shell object is freed. The shared clock pointer is cleared last, before fx and
  // its clock are destroyed.
  ~Rig() {
    ws->dispose();
    window.reset();
    settle();
    ws.reset();
    QelMotion::setClock(nullptr);
  }
  // Counts a dialog only while its route is not popped, so one that is closing but still a child
  // of the window is left out.
  std::vector<CloseDialog*> dialogs() const {
    std::vector<CloseDialog*> out;
    for (auto* r : window->findChildren<QelModalRoute*>(Qt::FindDirectChildrenOnly))
      if (!r->popped())
        if (auto* d = qobject_cast<CloseDialog*>(r->content())) out.push_back(d);
    return out;
  }
  void closeWindow() {
    window->close();
    settle();
  }
  // An empty optional means nothing was ever written, which the test keeps apart from any stored
  // answer.
  std::optional<QString> saved() const { return fx.prefs->getString(QStringLiteral("closeAction")); }

  // Declared first so that it is destroyed last: the shell and the host refer to its controller
  // and clock.
  links_test::ControllerFixture fx;
  RecordingDesktop desktop;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<HostWindowShell> ws;
  QPointer<HostShell> host;
  bool ready = false;
};

// A null widget ends only this helper, not the calling test, which goes on with the failure
// recorded.
void tap(QWidget* w) {
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  settle();
}

TEST(HostClosePromptTest, TheAnswerIsSavedOnlyWhenRememberedThenCarriedOut) {
  enum class End { confirm, cancel, barrier };
  struct Case {
    const char* what;
    bool quit;
    bool remember;
    End end;
    std::optional<const char*> stored;
    bool hidden;
    bool exits;
  };
  // For example, "quit, remembered" picks the exit option and the remember row, then confirms:
  // "exit" is stored, the window is destroyed once, and the hide column stays false because
  // quitting is not hiding.
  const Case cases[] = {
      {"confirm untouched", false, false, End::confirm, std::nullopt, true, false},
      {"quit, remembered", true, true, End::confirm, "exit", false, true},
      {"tray, remembered", false, true, End::confirm, "tray", true, false},
      {"quit, not remembered", true, false, End::confirm, std::nullopt, false, true},
      {"cancel", true, true, End::cancel, std::nullopt, false, false},
      {"barrier", true, true, End::barrier, std::nullopt, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A new rig for each row, so an answer remembered in one case cannot answer the prompt of the
    // next.
    Rig rig;
    ASSERT_TRUE(rig.ready);
    ASSERT_EQ(rig.fx.c->closeAction(), CloseAction::ask);
    // Closing twice quickly opens one dialog.
    rig.closeWindow();
    rig.closeWindow();
    // Both closes are counted even though the second one adds no dialog.
    EXPECT_EQ(rig.ws->closePrompt(), 2);
    ASSERT_EQ(rig.dialogs().size(), 1u);
    EXPECT_TRUE(rig.host->closeDialogOpen());
    CloseDialog* d = rig.dialogs().front();
    // Without this tap the dialog keeps its default answer, the tray, as the "confirm untouched"
    // row shows by expecting a hidden window.
    if (tc.quit) tap(d->exitOption());
    if (tc.remember) tap(d->rememberRow());
    switch (tc.end) {
      case End::confirm: tap(d->confirmButton()); break;
      case End::cancel: tap(d->cancelButton()); break;
      case End::barrier:
        // The click lands near the route's top left corner, away from the dialog's card, so the
        // barrier takes it.
        QTest::mouseClick(QelModalRoute::of(d), Qt::LeftButton, {}, QPoint(4, 4));
        settle();
        break;
    }
    EXPECT_TRUE(rig.dialogs().empty());
    if (tc.exits) {
      ASSERT_TRUE(runUntil([&] { return rig.desktop.destroyed == 1; }));
    }
    settle();
    EXPECT_FALSE(rig.host && rig.host->closeDialogOpen());
    // Visibility says nothing useful for a quit here, since the recording desktop leaves the
    // widget in place; those rows are judged by the destroy count.
    if (!tc.exits) {
      EXPECT_EQ(rig.window->isVisible(), !tc.hidden);
    }
    EXPECT_EQ(rig.ws->exiting(), tc.exits);
    EXPECT_EQ(rig.desktop.destroyed, tc.exits ? 1 : 0);
    if (tc.stored) {
      // The write may finish after the dialog has closed, so a stored value is waited for. A
      // missing value cannot be waited for, so the other branch lets events settle and then looks.
      ASSERT_TRUE(runUntil([&] { return rig.saved().has_value(); }));
      EXPECT_EQ(rig.saved(), QString::fromLatin1(*tc.stored));
      EXPECT_EQ(closeActionName(rig.fx.c->closeAction()), QString::fromLatin1(*tc.stored));
    } else {
      settle();
      EXPECT_FALSE(rig.saved().has_value());
      EXPECT_EQ(rig.fx.c->closeAction(), CloseAction::ask);
    }
    // A remembered tray answer: the next close hides at once, with no dialog.
    if (tc.stored && QString::fromLatin1(*tc.stored) == QLatin1String("tray")) {
      rig.window->show();
      settle();
      rig.closeWindow();
      EXPECT_TRUE(rig.dialogs().empty());
      EXPECT_FALSE(rig.window->isVisible());
    }
    // After a cancel the next close asks again.
    if (!tc.hidden && !tc.exits) {
      // Only the cancel and barrier rows get here. The dialog opened now is still up when the rig
      // is torn down.
      rig.closeWindow();
      EXPECT_EQ(rig.dialogs().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace app::ui
