// The window shell on a real controller with a scripted tray and desktop: the tray icon follows
// the controller and the taskbar's theme, tray presses open the flyout form of the window or the
// main window, the close request follows the close action, and the exit runs once.
#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/ui/shell/flyout/tray_flyout.h"
#include "app/ui/shell/flyout/tray_flyout_layer.h"
#include "app/ui/shell/title/title_bar.h"
#include "app/ui/shell/window/host_window_shell.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/support/qt_app.h"
#include "tests/ui_window/window_fakes.h"

#include "app/services/update/app_updater.h"
#include "tests/support/temp_env.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace app::ui {
namespace {

using testing_support::runUntil;
using testing_support::settle;
using testing_support::spin;
using window_test::ScriptedDesktop;
using window_test::ScriptedTray;
using window_test::TrayScript;
using e2e::DeviceEmulator;
using e2e::qs;
using e2e::StreamFunction;

// Checks the tray texts, the flyout placement and the theme lookup as plain functions, then drives
// a HostWindowShell through presses, close requests and exits. One QWidget serves as both main
// window and flyout, so the tests compare its flags, geometry and minimum size around each switch.
// Time comes from a clock the tests advance by hand, and a press is ignored until the click grace
// has passed. The scripted tray writes its calls into a shared script, which must be set before
// the shell is made.
constexpr uint32_t kCorners = 33;
// Like kCorners, a key for desktop.last(), which gives the last value set under it, or -1 when
// none was set.
constexpr uint32_t kTransitions = 3;

// ---- pure parts ----

TEST(TrayIconModelTest, IconFilesAndTooltipsInBothLanguages) {
  // The flag picks the light_ or dark_ prefix and the state picks the rest of the file name.
  EXPECT_EQ(TrayIconModel::asset(TrayIconState::streaming, true), "assets/tray/light_streaming.ico");
  EXPECT_EQ(TrayIconModel::asset(TrayIconState::idle, false), "assets/tray/dark_idle.ico");
  EXPECT_EQ(TrayIconModel::asset(TrayIconState::connected, false), "assets/tray/dark_connected.ico");
  EXPECT_EQ(TrayIconModel::asset(TrayIconState::attention, true), "assets/tray/light_attention.ico");

  struct Case {
    TrayIconState state;
    QStringList names;
    const char* vi;
    const char* en;
  };
  // The Hebrew name runs right to left; the U+2068 and U+2069 isolates around it keep it from
  // reordering the text beside it.
  const QStringList one{"Tab A"}, two{"Tab A", "Tab B"}, hebrew{"טאב א"};
  // Names matter only while connected or streaming: one name is spelt out between isolates, two
  // become a count. Idle and attention ignore them.
  const std::vector<Case> cases = {
      {TrayIconState::idle, {}, "QEL — chưa có máy nối", "QEL — no device connected"},
      {TrayIconState::idle, two, "QEL — chưa có máy nối", "QEL — no device connected"},
      {TrayIconState::connected, one, "QEL — \u2068Tab A\u2069", "QEL — \u2068Tab A\u2069"},
      {TrayIconState::connected, two, "QEL — 2 máy đang nối", "QEL — 2 devices connected"},
      {TrayIconState::streaming, one, "QEL — đang phát · \u2068Tab A\u2069", "QEL — streaming · \u2068Tab A\u2069"},
      {TrayIconState::streaming, hebrew, "QEL — đang phát · \u2068טאב א\u2069", "QEL — streaming · \u2068טאב א\u2069"},
      {TrayIconState::streaming, two, "QEL — đang phát · 2 máy", "QEL — streaming · 2 devices"},
      {TrayIconState::attention, one, "QEL — cần nhập mã ghép", "QEL — pairing code needed"},
  };
  for (const Case& c : cases) {
    S::english = false;
    EXPECT_EQ(TrayIconModel::tooltip(c.state, c.names), QString::fromUtf8(c.vi));
    S::english = true;
    EXPECT_EQ(TrayIconModel::tooltip(c.state, c.names), QString::fromUtf8(c.en));
  }
  S::english = false;
  // A device's name is outside text: controls and direction overrides go, a long one is cut.
  const QString odd = QString::fromUtf8("Tab\u202E\n<b>x</b>") + QString(10'000, QLatin1Char('n'));
  const QString tip = TrayIconModel::tooltip(TrayIconState::connected, QStringList{odd});
  // The newline is dropped, not turned into a space, so "Tab" meets "<b>" directly. The tag's
  // characters stay as plain text.
  EXPECT_TRUE(tip.startsWith(QString::fromUtf8("QEL — \u2068Tab<b>x</b>nn")));
  EXPECT_FALSE(tip.contains(QChar(0x202E)));
  EXPECT_FALSE(tip.contains(QLatin1Char('\n')));
  // Bounds the whole tip, prefix and isolates included, although the name alone has over 10,000
  // characters.
  EXPECT_LT(tip.size(), 80);
}

// The scale is dpi / 96. Width is 360 and margin 12, both times the scale; the height is scaled,
// rounded up and held to the work area less two margins. At 96 dpi on a 1920 × 1040 work area, x =
// 1920 - 12 - 360 = 1548 and y = 1040 - 12 - 560 = 468.
TEST(FlyoutPlacementTest, PhysicalPixelsAgainstTheTaskbar) {
  struct Case {
    const char* what;
    QRect monitor, work;
    double dpi;
    // In logical pixels, before scaling: 100.1 at 144 dpi is 150.15 and becomes 151 physical
    // pixels.
    double height;
    QRect want;
  };
  const QRect fhd(0, 0, 1920, 1080);
  // In the low work area 1050 does not fit: 900 - 2 × 18 leaves 864, starting at y = 18. With the
  // taskbar on top the flyout hangs from the top edge instead, at 40 + 12 = 52.
  const std::vector<Case> cases = {
      {"100 %, taskbar at the bottom", fhd, QRect(0, 0, 1920, 1040), 96, 560, QRect(1548, 468, 360, 560)},
      {"150 %: 540 wide, 18 margin, 700 → 1050", QRect(0, 0, 2880, 1620), QRect(0, 0, 2880, 1560), 144, 700,
       QRect(2880 - 18 - 540, 1560 - 18 - 1050, 540, 1050)},
      {"150 %, a work area too low for 1050", QRect(0, 0, 2880, 940), QRect(0, 0, 2880, 900), 144, 700,
       QRect(2322, 18, 540, 864)},
      {"taskbar on top: 12 under the work area's top", fhd, QRect(0, 40, 1920, 1040), 96, 560,
       QRect(1548, 52, 360, 560)},
      {"taskbar on the left: bottom right", fhd, QRect(60, 0, 1860, 1080), 96, 560, QRect(1548, 508, 360, 560)},
      {"taskbar on the right: bottom right of the work area", fhd, QRect(0, 0, 1860, 1080), 96, 560,
       QRect(1488, 508, 360, 560)},
      {"no DPI: scale 1", fhd, QRect(0, 0, 1920, 1040), 0, 560, QRect(1548, 468, 360, 560)},
      {"a height rounded up", fhd, QRect(0, 0, 1920, 1040), 144, 100.1, QRect(1920 - 18 - 540, 1040 - 18 - 151, 540, 151)},
      {"a second monitor to the right", QRect(1920, 0, 1920, 1080), QRect(1920, 0, 1920, 1040), 96, 560,
       QRect(3468, 468, 360, 560)},
  };
  for (const Case& c : cases) {
    // The pixel ratio stays 1 in all rows, even at 144 dpi, so the expected sizes come from the
    // DPI alone.
    const TrayAnchor a = trayAnchor(MonitorInfo{c.monitor, c.work, c.dpi, 1});
    EXPECT_EQ(flyoutRect(a, c.height), c.want) << c.what;
  }
}

// GLib reads its settings folders and schemas once per process: each case runs in its own.
TEST(TaskbarThemeTest, LightUnlessTheDesktopPrefersDark) {
  // In this style the child process starts the test binary afresh instead of going on from a fork,
  // so GLib has read nothing yet when the case runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* scheme;  // nullptr: the key not set
    bool light;
  };
  for (const Case& c : {Case{"prefer-dark", false}, Case{"default", true}, Case{"prefer-light", true},
                        Case{nullptr, true}}) {
    // A fresh folder for each row, so the row without a key cannot pick up the scheme an earlier
    // row wrote.
    testing_support::TempEnv env;
    // Makes GSettings read the plain file written below instead of the desktop's own settings
    // store.
    testing_support::EnvGuard backend("GSETTINGS_BACKEND", "keyfile");
    if (c.scheme) {
      const auto file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" / "keyfile";
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << "[org/gnome/desktop/interface]\ncolor-scheme='" << c.scheme << "'\n";
    }
    // The child reports through its exit code, 0 for a match. _Exit skips static destructors and
    // exit handlers, so teardown cannot change that code.
    EXPECT_EXIT(std::_Exit(taskbarIsLight() == c.light ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << (c.scheme ? c.scheme : "unset");
  }
  testing_support::TempEnv env;
  testing_support::EnvGuard backend("GSETTINGS_BACKEND", "keyfile");
  // GLib looks for schemas in the data folders, and this one is not created here. The schema then
  // cannot be found, which is a different case from a schema whose key is unset.
  testing_support::EnvGuard dirs("XDG_DATA_DIRS", (env.dir() / "no-data").c_str());
  testing_support::EnvGuard schemas("GSETTINGS_SCHEMA_DIR", nullptr);
  // The codes are the other way round from the loop: 0 means dark. An unset key gives light, a
  // missing schema gives dark.
  EXPECT_EXIT(std::_Exit(taskbarIsLight() ? 1 : 0), ::testing::ExitedWithCode(0), "") << "no schema: dark";
}

// ---- the shell on a controller ----

class ShellTest : public e2e::ControllerE2E {
 public:
  // Makes the window but not the shell. Tests first choose the tray script, theme and close
  // action, then call make() or start().
  void SetUp() override {
    e2e::ControllerE2E::SetUp();
    // As in the program: only quitting ends the loop, never a window going.
    qApp->setQuitOnLastWindowClosed(false);
    S::english = true;
    window = std::make_unique<QWidget>();
    // As the program's window: no system title bar.
    window->setWindowFlag(Qt::FramelessWindowHint);
    // The flyout is only 360 wide, so it cannot take its size while this minimum holds. Tests
    // check that the minimum is lifted and later put back.
    window->setMinimumSize(880, 720);
    window->setGeometry(100, 80, 1200, 820);
    context = new QWidget(window.get());
  }
  // The shell goes first because it holds plain pointers to the window, the desktop and the clock,
  // and a reference to the controller.
  void TearDown() override {
    shell.reset();
    window.reset();
    S::english = false;
    e2e::ControllerE2E::TearDown();
  }

  // Only builds the shell; init() is left to the caller. The tray script is copied into the
  // factory here, so a script assigned later has no effect on this shell.
  void make(bool light = false) {
    this->light = light;
    HostWindowShellDeps deps;
    deps.clock = &clock;
    deps.desktop = &desktop;
    deps.updater = &updater();
    deps.makeTrayIcon = [s = script] { return std::make_unique<ScriptedTray>(s); };
    // Reads the member on each call, so a test can change the theme while the shell runs.
    deps.taskbarIsLight = [this] { return this->light; };
    deps.restoreFontSmoothing = [this]() -> QCoro::Task<void> {
      ++fontRestores;
      co_return;
    };
    // The callback holds a QPointer, not the raw pointer, so it yields null once a test has
    // deleted the context.
    QPointer<QWidget> ctx(context);
    shell = std::make_unique<HostWindowShell>(*c, window.get(), [ctx] { return ctx; }, std::move(deps));
  }
  // Made and set up; the window hidden (the tray is the way in) or shown.
  void start(bool shown, bool startHidden = false) {
    make(light);
    if (shown) window->show();
    bool done = false;
    // All values go in as parameters, not captures: the lambda object is gone after this
    // statement, while parameters live on in the coroutine's frame.
    app::spawn([](HostWindowShell* s, bool hidden, bool* flag) -> QCoro::Task<void> {
      auto init = s->init(hidden);
      co_await std::move(init);
      *flag = true;
    }(shell.get(), startHidden, &done));
    ASSERT_TRUE(runUntil([&] { return done; }));
    // Presses within 450 ms of the shell's start count as right after a flyout.
    clock.advance(HostWindowShell::kClickGraceMs);
  }
  void press() {
    script->press();
    spin();
  }
  void run(QCoro::Task<void> task) {
    bool done = false;
    app::spawn([](QCoro::Task<void> t, bool* flag) -> QCoro::Task<void> {
      co_await std::move(t);
      *flag = true;
    }(std::move(task), &done));
    // A failed ASSERT in a helper leaves only the helper; the test that called it carries on.
    ASSERT_TRUE(runUntil([&] { return done; }));
  }
  // The flyout as the press left it, on the default 1920 × 1040 work area.
  void openFlyout() {
    // A press on a visible window brings up the main window instead. Callers must also have let
    // the click grace pass since the last close.
    ASSERT_FALSE(window->isVisible());
    press();
    ASSERT_TRUE(runUntil([&] { return shell->flyoutOpen() && !shell->busy(); }));
  }
  // Qt's window types share bits, so the type is compared as a whole and only the hints are tested
  // as flags. The type stays Qt::Tool after the flyout closes; the stay-on-top hint is what tells
  // the two apart.
  bool flyoutForm() const {
    const Qt::WindowFlags f = window->windowFlags();
    return window->windowType() == Qt::Tool && f.testFlag(Qt::WindowStaysOnTopHint) &&
           f.testFlag(Qt::FramelessWindowHint);
  }
  // Built on first use and shared by every shell of the test. It is declared after the shell and
  // so would be destroyed before it, if TearDown did not reset the shell first.
  AppUpdater& updater() {
    if (!updater_) updater_ = std::make_unique<AppUpdater>(AppUpdaterOptions{});
    return *updater_;
  }

  std::shared_ptr<TrayScript> script = std::make_shared<TrayScript>();
  ScriptedDesktop desktop;
  std::unique_ptr<QWidget> window;
  QWidget* context = nullptr;
  std::unique_ptr<HostWindowShell> shell;
  std::unique_ptr<AppUpdater> updater_;
  bool light = false;
  int fontRestores = 0;
};

TEST_F(ShellTest, TheTrayFollowsIdleConnectedStreamingAndThePairingPrompt) {
  start(true);
  EXPECT_TRUE(shell->trayReady());
  // The whole list is compared, so a repeated icon or tooltip call at start would fail here.
  EXPECT_EQ(script->calls, QStringList({"icon assets/tray/dark_idle.ico", "tip QEL — no device connected"}));

  const emu::SigningKey key = emu::SigningKey::generate();
  DeviceEmulator dev(e2e::remembered(key, "Tab A"));
  connectRemembered(dev);
  // The icon is set before the tooltip, so once the new tooltip is seen the icon path can be
  // checked without another wait.
  ASSERT_TRUE(runUntil([&] { return shell->trayToolTip() == "QEL — \u2068Tab A\u2069"; })) << shell->trayToolTip().toStdString();
  EXPECT_EQ(shell->trayIconPath(), "assets/tray/dark_connected.ico");

  // Holding the screen function for the device is enough for the streaming state; the test sends
  // no picture.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, qs(dev.id())));
  ASSERT_TRUE(runUntil([&] { return shell->trayToolTip() == "QEL — streaming · \u2068Tab A\u2069"; }))
      << shell->trayToolTip().toStdString();
  EXPECT_EQ(shell->trayIconPath(), "assets/tray/dark_streaming.ico");

  // A second tablet asks to pair: the code is wanted, whatever streams.
  DeviceEmulator asking;
  ASSERT_TRUE(asking.connectTo(port()));
  ASSERT_TRUE(runUntil([&] { return c->pairingPrompt().has_value(); }));
  ASSERT_TRUE(runUntil([&] { return shell->trayToolTip() == "QEL — pairing code needed"; }));
  EXPECT_EQ(shell->trayIconPath(), "assets/tray/dark_attention.ico");
  EXPECT_EQ(script->made, 1) << "one icon for the whole run";
}

TEST_F(ShellTest, AStateThatMovesDuringASyncIsSyncedAfterItAndTheThemeSwapsTheIcon) {
  script->hold = true;
  // Not start(), which waits for init() to finish, and init() cannot finish while the first tray
  // call is held.
  make();
  window->show();
  app::spawn(shell->init(false));
  ASSERT_TRUE(runUntil([&] { return script->held.size() == 1; }));
  // The taskbar turns light while the first icon is being set: no second call overlaps it.
  light = true;
  clock.advance(HostWindowShell::kThemePollMs);
  spin();
  EXPECT_EQ(script->held.size(), 1u);
  // Holding is switched off before the release, so the calls that follow complete by themselves.
  script->hold = false;
  script->release();
  ASSERT_TRUE(runUntil([&] { return shell->trayIconPath() == "assets/tray/light_idle.ico"; }));
  // The theme change adds one icon call and no tooltip call, because the text has not changed.
  EXPECT_EQ(script->calls, QStringList({"icon assets/tray/dark_idle.ico", "tip QEL — no device connected",
                                        "icon assets/tray/light_idle.ico"}));

  // And back within one poll.
  light = false;
  // One millisecond short of the poll nothing may change; the next millisecond completes it and
  // brings the dark icon.
  clock.advance(HostWindowShell::kThemePollMs - 1);
  spin();
  EXPECT_EQ(shell->trayIconPath(), "assets/tray/light_idle.ico");
  clock.advance(1);
  ASSERT_TRUE(runUntil([&] { return shell->trayIconPath() == "assets/tray/dark_idle.ico"; }));
}

TEST_F(ShellTest, AFailingTrayIsNeverTriedAgainAndClosingThenQuits) {
  script->fail = true;
  start(true);
  EXPECT_TRUE(shell->trayFailed());
  EXPECT_FALSE(shell->trayReady());
  // Counted after the failed start. A theme change and a connecting device follow, both of which
  // would update a working tray, and neither may add a call.
  const int calls = static_cast<int>(script->calls.size());
  light = true;
  clock.advance(HostWindowShell::kThemePollMs);
  const emu::SigningKey key = emu::SigningKey::generate();
  DeviceEmulator dev(e2e::remembered(key));
  connectRemembered(dev);
  spin();
  EXPECT_EQ(script->calls.size(), calls) << script->calls.join(", ").toStdString();

  // Without a tray the to-tray button minimises, and a close with "ask" quits.
  shell->minimizeToTray();
  EXPECT_TRUE(window->isMinimized());
  // close() returns false because the shell holds the event back and runs the exit itself, which
  // then shows as desktop.destroyed.
  EXPECT_FALSE(window->close());
  ASSERT_TRUE(runUntil([&] { return desktop.destroyed == 1; }));
  EXPECT_EQ(shell->closePrompt(), 0);
}

TEST_F(ShellTest, AHiddenStartMinimisesOnlyWithoutATray) {
  start(false, true);
  EXPECT_FALSE(window->isVisible()) << "the tray is the way in";
  // Reset by hand, since the assignment in make() would build the second shell on this window
  // while the first still exists.
  shell.reset();
  script = std::make_shared<TrayScript>();
  script->fail = true;
  start(false, true);
  EXPECT_TRUE(window->isMinimized());
}

TEST_F(ShellTest, APressWhileHiddenTurnsTheWindowIntoTheFlyoutAndBack) {
  start(false);
  const QRect bounds = window->geometry();
  // Two quick presses: the second comes while the flyout opens and changes nothing.
  script->press();
  // Sent straight to the script, without the event loop turn that press() adds, so both presses
  // arrive before the opening can go on.
  script->press();
  ASSERT_TRUE(runUntil([&] { return shell->flyoutOpen() && !shell->busy(); }));
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(flyoutForm());
  EXPECT_EQ(window->minimumSize(), QSize(0, 0));
  EXPECT_EQ(window->geometry(), QRect(1548, 468, 360, 560));
  EXPECT_TRUE(shell->taskbarSkipped());
  EXPECT_EQ(desktop.last(kCorners), 2);
  EXPECT_EQ(desktop.last(kTransitions), -1) << "transitions were on already";

  // A press while it is open closes it; the window stays hidden and off the taskbar.
  press();
  EXPECT_FALSE(shell->flyoutOpen());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(desktop.last(kCorners), 0);
  // The value stays 1 while the window is hidden after the flyout; openMain() sets it to 0.
  EXPECT_EQ(desktop.last(kTransitions), 1);
  EXPECT_EQ(window->geometry(), bounds);
  EXPECT_EQ(window->minimumSize(), QSize(880, 720));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // Closing restores the size and drops the stay-on-top hint but leaves the tool window type. Only
  // opening the main window brings Qt::Window and the taskbar button back.
  EXPECT_EQ(window->windowType(), Qt::Tool);
  EXPECT_TRUE(shell->taskbarSkipped());

  // Within 450 ms of leaving, a press is the one that took the focus: nothing.
  clock.advance(HostWindowShell::kClickGraceMs - 1);
  // This ignored press does not start the grace again: one millisecond later, 450 ms after the
  // close, a press opens the flyout.
  press();
  EXPECT_FALSE(shell->flyoutOpen());
  clock.advance(1);
  openFlyout();

  // Opening the main window from it: back on the taskbar, at its old place and size.
  run(shell->openMain());
  EXPECT_FALSE(shell->flyoutOpen());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowType(), Qt::Window);
  EXPECT_FALSE(shell->taskbarSkipped());
  EXPECT_EQ(window->geometry(), bounds);
  EXPECT_EQ(desktop.last(kTransitions), 0);
}

TEST_F(ShellTest, PressesThatShowTheMainWindowInstead) {
  struct Case {
    const char* what;
    std::function<void(ShellTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"the window is shown", [](ShellTest& t) { t.window->show(); }},
      {"the window is minimised", [](ShellTest& t) { t.window->showMinimized(); }},
      {"no window handle", [](ShellTest& t) { t.desktop.handle = 0; }},
      {"the monitor cannot be read", [](ShellTest& t) { t.desktop.monitor.reset(); }},
  };
  for (const Case& c : cases) {
    // A new shell for each row; the row's change is made after the start and just before the
    // press.
    start(false);
    c.arrange(*this);
    press();
    ASSERT_TRUE(runUntil([&] { return !shell->busy(); }));
    spin();
    EXPECT_FALSE(shell->flyoutOpen()) << c.what;
    EXPECT_TRUE(window->isVisible()) << c.what;
    EXPECT_FALSE(window->isMinimized()) << c.what;
    EXPECT_EQ(window->windowType(), Qt::Window) << c.what;
    // The minimum size must be intact, so a switch that was given up leaves nothing of the flyout
    // form behind.
    EXPECT_EQ(window->minimumSize(), QSize(880, 720)) << c.what;
    shell.reset();
    window->hide();
    // Assigned in place because make() hands out this object's address, and only once the shell
    // using it is gone.
    desktop = ScriptedDesktop();
    script = std::make_shared<TrayScript>();
  }
}

TEST_F(ShellTest, APressWhileAPairingCodeIsWantedShowsTheMainWindow) {
  start(false);
  DeviceEmulator asking;
  ASSERT_TRUE(asking.connectTo(port()));
  // The press must wait until the controller holds the prompt; before that it would open the
  // flyout as usual.
  ASSERT_TRUE(runUntil([&] { return c->pairingPrompt().has_value(); }));
  press();
  EXPECT_FALSE(shell->flyoutOpen());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(ShellTest, FocusLostAndTheForegroundWatchCloseTheFlyoutOnlyAfterTheirGrace) {
  start(false);
  openFlyout();
  // A loss of focus is ignored one millisecond before the grace ends and obeyed exactly at its
  // end.
  clock.advance(HostWindowShell::kBlurGraceMs - 1);
  shell->onWindowBlur();
  EXPECT_TRUE(shell->flyoutOpen()) << "the focus the opening itself moved";
  clock.advance(1);
  shell->onWindowBlur();
  EXPECT_FALSE(shell->flyoutOpen());
  EXPECT_FALSE(window->isVisible());

  clock.advance(HostWindowShell::kClickGraceMs);
  openFlyout();
  desktop.foreground = false;
  // Relies on one watch period falling inside the 800 ms and two periods reaching it.
  clock.advance(HostWindowShell::kWatchMs);
  EXPECT_TRUE(shell->flyoutOpen()) << "the watch waits 800 ms";
  clock.advance(HostWindowShell::kWatchMs);
  EXPECT_FALSE(shell->flyoutOpen());
  // The watch stopped with the flyout.
  const int timers = clock.pendingTimers();
  clock.advance(HostWindowShell::kWatchMs * 3);
  EXPECT_EQ(clock.pendingTimers(), timers);
}

// On a scaled monitor (as the desktop reports it: physical rectangles, the effective DPI and the
// pixel ratio) the window keeps its 360 logical pixels and sits within a physical pixel of the
// rule's rectangle.
TEST_F(ShellTest, OnAScaledMonitorTheFlyoutKeepsItsLogicalSize) {
  start(false);
  for (const double ratio : {1.25, 1.5, 2.0}) {
    SCOPED_TRACE(ratio);
    // Physical size is the logical size times the ratio. At 1.25 the work area is 2400 × 1300 and
    // the DPI 120, so the rule gives x = 2400 - 15 - 450 = 1935, which is 1548 logical pixels.
    const QRect monitor(0, 0, int(1920 * ratio), int(1080 * ratio));
    const QRect work(0, 0, int(1920 * ratio), int(1040 * ratio));
    desktop.monitor = MonitorInfo{monitor, work, 96 * ratio, ratio};
    // Needed from the second pass on, as each pass ends by closing the flyout.
    clock.advance(HostWindowShell::kClickGraceMs);
    openFlyout();
    const QRect want = flyoutRect(trayAnchor(*desktop.monitor), HostWindowShell::kDefaultFlyoutHeight);
    EXPECT_EQ(want.width(), std::lround(360 * ratio));
    const QRect got = window->geometry();
    EXPECT_EQ(got.width(), 360);
    EXPECT_EQ(got.height(), 560);
    // Window geometry is in whole logical pixels, so it is scaled up before comparing; the allowed
    // difference of one ratio equals one logical pixel.
    EXPECT_LE(std::abs(got.x() * ratio - want.x()), ratio);
    EXPECT_LE(std::abs(got.y() * ratio - want.y()), ratio);
    shell->closeFlyout();
  }
}

TEST_F(ShellTest, OnlyUsableHeightChangesPlaceTheFlyoutAgain) {
  start(false);
  openFlyout();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 79.9 and 4000.1 lie just outside the accepted range. 560.4 lies inside it but is too close to
  // 560 to count as a change.
  for (double h : {nan, std::numeric_limits<double>::infinity(), 79.9, 4000.1, 560.4}) {
    shell->reportFlyoutHeight(h);
    spin();
    EXPECT_EQ(shell->flyoutHeight(), 560) << h;
    EXPECT_EQ(window->height(), 560) << h;
  }
  shell->reportFlyoutHeight(700);
  EXPECT_EQ(window->height(), 560) << "placed on the next turn";
  spin();
  // The bottom edge stays 12 above the work area's end and the flyout grows upwards: y = 1040 - 12
  // - 700 = 328.
  EXPECT_EQ(window->geometry(), QRect(1548, 1040 - 12 - 700, 360, 700));
  // A height beyond the work area stops at it.
  shell->reportFlyoutHeight(3000);
  spin();
  EXPECT_EQ(window->geometry(), QRect(1548, 12, 360, 1040 - 24));
  // Reported while closed: kept for the next opening.
  shell->closeFlyout();
  // With no flyout open the height is only remembered; the window must not appear because of it.
  shell->reportFlyoutHeight(600);
  spin();
  EXPECT_FALSE(window->isVisible());
  clock.advance(HostWindowShell::kClickGraceMs);
  openFlyout();
  EXPECT_EQ(window->height(), 600);
}

TEST_F(ShellTest, OpenMainRunsItsActionWithTheContextOnlyWhileThereIsOne) {
  start(false);
  openFlyout();
  QPointer<QWidget> got;
  bool shownWhenRun = false;
  run(shell->openMain([&](QPointer<QWidget> where) {
    got = where;
    // Records the moment of the call: the action must find the main window already shown and the
    // flyout gone.
    shownWhenRun = window->isVisible() && !shell->flyoutOpen();
  }));
  EXPECT_EQ(got.data(), context);
  EXPECT_TRUE(shownWhenRun);

  // Qt takes a deleted child off its parent, so the window will not delete it again, and the
  // QPointer given to the shell turns null.
  delete context;
  context = nullptr;
  bool ran = false;
  run(shell->openMain([&](QPointer<QWidget>) { ran = true; }));
  EXPECT_FALSE(ran) << "no context: no action";
}

TEST_F(ShellTest, TheCloseRequestFollowsTheCloseAction) {
  struct Case {
    CloseAction action;
    bool tray;
    const char* effect;  // "exit", "hide" or "ask"
  };
  // Without a tray all three actions end in an exit, as a hidden window would have no icon to
  // bring it back.
  const std::vector<Case> cases = {
      {CloseAction::exit, true, "exit"}, {CloseAction::exit, false, "exit"}, {CloseAction::tray, true, "hide"},
      {CloseAction::tray, false, "exit"}, {CloseAction::ask, true, "ask"},   {CloseAction::ask, false, "exit"},
  };
  for (const Case& k : cases) {
    const std::string what = closeActionName(k.action).toStdString() + (k.tray ? " with a tray" : " without a tray");
    // Must be set before start(), because the tray is created and first used during init().
    script->fail = !k.tray;
    c->setCloseAction(k.action);
    start(true);
    QSignalSpy prompts(shell.get(), &HostWindowShell::closePromptChanged);
    // The window system's close request, twice (two presses of the close button); after an
    // exit the second one is no longer held back.
    EXPECT_FALSE(window->close()) << what;
    window->close();
    spin();
    const std::string effect = k.effect;
    EXPECT_EQ(desktop.destroyed, effect == "exit" ? 1 : 0) << what;
    // Only "ask" leaves the window up: "hide" puts it away, and after an exit the second close
    // goes through.
    EXPECT_EQ(window->isVisible(), effect == "ask") << what;
    EXPECT_EQ(shell->closePrompt(), effect == "ask" ? 2 : 0) << what;
    EXPECT_EQ(prompts.count(), effect == "ask" ? 2 : 0) << what;
    if (effect == "exit") {
      EXPECT_TRUE(shell->exiting()) << what;
      // Still one, although the window was asked to close twice.
      EXPECT_EQ(fontRestores, 1) << what;
      EXPECT_EQ(script->count("remove"), 1) << what;
    }
    shell.reset();
    desktop = ScriptedDesktop();
    script = std::make_shared<TrayScript>();
    // The counter belongs to the fixture, not the shell, so it would otherwise carry over into the
    // next row.
    fontRestores = 0;
    window->hide();
  }
}

TEST_F(ShellTest, TheExitRunsOnceAndThenNothingAnswers) {
  start(false);
  run(shell->exitApp());
  // run() waits for its task, so the second call must also complete and not hang on an exit
  // already done.
  run(shell->exitApp());
  EXPECT_EQ(desktop.destroyed, 1);
  EXPECT_EQ(fontRestores, 1);
  EXPECT_EQ(script->count("remove"), 1);
  EXPECT_FALSE(shell->trayReady());
  // Presses and close requests after it change nothing; the close is no longer held back.
  press();
  EXPECT_FALSE(shell->flyoutOpen());
  shell->onWindowClose();
  shell->minimizeToTray();
  spin();
  EXPECT_EQ(desktop.destroyed, 1);
  EXPECT_EQ(shell->closePrompt(), 0);
  window->show();
  // close() returns true only when the event is accepted, which shows that the shell no longer
  // blocks it.
  EXPECT_TRUE(window->close()) << "the window closes for real now";
}

TEST_F(ShellTest, ToTrayHidesWithATrayAndTheExitHookGoesWithTheShell) {
  start(true);
  shell->minimizeToTray();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->isMinimized());
  shell->showWindow();
  EXPECT_TRUE(window->isVisible());
  shell->hideToTray();
  EXPECT_FALSE(window->isVisible());
  // Disposed: presses and close requests reach nothing, the close is not held back.
  shell->dispose();
  press();
  EXPECT_FALSE(shell->flyoutOpen());
  // The window was hidden to the tray above, so it is shown again to give the close request
  // something to close.
  window->show();
  EXPECT_TRUE(window->close());
}

TEST_F(ShellTest, TheTitleBarsToTrayAndCloseButtonsGoThroughTheShell) {
  start(true);
  auto* bar = new QelTitleBar(*c, shell.get(), window.get());
  bar->setGeometry(0, 0, window->width(), QelTitleBar::kHeight);
  bar->show();
  spin();
  HoverIconButton* tray = bar->trayButton();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->objectName(), "titlebar-tray");
  EXPECT_EQ(tray->toolTip(), "Minimize to tray");
  {
    testing_support::English off;
    S::english = false;
    // A bar without a parent, built after the language change and gone at the end of the block, so
    // the clicks below concern only the first bar.
    QelTitleBar vietnamese(*c, shell.get());
    EXPECT_EQ(vietnamese.trayButton()->toolTip(), QString::fromUtf8("Thu nhỏ xuống khay"));
  }
  // The close button asks the window to close: with "ask" and a tray, the close prompt.
  QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
  QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
  EXPECT_EQ(shell->closePrompt(), 2) << "one prompt per press";
  EXPECT_TRUE(window->isVisible());
  QTest::mouseClick(tray, Qt::LeftButton);
  EXPECT_FALSE(window->isVisible()) << "to the tray";
  // With "ask" and a tray, neither button may end the program.
  EXPECT_EQ(desktop.destroyed, 0);
}

TEST_F(ShellTest, TheFlyoutInTheWindowTakesTheKeyboardAndEscapePutsItAway) {
  auto* fill = new QVBoxLayout(window.get());
  fill->setContentsMargins(0, 0, 0, 0);
  auto* app = new QWidget;
  auto* layer = new TrayFlyoutLayer(app, *c);
  fill->addWidget(layer);
  start(false);
  // Possible only now, as the layer is built before the shell exists.
  layer->setShell(shell.get());
  openFlyout();
  // Focus may sit on the flyout itself or on a widget inside it, and it may arrive some turns
  // after the opening.
  ASSERT_TRUE(runUntil([&] {
    QWidget* focus = QApplication::focusWidget();
    return layer->flyout() && focus && (focus == layer->flyout() || layer->flyout()->isAncestorOf(focus));
  }));
  EXPECT_FALSE(app->isVisible()) << "the app is not shown under the flyout";
  // Sent to the native window handle, not to a widget, so Qt delivers it to whatever holds the
  // focus, as with a real key.
  QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
  spin();
  EXPECT_FALSE(shell->flyoutOpen());
  EXPECT_FALSE(window->isVisible());
  // The flyout widget goes only after further event loop turns, so the layer is checked after
  // this.
  settle();
  EXPECT_EQ(layer->flyout(), nullptr);
  // TearDown destroys the shell before the window that owns the layer, so the layer must let go of
  // its pointer first.
  layer->setShell(nullptr);
}

}  // namespace
}  // namespace app::ui
