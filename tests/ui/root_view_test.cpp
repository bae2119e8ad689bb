// The start of the application layer: the UI settings, the launch flags and the ready step, the
// window options, and the root rebuilding on a settings change with the same controller.
#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/common/ui_language.h"
#include "app/services/settings/ui_settings.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/root/qel_windows_app.h"
#include "app/ui/shell/root/start_steps.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/controller/device_links_fixture.h"

#include <QPointer>
#include <QScreen>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {
namespace {

using testing_support::runUntil;
using testing_support::spin;

// Puts the interface's global state back after each test.
class GlobalState : public ::testing::Test {
 protected:
  // Tests read QelColors::light straight after a settings call, so the hook has to be in place
  // before a UiSettings loads or changes anything. It is the link by which a settings change
  // reaches the palette.
  GlobalState() {
    testing_support::qtApp();
    UiSettings::setPaletteHook([](bool light) { QelColors::use(light); });
  }
  // The palette and the language flag are statics shared by the whole process. A test that ends in
  // light or English would otherwise hand that state to the next one, which counts on starting
  // dark and Vietnamese.
  ~GlobalState() override {
    UiSettings::setPaletteHook(nullptr);
    QelColors::use(false);
    S::english = false;
  }
  testing_support::TempEnv env;
};

// ---- UI settings ----

using UiSettingsTest = GlobalState;

// A load has to give one notification even when nothing is stored, and the settings object, the
// palette and the language flag must agree afterwards.
TEST_F(UiSettingsTest, LoadsDefaultsAndStoredValues) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    bool light;
    const char* language;
  };
  const std::vector<Case> cases = {
      {"nothing stored: Vietnamese, dark", nullptr, false, "vi"},
      {"both stored", R"({"ui_light": true, "ui_language": "en"})", true, "en"},
      {"values of the wrong type read as absent", R"({"ui_light": "yes", "ui_language": 3})", false, "vi"},
      {"any language text is kept", R"({"ui_language": "EN"})", false, "EN"},
  };
  for (const Case& c : cases) {
    // c refers into the vector, so the pointer difference is the row's index and the names run
    // from prefs-0.json to prefs-3.json. A file per row keeps one row's values out of the next.
    const auto file = env.dir() / (std::string("prefs-") + std::to_string(&c - cases.data()) + ".json");
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before Preferences is given the path.
    if (c.file) std::ofstream(file) << c.file;
    Preferences store(file);
    UiSettings settings(store);
    // No events are processed between load() and the count, so the signal has to be emitted inside
    // load() itself.
    QSignalSpy spy(&settings, &UiSettings::changed);
    settings.load();
    EXPECT_EQ(spy.count(), 1) << c.what;
    EXPECT_EQ(settings.light(), c.light) << c.what;
    EXPECT_EQ(settings.language(), QString::fromLatin1(c.language)) << c.what;
    EXPECT_EQ(QelColors::light, c.light) << c.what;
    // Compared by address: each palette must be one lasting object that _p points to, not a copy
    // made per call.
    EXPECT_EQ(QelColors::_p, c.light ? &QelPalette::light() : &QelPalette::dark()) << c.what;
    // The comparison is exact. The row with "EN" keeps its text as the language but leaves the
    // flag false.
    EXPECT_EQ(S::english, settings.language() == "en") << c.what;
  }
}

TEST_F(UiSettingsTest, AnUnreadableStoreKeepsWhatIsInForceAndStillNotifies) {
  const auto file = env.dir() / "prefs.json";
  std::filesystem::create_directory(file);  // a folder where the file should be: unreadable
  Preferences store(file);
  UiSettings settings(store);
  // Light and "en" differ from the defaults, so a load that fell back to dark and Vietnamese would
  // show. Both setters run before the spy exists, which leaves load() as the only source of the
  // one signal counted.
  settings.setLight(true);
  settings.setLanguage(QStringLiteral("en"));
  QSignalSpy spy(&settings, &UiSettings::changed);
  settings.load();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_TRUE(settings.light());
  EXPECT_TRUE(S::english);
  EXPECT_TRUE(QelColors::light);
}

TEST_F(UiSettingsTest, SettersStoreApplyBeforeListenersAndSurviveARestart) {
  const auto file = env.dir() / "prefs.json";
  {
    Preferences store(file);
    UiSettings settings(store);
    // Starts false, so it turns true only if the listener ran and found the palette already
    // switched.
    bool lightSeenByListener = false;
    QObject::connect(&settings, &UiSettings::changed, [&] { lightSeenByListener = QelColors::light; });
    settings.setLight(true);
    EXPECT_TRUE(lightSeenByListener) << "the palette is in force before the listeners run";
    EXPECT_EQ(store.getBool("ui_light"), true);

    settings.setLanguage(QStringLiteral("EN"));
    EXPECT_FALSE(S::english) << "only \"en\" is English";
    EXPECT_EQ(store.getString("ui_language"), "EN") << "stored unchanged";
    settings.setLanguage(QStringLiteral("en"));
    EXPECT_TRUE(S::english);
  }
  // The first store and its settings ended with the block above, so these new objects have to get
  // light and "en" from the file.
  Preferences reopened(file);
  UiSettings again(reopened);
  again.load();
  EXPECT_TRUE(again.light());
  EXPECT_TRUE(again.isEnglish());
}

// ---- launch flags, ready step, window options ----

TEST(LaunchTest, ReadyStepByMinimisedFlagAndCloseAction) {
  struct Case {
    std::vector<std::string> args;
    CloseAction action;
    ReadyOutcome outcome;
  };
  // The flag must match a whole argument, in this exact case, at any position: "--side",
  // "--minimized" counts, "--minimized=1" does not. Hidden needs both the flag and the tray
  // action; the flag with ask or exit gives minimised, and without the flag the window is shown
  // whatever the action.
  const std::vector<Case> cases = {
      {{}, CloseAction::ask, ReadyOutcome::shown},
      {{}, CloseAction::tray, ReadyOutcome::shown},
      {{"--minimized"}, CloseAction::ask, ReadyOutcome::minimised},
      {{"--side", "--minimized"}, CloseAction::exit, ReadyOutcome::minimised},
      {{"--minimized"}, CloseAction::tray, ReadyOutcome::hidden},
      {{"--minimized=1"}, CloseAction::tray, ReadyOutcome::shown},
      {{"x--minimized"}, CloseAction::ask, ReadyOutcome::shown},
      {{"--MINIMIZED"}, CloseAction::tray, ReadyOutcome::shown},
  };
  // This test has no fixture, and a QWidget can't be created before the application object exists.
  testing_support::qtApp();
  for (const Case& c : cases) {
    LaunchFlags flags;
    flags.minimised = LaunchFlags::minimisedIn(c.args);
    flags.closeAction = c.action;
    const std::string what = (c.args.empty() ? std::string("none") : c.args.back()) + "/" +
                              closeActionName(c.action).toStdString();
    EXPECT_EQ(readyOutcome(flags), c.outcome) << what;
    EXPECT_EQ(flags.startHidden(), c.outcome == ReadyOutcome::hidden) << what;

    // A new window for each row, so no visible or minimised state is carried over from the row
    // before.
    QWidget window;
    WindowOptions::applyTo(&window, flags.minimised);
    runReadyStep(&window, flags);
    // The window system may apply a show or minimise later, so the state is polled. A hidden
    // window has no event to wait for, so that case passes at once and is checked below.
    ASSERT_TRUE(runUntil([&] {
      switch (c.outcome) {
        case ReadyOutcome::shown: return window.isVisible() && !window.isMinimized();
        case ReadyOutcome::minimised: return window.isMinimized();
        case ReadyOutcome::hidden: return true;
      }
      return false;
    })) << what;
    if (c.outcome == ReadyOutcome::hidden) {
      // Gives a show that was only queued the chance to happen before the window is judged hidden.
      spin();
      EXPECT_FALSE(window.isVisible()) << what;
    }
  }
}

TEST_F(GlobalState, WindowOptionsAreApplied) {
  QWidget window;
  window.resize(1280, 720);
  // This minimum is wider than the 1200 expected below. Qt bounds a resize by the minimum size, so
  // the width can reach 1200 only if the minimum is lowered to 880 as well.
  window.setMinimumSize(1280, 720);
  WindowOptions::applyTo(&window, false);
  EXPECT_EQ(window.size(), QSize(1200, 820));
  EXPECT_EQ(window.minimumSize(), QSize(880, 720));
  EXPECT_EQ(window.windowTitle(), "QEL");
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(Qt::black));
  const QRect screen = window.screen()->availableGeometry();
  // QRect::center() works in whole pixels, so exact centring can still come out one pixel off.
  EXPECT_LE(std::abs(window.geometry().center().x() - screen.center().x()), 1) << "centred";

  // In the dark palette the base is black too, which would hide the difference between the two
  // cases. In the light one it is 0xFFE4E4E4.
  QelColors::use(true);
  WindowOptions::applyTo(&window, true);
  EXPECT_EQ(window.palette().color(QPalette::Window), QelColors::bgBase()) << "minimised: the palette's base";
}

TEST(ErrorHookTest, LineCarriesTheTagTheTextAndAStack) {
  const QString line = errorLine(QStringLiteral("boom"));
  EXPECT_TRUE(line.startsWith(QStringLiteral("[app-error] boom\n")));
  // Only the presence of something after the first line is checked, since a stack's text differs
  // between builds and machines.
  EXPECT_GT(line.size(), QStringLiteral("[app-error] boom\n").size());
}

TEST_F(GlobalState, ErrorHooksWriteCriticalMessagesAndPassThemOn) {
  QStringList seen;
  // A Qt message handler is a plain function pointer, so this lambda can't capture anything. It
  // reports through an environment variable instead.
  const QtMessageHandler earlier = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
    if (m == QStringLiteral("second")) qputenv("QEL_TEST_EARLIER_HOOK", "1");
  });
  // Installed second, so it sits in front of the handler above and has to call it. The warning
  // must not reach seen; the critical message must reach both.
  installErrorHooks([&](const QString& l) { seen << l; });
  qWarning("first");
  qCritical("second");
  removeErrorHooks();
  qInstallMessageHandler(earlier);
  ASSERT_EQ(seen.size(), 1);
  EXPECT_TRUE(seen[0].startsWith(QStringLiteral("[app-error] second\n")));
  EXPECT_EQ(qgetenv("QEL_TEST_EARLIER_HOOK"), "1") << "the earlier hook still runs";
  qunsetenv("QEL_TEST_EARLIER_HOOK");
}

// The gate is held by reference and must outlive the suspended task. Waiting on it first puts the
// failure inside finish(), after spawn() has returned.
QCoro::Task<void> failOnceOpen(SharedWait& gate) {
  co_await gate;
  throw std::runtime_error("task broke");
}

TEST_F(GlobalState, ErrorHooksWriteFailuresOfBackgroundTasksAndPassThemOn) {
  QStringList seen;
  QStringList earlier;
  const UncaughtErrorHook before = setUncaughtErrorHook([&](const QString& e) {
    earlier << e;
    return true;
  });
  installErrorHooks([&](const QString& l) { seen << l; });
  SharedWait gate;
  spawn(failOnceOpen(gate));
  spawn(failOnceOpen(gate), [](const QString&) {});  // handled by its own sink: not written
  // Releases both tasks. The hooks are removed right after with no event loop run, so the failures
  // have to be reported before finish() returns.
  gate.finish();
  removeErrorHooks();
  // The hook installed before is back.
  SharedWait later;
  spawn(failOnceOpen(later));
  later.finish();
  setUncaughtErrorHook(before);
  ASSERT_EQ(seen.size(), 1);
  EXPECT_TRUE(seen[0].startsWith(QStringLiteral("[app-error] task broke\n")));
  // One entry comes from the first task, passed on by the error hook, and one from the task run
  // after removal. The task with its own sink adds none.
  EXPECT_EQ(earlier, (QStringList{"task broke", "task broke"})) << "the earlier hook still runs";
}

// ---- root view ----

TEST_F(GlobalState, ASettingsChangeRebuildsTheScreenInTheOtherPaletteWithTheSameController) {
  // Declared first so that it is destroyed last: deps holds plain pointers into it, and the
  // controller works through them.
  links_test::ControllerFixture fx;
  Preferences store(env.dir() / "ui.json");
  UiSettings settings(store);
  settings.load();

  // The root owns the controller; the fixture's stays with the fixture.
  app::ControllerDeps deps;
  deps.messenger = &fx.messenger;
  deps.clock = &fx.clock;
  deps.prefs = fx.prefs.get();
  deps.secrets = &fx.secrets;
  deps.identity = fx.identity.get();
  deps.trust = fx.trust.get();
  deps.blocked = fx.blocked.get();
  deps.gpuPref = fx.gpuPref.get();
  deps.interfaces = &fx.interfaces;
  testing_support::useLoopbackPorts(deps, fx.interfaces);
  auto owned = std::make_unique<DashboardController>(deps, CloseAction::ask);
  // Taken before the move, which leaves owned empty. It is used later to check identity and to
  // dispose.
  DashboardController* controller = owned.get();

  auto root = std::make_unique<ui::QelWindowsApp>(std::move(owned), settings);
  root->resize(1200, 820);
  root->show();
  spin();
  const auto probe = [&] { return root->grab().toImage().pixelColor(4, 400); };  // the margin left of the panel
  // A QPointer becomes null when its object is destroyed, which is how the test learns that the
  // old shell is gone.
  QPointer<ui::HostShell> firstShell = root->home()->shell();
  EXPECT_EQ(probe(), QColor::fromRgba(QelPalette::dark().bgBase));
  firstShell->setMode(ui::QelMode::audio);

  settings.setLight(true);
  // Lets the rebuild, and any deletion left to the event loop, finish before the old shell is
  // checked.
  spin();
  EXPECT_EQ(&root->home()->controller(), controller);
  EXPECT_TRUE(firstShell.isNull()) << "the screen is built anew";
  ASSERT_NE(root->home()->shell(), nullptr);
  EXPECT_EQ(probe(), QColor::fromRgba(QelPalette::light().bgBase));
  EXPECT_EQ(root->home()->shell()->mode(), ui::QelMode::audio) << "the mode stays";
  EXPECT_TRUE(root->home()->shell()->findChild<QWidget*>(QStringLiteral("panel-audio")));

  // Disposal finishes through the event loop, so it is started and awaited while the root still
  // owns a live controller. Only then is the root destroyed, with a last spin while the fixture
  // still exists.
  controller->dispose();
  ASSERT_TRUE(runUntil([&] { return controller->disposeFinished(); }));
  root.reset();
  spin();
}

}  // namespace
}  // namespace app
