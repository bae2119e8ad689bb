// The start-up entry: an autostart desktop entry in the user's config folder whose Exec= is the
// quoted launcher and "--minimized"; and the controller's switch and start-time repair of it.
#include "app/services/settings/startup_registry.h"
#include "platform/base/known_folders.h"
#include "platform/desktop/autostart.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using app::StartupRegistry;
namespace fs = std::filesystem;

// Tests the start-up entry at two levels: the static StartupRegistry calls that build, parse,
// write and remove it, and the controller's setting that drives them. Both levels meet in this one
// file: the controller tests plant an entry here, or read back what the controller left through
// registeredCommand. The path is worked out anew on every call, so a test needs its temporary
// environment in place before the first one.
fs::path entryFile() { return *platform::AutostartFolder() / StartupRegistry::kEntryFile; }

// The entry runs the launcher that the build puts beside the programs.
QString runningProgram() {
  const fs::path launcher = platform::ProgramPath()->parent_path() / "qel-launch";
  EXPECT_TRUE(fs::is_regular_file(launcher)) << launcher;
  return QString::fromStdString(launcher.string());
}

// The exec text goes in as it is, with no quoting or escaping, so a test can plant broken values
// such as an empty quoted path. The temporary stream is closed at the end of its statement, before
// anything reads the file.
void writeEntry(const std::string& exec) {
  fs::create_directories(entryFile().parent_path());
  std::ofstream(entryFile()) << "[Desktop Entry]\nType=Application\nName=QEL Host\nExec=" << exec << "\n";
}

TEST(StartupRegistry, ExeOfTakesTheQuotedPathOrTheFirstWord) {
  struct Case {
    const char* command;
    std::optional<QString> exe;
  };
  // A quoted path runs to its closing quote, so spaces inside it survive; an unquoted one ends at
  // the first space. An unclosed quote, an empty pair of quotes and blank text give nullopt, not
  // an empty path.
  const Case cases[] = {
      {"\"/opt/QEL Host/QEL\" --minimized", QStringLiteral("/opt/QEL Host/QEL")},
      {"  \"/opt/QEL\"  ", QStringLiteral("/opt/QEL")},
      {"/usr/bin/qel --minimized", QStringLiteral("/usr/bin/qel")},
      {"/usr/bin/qel", QStringLiteral("/usr/bin/qel")},
      {"\"/opt/QEL Host/QEL --minimized", std::nullopt},
      {"\"\" --minimized", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(StartupRegistry::exeOf(QString::fromUtf8(c.command)), c.exe);
  }
  EXPECT_EQ(StartupRegistry::commandFor(QStringLiteral("/opt/QEL Host/QEL")), "\"/opt/QEL Host/QEL\" --minimized");
}

TEST(StartupRegistry, RegisterWritesTheAutostartEntryAndUnregisterRemovesIt) {
  testing_support::TempEnv env;
  EXPECT_EQ(StartupRegistry::registeredCommand(), std::nullopt);
  EXPECT_TRUE(StartupRegistry::unregister()) << "no entry counts as removed";

  ASSERT_TRUE(StartupRegistry::registerEntry());
  EXPECT_EQ(entryFile(), env.home() / ".config" / "autostart" / "qel-host.desktop");
  const QString command = StartupRegistry::commandFor(runningProgram());
  EXPECT_EQ(StartupRegistry::registeredCommand(), command);
  const std::string text = testing_support::ReadAll(entryFile());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=QEL Host\n"), std::string::npos) << text;
  // The Exec= text is compared raw with the command, so this counts on a launcher path that reads
  // the same with and without the desktop's escaping.
  EXPECT_NE(text.find("\nExec=" + command.toStdString() + "\n"), std::string::npos) << text;
  EXPECT_EQ(StartupRegistry::exeOf(command), runningProgram());

  // Written again over itself.
  ASSERT_TRUE(StartupRegistry::registerEntry());
  EXPECT_EQ(StartupRegistry::registeredCommand(), command);

  EXPECT_TRUE(StartupRegistry::unregister());
  EXPECT_FALSE(fs::exists(entryFile()));
  EXPECT_EQ(StartupRegistry::registeredCommand(), std::nullopt);
  EXPECT_TRUE(StartupRegistry::unregister());
}

TEST(StartupRegistry, RegisteredCommandReadsTheEntryAsTheDesktopDoes) {
  testing_support::TempEnv env;
  struct Case {
    const char* file;
    std::optional<QString> command;
  };
  // The third case is undone in two layers. The file holds two backslashes before each inner
  // quote; the string escape makes them one, then the Exec quoting turns backslash and quote into
  // a plain quote, and 100%% becomes 100%. The outer quotes stay, since the answer is a whole
  // command that exeOf can still split.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=\"/opt/QEL Host/QEL\" --minimized\n", QStringLiteral("\"/opt/QEL Host/QEL\" --minimized")},
      {"# comment\n[Desktop Entry]\nName=QEL Host\nExec = /usr/bin/qel --minimized\n", QStringLiteral("/usr/bin/qel --minimized")},
      // The desktop's quoting inside the quotes, doubled percent signs, escaped backslashes.
      {"[Desktop Entry]\nExec=\"/opt/a \\\\\"b\\\\\" 100%%/QEL\" --minimized\n",
       QStringLiteral("\"/opt/a \"b\" 100%/QEL\" --minimized")},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
      {"[Desktop Entry]\nName=QEL Host\n", std::nullopt},
      // An Exec= of another group is not the entry's.
      {"[Desktop Entry]\nName=QEL Host\n[Desktop Action x]\nExec=/bin/other\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::create_directories(entryFile().parent_path());
    std::ofstream(entryFile()) << c.file;
    EXPECT_EQ(StartupRegistry::registeredCommand(), c.command);
  }
  // A link in the entry's place is not read.
  fs::remove(entryFile());
  // The link's target is a well-formed entry with a command, so nullopt here comes from the link
  // itself and not from bad content.
  std::ofstream(env.dir() / "elsewhere.desktop") << "[Desktop Entry]\nExec=/bin/sh\n";
  fs::create_symlink(env.dir() / "elsewhere.desktop", entryFile());
  EXPECT_EQ(StartupRegistry::registeredCommand(), std::nullopt);
}

TEST(StartupRegistry, ARegisterThatCannotWriteAnswersFalse) {
  testing_support::TempEnv env;
  fs::create_directories(env.home() / ".config");
  // A plain file in the folder's place makes the write fail for root too, which a folder without
  // write permission would not.
  std::ofstream(env.home() / ".config" / "autostart") << "a file where the folder should be";
  EXPECT_FALSE(StartupRegistry::registerEntry());
  EXPECT_EQ(StartupRegistry::registeredCommand(), std::nullopt);
}

class LaunchAtStartupTest : public core_test::CoreFixture {
 protected:
  void set(app::DashboardController& c, bool on) {
    bool done = false;
    // The values go in as parameters, which the coroutine copies into its frame. Captures would
    // live in the lambda object, which is gone at the end of this statement while the coroutine
    // may still be suspended.
    app::spawn([](app::DashboardController& c, bool on, bool* done) -> QCoro::Task<> {
      co_await c.setLaunchAtStartup(on);
      *done = true;
    }(c, on, &done));
    ASSERT_TRUE(testing_support::runUntil([&] { return done; }, 60'000));
  }
  // nullopt means the key was never saved, which the failure test tells apart from a saved false.
  std::optional<bool> saved() { return stores.back()->getBool(QStringLiteral("launchAtStartup")); }
};

TEST_F(LaunchAtStartupTest, TheSwitchWritesAndRemovesTheEntryAndSavesTheSetting) {
  auto& c = makeController();
  int changes = 0;
  QObject::connect(&c, &app::DashboardController::changed, [&] { ++changes; });
  set(c, true);
  EXPECT_TRUE(c.launchAtStartup());
  EXPECT_EQ(saved(), true);
  EXPECT_EQ(StartupRegistry::registeredCommand(), StartupRegistry::commandFor(runningProgram()));
  EXPECT_GE(changes, 1);

  set(c, false);
  EXPECT_FALSE(c.launchAtStartup());
  EXPECT_EQ(saved(), false);
  EXPECT_FALSE(fs::exists(entryFile()));
}

TEST_F(LaunchAtStartupTest, AnEntryThatCannotBeWrittenIsLoggedAndTheSettingStays) {
  auto& c = makeController();
  fs::create_directories(env.home() / ".config");
  std::ofstream(env.home() / ".config" / "autostart") << "a file where the folder should be";
  int changes = 0;
  QObject::connect(&c, &app::DashboardController::changed, [&] { ++changes; });
  set(c, true);
  EXPECT_FALSE(c.launchAtStartup());
  EXPECT_EQ(saved(), std::nullopt);
  // The signal comes although the setting stays as it was, so a view that already flipped its
  // switch can read the old value again.
  EXPECT_GE(changes, 1);
  ASSERT_FALSE(c.logs().isEmpty());
  EXPECT_TRUE(c.logs().first().endsWith(QStringLiteral("Không ghi được mục \"Khởi động khi đăng nhập\" (") +
                                         StartupRegistry::entryPath() + QLatin1Char(')')))
      << c.logs().first().toStdString();
}

TEST_F(LaunchAtStartupTest, AtStartAStaleOrMissingEntryIsWrittenForTheRunningProgram) {
  const QString running = StartupRegistry::commandFor(runningProgram());
  struct Case {
    const char* name;
    std::optional<std::string> exec;
  };
  const Case cases[] = {
      {"program moved away", "\"/nonexistent/QEL Host/QEL\" --minimized"},
      {"no program in it", "\"\" --minimized"},
      {"no entry", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before leaves a repaired, valid entry behind; without this the "no entry" case
    // would find it and prove nothing.
    fs::remove(entryFile());
    if (c.exec) writeEntry(*c.exec);
    writePrefsFile(R"({"launchAtStartup":true})");
    openPrefs();
    auto& controller = makeController();
    controller.context().prefs->startLoads();
    EXPECT_TRUE(controller.launchAtStartup());
    // The repair runs on after startLoads returns, so the entry is polled for and not read once.
    EXPECT_TRUE(testing_support::runUntil([&] { return StartupRegistry::registeredCommand() == running; }, 60'000));
  }
}

TEST_F(LaunchAtStartupTest, AtStartAnEntryWhoseProgramExistsIsKept) {
  // A program that exists on the machine but is not the launcher: the entry is kept because its
  // program is there, not because it matches the running one.
  const std::string kept = "\"/bin/sh\" --minimized";
  writeEntry(kept);
  writePrefsFile(R"({"launchAtStartup":true})");
  openPrefs();
  auto& controller = makeController();
  controller.context().prefs->startLoads();
  // Waits for a whole repair pass. Without it an unchanged entry could just mean that the check
  // had not run yet.
  QCoro::waitFor(controller.context().prefs->repairStartupEntry());
  EXPECT_EQ(StartupRegistry::registeredCommand(), QString::fromStdString(kept));
}

// (A test of its own: the start's check of a controller with the setting on may still be on its
// way, and would mend the stale entry.)
TEST_F(LaunchAtStartupTest, WithTheSettingOffEvenAStaleEntryStays) {
  writeEntry("\"/nonexistent/QEL\" --minimized");
  writePrefsFile(R"({"launchAtStartup":false})");
  openPrefs();
  auto& off = makeController();
  off.context().prefs->startLoads();
  // Nothing signals that a repair was skipped, so the queued work is given a turn before the entry
  // is looked at.
  testing_support::spin();
  EXPECT_FALSE(off.launchAtStartup());
  EXPECT_EQ(StartupRegistry::registeredCommand(), "\"/nonexistent/QEL\" --minimized");
}

}  // namespace
