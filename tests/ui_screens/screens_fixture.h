#pragma once
// The main window's host screen on a real controller at a chosen size, theme and language, with
// the dialogs and windows it opens; every screen of the table is opened through here.
#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/kit/popover.h"
#include "app/ui/shell/about/info_dialog.h"
#include "app/ui/shell/dialogs/close_dialog.h"
#include "app/ui/shell/dialogs/stream_switch_dialog.h"
#include "app/ui/shell/quick/quick_action_bar.h"
#include "app/ui/shell/about/licenses_dialog.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/window/host_window_shell.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/shell/report/report_dialog.h"
#include "app/ui/shell/settings/settings_dialog.h"
#include "app/ui/shell/update/update_views.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_theme.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/support/screenshots.h"
#include "tests/support/text_fit.h"

#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <vector>

namespace screens_test {

using testing_support::settle;

struct Look {
  QSize size;
  bool light;
  bool english;
  QString tag() const {
    return QStringLiteral("%1x%2_%3").arg(size.width()).arg(size.height()).arg(english ? "en" : "vi");
  }
  std::string text() const { return (tag() + (light ? "_light" : "_dark")).toStdString(); }
};

inline std::vector<Look> allLooks() {
  std::vector<Look> out;
  for (QSize size : {QSize(880, 720), QSize(1200, 820)})
    for (bool light : {false, true})
      for (bool english : {false, true}) out.push_back({size, light, english});
  return out;
}

class ScreensFixture : public e2e::ControllerE2E {
 protected:
  void SetUp() override {
    e2e::ControllerE2E::SetUp();
    testing_support::useBundledFonts();
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
  }
  void TearDown() override {
    closeAll();
    window.reset();
    settle();
    pairing.reset();
    app::S::english = false;
    app::QelTheme::apply(app::QelTheme::data(false));
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
    e2e::ControllerE2E::TearDown();
  }

 public:
  // The host screen built anew in the look, as the root does on a settings change.
  void mount(const Look& look) {
    closeAll();
    window.reset();
    settle();
    app::QelTheme::apply(app::QelTheme::data(look.light));
    app::S::english = look.english;
    window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("main-window"));
    auto* fill = new QVBoxLayout(window.get());
    fill->setContentsMargins(0, 0, 0, 0);
    shell = new app::ui::HostShell(*c, nullptr, window.get());
    fill->addWidget(shell);
    window->resize(look.size);
    window->show();
    settle();
  }

  // The route opened last and still open, or null.
  app::ui::QelModalRoute* topRoute() const {
    app::ui::QelModalRoute* top = nullptr;
    if (!window) return nullptr;
    for (auto* r : window->findChildren<app::ui::QelModalRoute*>())
      if (!r->popped() && r->isVisible()) top = r;
    return top;
  }
  void closeAll() {
    if (!window) return;
    // A tablet left asking for its code would open the code dialog over the next screen.
    if (pairing) {
      pairing.reset();
      testing_support::runUntil([&] { return !c->pairingPrompt(); });
      settle();
    }
    closeQuickMenus();
    for (int i = 0; i < 8; ++i) {
      auto* r = topRoute();
      if (!r) break;
      r->pop();
      settle();
    }
  }

  void connectSession(const QString& id, const QString& name) {
    ASSERT_TRUE(ctx().sessions->registerSession(id, name, QStringLiteral("192.168.1.20")));
    Q_EMIT c->changed();
    settle();
  }

  // Opens a dialog through its coroutine and returns its route.
  QWidget* openDialog(QCoro::Task<void> task) {
    app::spawn(std::move(task));
    settle();
    return topRoute();
  }
  // The question of a second device asking for a stream the first holds.
  QWidget* openStreamSwitch(const QString& requester, const QString& holder) {
    app::StreamSwitchPrompt prompt;
    prompt.requesterId = QStringLiteral("tab-b");
    prompt.requesterName = requester;
    prompt.holderId = QStringLiteral("tab-a");
    prompt.holderName = holder;
    prompt.function = app::StreamFunction::camera;
    prompt.deadline = QDateTime::fromMSecsSinceEpoch(clock.wallMs() + 30'000);
    return openDialog(app::ui::showStreamSwitchDialog(window.get(), &dismiss, [](bool, bool) {}, prompt, &clock));
  }
  // The quick-action bar's popover of a function.
  QWidget* openQuickMenu(app::StreamFunction function) {
    auto* bar = window->findChild<app::ui::QuickActionBar*>();
    if (!bar || !bar->button(function)) return nullptr;
    app::ui::QelPopover* popover = bar->button(function)->popover();
    popover->open();
    // The kit's popover glides open on the motion clock even with reduced motion.
    for (int i = 0; i < 4; ++i) {
      clock.advance(150);
      settle();
    }
    return popover->panel();
  }
  void closeQuickMenus() {
    bool closing = false;
    for (auto* p : window->findChildren<app::ui::QelPopover*>())
      if (p->isOpen()) {
        p->close();
        closing = true;
      }
    for (int i = 0; closing && i < 4; ++i) {
      clock.advance(150);
      settle();
    }
  }
  // The connection window on its code page: a tablet asks to pair with a code.
  QWidget* openCodePage(const QString& name = QStringLiteral("Galaxy Tab A8")) {
    QWidget* route = openConnection({});
    auto* w = route ? route->findChild<app::ConnectionWindow*>() : nullptr;
    if (!w) return nullptr;
    // A new tablet each time: the prompt of the last one ended when its page closed.
    pairing.reset();
    e2e::DeviceOptions o;
    o.code = "482913";
    o.name = name.toStdString();
    pairing = std::make_unique<e2e::DeviceEmulator>(o);
    if (!pairing->connectTo(port())) return nullptr;
    if (!testing_support::runUntil([&] { return w->stack().last().kind == app::ConnPageKind::code; })) return nullptr;
    settle();
    return route;
  }
  QWidget* openConnection(app::ConnectionWindowArgs args) {
    app::showConnectionWindow(window.get(), c.get(), std::move(args));
    settle();
    return topRoute();
  }

  std::unique_ptr<QWidget> window;
  app::ui::HostShell* shell = nullptr;
  app::ui::DismissSignal dismiss;
  std::unique_ptr<e2e::DeviceEmulator> pairing;
};

// One screen of the table: opens itself over the mounted host screen and returns the view to
// check (the window, or the route that covers it). owner: the screen is still being built by
// another engineer; its faults are marked so.
struct Screen {
  const char* name;
  std::function<QWidget*(ScreensFixture&)> open;
  const char* owner = nullptr;
  // Undoes what open did beyond a route (routes are closed anyway).
  std::function<void(ScreensFixture&)> close = {};
};

}  // namespace screens_test
