/*
 * Builds a window, a shell and a flyout around the end-to-end controller, with tray icon and
 * desktop replaced by scripted ones. Tests either call make() for a flyout placed directly in the
 * window, or press the scripted tray and let the shell open its own form. Helpers put state into
 * the controller through its trust store, its sessions or a loopback datagram, and others read
 * back what the flyout shows. Most helpers end in settle(), so pending events have run before the
 * caller looks.
 */
#pragma once
// The tray flyout on a real controller with the window shell around it: a scripted tray icon
// (pressing it opens the flyout form) and a scripted desktop, reduced motion, and the
// controller's manual clock for the kit.
#include "app/services/desktop/shell/tray_icon.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/flyout/flyout_controls.h"
#include "app/ui/shell/flyout/tray_flyout.h"
#include "app/ui/shell/flyout/tray_flyout_layer.h"
#include "app/ui/shell/window/host_window_shell.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/ui/window_keys.h"

#include "app/ui/kit/surfaces/elided_text.h"

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace flyout_test {

using testing_support::settle;

// Each operation succeeds at once without a real icon; press() emits the signal that the shell
// would get from a click.
class ScriptedTray : public app::TrayIcon {
 public:
  QCoro::Task<bool> setIcon(QString) override { co_return true; }
  QCoro::Task<bool> setToolTip(QString) override { co_return true; }
  QCoro::Task<bool> remove() override { co_return true; }
  void press() { Q_EMIT pressed(); }
};

class ScriptedDesktop : public app::ui::WindowDesktop {
 public:
  uint64_t windowHandle(QWidget*) override { return 1; }
  std::optional<app::ui::MonitorInfo> monitorAtCursor() override {
    // The second rectangle is 40 px shorter at the bottom, as with a taskbar there, at 96 dpi.
    return app::ui::MonitorInfo{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), 96, 1};
  }
  bool isForeground(QWidget*) override { return true; }
  bool setWindowAttribute(uint64_t, uint32_t, uint32_t) override { return true; }
  // Only records the request. The window belongs to the fixture's unique_ptr, so deleting it here
  // would free it twice; the QPointer turns null when the window goes.
  void destroyWindow(QWidget* w) override { destroyed = w; }
  QPointer<QWidget> destroyed;
};

// What the flyout's three actions were asked to do.
struct ActionLog {
  int settings = 0;
  int qr = 0;
  QList<std::pair<QString, bool>> devices;
  // Held as QPointers, so a test can tell whether the context handed to an action is still alive.
  QList<QPointer<QWidget>> contexts;
};

class FlyoutTest : public e2e::ControllerE2E {
 protected:
  void SetUp() override {
    e2e::ControllerE2E::SetUp();
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
    window = std::make_unique<QWidget>();
    window->resize(360, 700);
    // A child of the window, so it is freed with it and the QPointer then reads null.
    navigator = new QWidget(window.get());
    app::ui::HostWindowShell::Deps deps;
    deps.clock = &clock;
    deps.desktop = &desktop;
    // The shell gets ownership and the fixture keeps a plain pointer, so tray is null until the
    // shell asks for an icon and must not be used after the shell is gone.
    deps.makeTrayIcon = [this] {
      auto t = std::make_unique<ScriptedTray>();
      tray = t.get();
      return t;
    };
    deps.taskbarIsLight = [] { return false; };
    deps.restoreFontSmoothing = []() -> QCoro::Task<void> { co_return; };
    shell = std::make_unique<app::ui::HostWindowShell>(*c, window.get(),
                                                       [this] { return QPointer<QWidget>(navigator); }, deps);
  }
  void TearDown() override {
    // Users go before what they use: the flyout refers to the shell, and the shell to the window.
    // Deleting through the QPointer is harmless if the flyout is already gone, and the clock is
    // detached only after the widgets that may read it.
    delete flyout.data();
    shell.reset();
    window.reset();
    settle();
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
    app::QelColors::use(false);
    e2e::ControllerE2E::TearDown();
  }

  // A flyout filling the window, its actions logged.
  app::ui::TrayFlyout* make() {
    app::ui::TrayFlyoutActions a;
    a.settings = [this](QPointer<QWidget> ctx) {
      ++actions.settings;
      actions.contexts << ctx;
    };
    a.qr = [this](QPointer<QWidget> ctx) {
      ++actions.qr;
      actions.contexts << ctx;
    };
    a.device = [this](QPointer<QWidget> ctx, QString id, bool connect) {
      actions.devices << std::pair{id, connect};
      actions.contexts << ctx;
    };
    flyout = new app::ui::TrayFlyout(*c, *shell, a, window.get());
    flyout->setGeometry(window->rect());
    window->show();
    flyout->show();
    settle();
    return flyout;
  }

  template <typename T = QWidget>
  T* find(const QString& name) const {
    if (!flyout) return nullptr;
    // Names can repeat, and hidden widgets are still children, so the first one visible within the
    // flyout wins.
    for (T* x : flyout->findChildren<T*>(name))
      if (x->isVisibleTo(flyout)) return x;
    return nullptr;
  }
  // The visible section titles, top to bottom.
  QStringList sections() const {
    QList<std::pair<int, QString>> found;
    for (QLabel* l : flyout->findChildren<QLabel*>(QStringLiteral("tray-section")))
      if (l->isVisibleTo(flyout)) found << std::pair{l->mapTo(flyout, QPoint(0, 0)).y(), l->text()};
    // Pairs sort by their first part, the y position, so the result follows the screen and not the
    // order of creation.
    std::sort(found.begin(), found.end());
    QStringList out;
    for (const auto& f : found) out << f.second;
    return out;
  }
  // The device ids with a visible row or card, top to bottom.
  QStringList rows() const {
    QList<std::pair<int, QString>> found;
    for (QWidget* w : flyout->findChildren<QWidget*>()) {
      if (!w->objectName().startsWith(QStringLiteral("tray-dev-")) || !w->isVisibleTo(flyout)) continue;
      // "tray-dev-" is 9 characters, so "tray-dev-tab1" gives "tab1". Parts inside a card share
      // the prefix, and their endings are skipped below; a test device must therefore not use one
      // of those words as its id.
      const QString id = w->objectName().mid(9);
      if (id == QStringLiteral("name") || id == QStringLiteral("status") || id == QStringLiteral("lamps") ||
          id == QStringLiteral("avatar") || id == QStringLiteral("open"))
        continue;
      found << std::pair{w->mapTo(flyout, QPoint(0, 0)).y(), id};
    }
    std::sort(found.begin(), found.end());
    QStringList out;
    for (const auto& f : found) out << f.second;
    return out;
  }
  QString statusOf(const QString& id) const {
    QWidget* row = find(QStringLiteral("tray-dev-") + id);
    // Placeholder texts instead of a null, so a failed comparison shows whether the row or its
    // status was absent.
    if (!row) return QStringLiteral("<no row>");
    auto* s = row->findChild<app::ui::QelElidedText*>(QStringLiteral("tray-dev-status"));
    return s ? s->text() : QStringLiteral("<no status>");
  }
  app::ui::flyout::StreamButton* streamButton(const QString& id, const char* function) const {
    QWidget* card = find(QStringLiteral("tray-dev-") + id);
    if (!card) return nullptr;
    // Searched inside the one card, since the button name carries the function but not the device.
    // Null if the card or the button is absent.
    return card->findChild<app::ui::flyout::StreamButton*>(QStringLiteral("tray-stream-") + QLatin1String(function));
  }
  void click(QWidget* w) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  void notify() {
    Q_EMIT c->changed();
    settle();
  }
  void advanceUi(qint64 ms) {
    clock.advance(ms);
    settle();
  }
  void discover(const QString& id, const QString& name = QStringLiteral("Seen")) {
    // One socket serves all calls in a test; port 0 lets the system pick a free one.
    if (!beacon) {
      beacon = std::make_unique<QUdpSocket>();
      ASSERT_TRUE(beacon->bind(QHostAddress(QHostAddress::LocalHost), 0));
    }
    const app::DiscoveryMessage m{app::DiscoveryRole::client, 5000, id, name};
    beacon->writeDatagram(m.encode().toUtf8(), QHostAddress(QHostAddress::LocalHost), ctx().discovery->boundPort());
    // The datagram crosses a real loopback socket, so its arrival has to be awaited, not assumed
    // after the write.
    ASSERT_TRUE(testing_support::runUntil([&] {
      for (const auto& d : c->discoveredDevices())
        if (d.id == id) return true;
      return false;
    }));
    settle();
  }
  void pairOnly(const QString& id, const QString& name = QStringLiteral("Mine")) {
    // Stores a 32-byte key and opens no session, which gives a device that is paired but not
    // connected.
    ASSERT_TRUE(QCoro::waitFor(trust->remember(id, QByteArray(32, 'k'), name)));
  }
  void connectSession(const QString& id, const QString& name = QStringLiteral("Tab")) {
    ASSERT_TRUE(ctx().sessions->registerSession(id, name, QStringLiteral("192.168.1.20")));
    // Emits the controller's change signal by hand, so the flyout refreshes before the caller
    // reads it.
    notify();
  }

  ScriptedDesktop desktop;
  ScriptedTray* tray = nullptr;
  std::unique_ptr<QWidget> window;
  QPointer<QWidget> navigator;
  std::unique_ptr<app::ui::HostWindowShell> shell;
  QPointer<app::ui::TrayFlyout> flyout;
  ActionLog actions;
  std::unique_ptr<QUdpSocket> beacon;
};

}  // namespace flyout_test
