/*
 * Takes over three process-wide settings for one test (the process runner, the motion clock and
 * the palette hook) and gives them back afterwards. SetUp builds the interface settings and the
 * guard from the controller fixture's directory, preferences and clock, then shows a bare window;
 * open() lays the dialog over it as a modal route. Tests then find rows by object name and drive
 * them, and the helpers that act spin the event loop so that results can be checked at once.
 * TearDown removes the window first, because the dialog in it holds raw pointers to the settings
 * and the guard.
 */
#pragma once
// The settings dialog over a window on a real controller, with its own interface settings, a
// firewall guard whose PowerShell runs are answered and counted here, and the manual clock.
#include "app/common/store/preferences.h"
#include "app/services/settings/ui_settings.h"
#include "app/services/system/firewall_guard.h"
#include "app/ui/kit/buttons/hold_button.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/shell/settings/settings_dialog.h"
#include "app/ui/theme/qel_colors.h"
#include "platform/process/process_runner.h"
#include "tests/controller/device_links_fixture.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace settings_test {

// Answers every PowerShell run (probe or repair) with one probe output and counts the runs.
class CountingRunner : public platform::ProcessRunner {
 public:
  CountingRunner() { platform::SetProcessRunner(this); }
  // A run may still be using the members, so the destructor waits for running_ to reach zero
  // before it takes the runner away.
  ~CountingRunner() override {
    testing_support::runUntil([this] { return running_ == 0; });
    platform::SetProcessRunner(nullptr);
  }
  platform::ProcessResult Run(const platform::ProcessRequest& request) override {
    ++running_;
    platform::ProcessResult r;
    r.started = true;
    r.exitCode = 0;
    {
      std::lock_guard lock(mutex_);
      r.output = output_;
      // Exit code 0 and the output stay set here, so only started and error tell this answer from
      // a good run. The request is recorded either way and counts in runs().
      if (unavailable_) {
        r.started = false;
        r.error = request.program + ": " + platform::UnavailableProcessRunner::kNotAvailable;
      }
      runs_.push_back(request);
    }
    --running_;
    return r;
  }
  void answer(const std::string& output) {
    std::lock_guard lock(mutex_);
    output_ = output;
  }
  // As a system without PowerShell: nothing is started.
  void unavailable() {
    std::lock_guard lock(mutex_);
    unavailable_ = true;
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(runs_.size());
  }

 private:
  std::mutex mutex_;
  std::string output_ = "0 0 0";
  bool unavailable_ = false;
  std::vector<platform::ProcessRequest> runs_;
  std::atomic<int> running_{0};
};

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app::QelMotion::setClock(&fx.clock);
    app::QelMotion::setReduced(true);
    // Set before load(), so that a theme applied while loading already reaches QelColors.
    app::UiSettings::setPaletteHook([](bool light) { app::QelColors::use(light); });
    uiPrefs = std::make_unique<app::Preferences>(fx.env.dir() / "ui_prefs.json");
    ui = std::make_unique<app::UiSettings>(*uiPrefs);
    ui->load();
    app::FirewallGuardOptions o;
    o.exePath = QString::fromStdString((fx.env.dir() / "QEL.exe").string());
    o.prefs = fx.prefs.get();
    o.clock = &fx.clock;
    // No connection is registered under this name, so Qt hands the guard a disconnected bus and
    // the test does not depend on the machine's own D-Bus.
    o.bus = [] { return QDBusConnection(QStringLiteral("qel-no-such-bus")); };
    o.ports = [] { return QList<app::FirewallPort>{{5000, "tcp"}}; };
    guard = std::make_unique<app::FirewallGuard>(o);
    window = std::make_unique<QWidget>();
    window->resize(1000, 720);
    window->show();
    testing_support::spin();
  }
  void TearDown() override {
    window.reset();
    testing_support::settle();
    guard.reset();
    ui.reset();
    app::UiSettings::setPaletteHook(nullptr);
    app::QelColors::use(false);
    app::QelMotion::setReduced(false);
    app::QelMotion::setClock(nullptr);
  }

  // Opens the dialog over the window and lets its first reads settle.
  app::ui::SettingsDialog* open() {
    dialog = new app::ui::SettingsDialog(*fx.c, {ui.get(), guard.get()});
    route = app::ui::QelModalRoute::open(window.get(), dialog, true);
    // Waits out a check in progress, so that runs() and the firewall row are stable when the test
    // goes on.
    testing_support::runUntil([&] { return !guard->checking(); });
    testing_support::spin();
    return dialog;
  }
  void close() {
    if (route) route->pop();
    testing_support::settle();
  }
  template <typename W = QWidget>
  W* part(const QString& name) const {
    return dialog ? dialog->part<W>(name) : nullptr;
  }
  // Shown to the user: visible inside the dialog.
  bool shown(const QString& name) const {
    QWidget* w = part(name);
    // isVisibleTo ignores scrolling: a row scrolled out of view still counts as shown.
    return w && w->isVisibleTo(dialog);
  }
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(w->width() / 2, w->height() / 2));
    testing_support::spin();
  }
  void pick(const QString& name, const QVariant& value) {
    auto* d = part<app::ui::QelDropdown>(name);
    ASSERT_NE(d, nullptr) << name.toStdString();
    const auto& items = d->options().items;
    int index = -1;
    for (int i = 0; i < items.size(); ++i)
      if (items[i].value == value) index = i;
    // The index stays -1 when no item has the value, and the test fails here before the dropdown
    // is opened.
    ASSERT_GE(index, 0) << name.toStdString();
    d->open();
    d->pick(index);
    testing_support::spin();
  }
  // Time passes frame by frame on the manual clock.
  void pass(qint64 ms) {
    // The last step is cut to what remains: pass(25) advances by 10, 10 and 5.
    for (qint64 t = 0; t < ms; t += 10) fx.clock.advance(std::min<qint64>(10, ms - t));
    testing_support::spin();
  }
  void changed() {
    emit fx.c->changed();
    testing_support::spin();
  }

  // Declared first and so destroyed last, since the guard uses its preferences and clock.
  links_test::ControllerFixture fx;
  std::unique_ptr<app::Preferences> uiPrefs;
  std::unique_ptr<app::UiSettings> ui;
  CountingRunner runner;
  std::unique_ptr<app::FirewallGuard> guard;
  std::unique_ptr<QWidget> window;
  // QPointers turn null when Qt deletes the widgets, which lets part() and close() work after the
  // dialog has gone.
  QPointer<app::ui::SettingsDialog> dialog;
  QPointer<app::ui::QelModalRoute> route;
};

}  // namespace settings_test
