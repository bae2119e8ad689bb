// A process killed during a cast leaves standard smoothing and its marker; the main program's
// next start puts ClearType back. Real processes over GLib's keyfile settings in the test's own
// config folder.
#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/services/settings/font_smoothing_guard.h"
#include "app/services/system/line_process.h"
#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using app::FontSmoothingGuard;
using testing_support::runUntil;

// The test and the processes it starts meet only in files under the test's home folder: the
// keyfile with the setting and the preferences with the marker.
class ProgramFontSmoothingTest : public testing_support::ProgramFixture {
 protected:
  ProgramFontSmoothingTest() { testing_support::qtApp(); }

  fs::path keyfile() const { return env.home() / ".config" / "glib-2.0" / "settings" / "keyfile"; }
  void writeKeyfile(const std::string& value) const {
    fs::create_directories(keyfile().parent_path());
    std::ofstream(keyfile()) << "[org/gnome/desktop/interface]\nfont-antialiasing='" << value << "'\n";
  }
  // Reads the raw file and leaves GLib out of the test process, so it sees what another process
  // wrote last.
  bool antialiasing(const std::string& value) const {
    return testing_support::ReadAll(keyfile()).find("font-antialiasing='" + value + "'") != std::string::npos;
  }
  // Opened anew at each call, because other processes change the file between calls.
  std::optional<qint64> marker() const {
    return app::Preferences(env.home() / ".local" / "share" / "QEL" / "preferences.json")
        .getInt(FontSmoothingGuard::kMarkerKey);
  }

  // Set for the whole test, so that the processes started in it inherit it.
  testing_support::EnvGuard backend{"GSETTINGS_BACKEND", "keyfile"};
};

TEST_F(ProgramFontSmoothingTest, AfterAKillDuringACastTheNextStartPutsClearTypeBack) {
  // The cast must start from ClearType, or the guard would have nothing to switch.
  writeKeyfile("rgba");

  QString error;
  auto caster = app::LineProcess::start({QStringLiteral(QEL_FONT_CAST_HELPER), {}, {}, false}, &error);
  ASSERT_TRUE(caster) << error.toStdString();
  // The outer optional says whether the wait has ended, the inner one whether it brought a line.
  std::optional<std::optional<QString>> line;
  // The process and the result go in as parameters, not captures: the lambda is gone after this
  // statement while its coroutine may still be suspended, but parameters live in the coroutine's
  // own frame.
  app::spawn([](app::LineProcess& p, std::optional<std::optional<QString>>* out) -> QCoro::Task<> {
    *out = co_await p.nextLine(60'000);
  }(*caster, &line));
  ASSERT_TRUE(runUntil([&] { return line.has_value(); }, 60'000));
  ASSERT_EQ(*line, QStringLiteral("casting")) << caster->errorOutput().toStdString();
  EXPECT_TRUE(antialiasing("grayscale")) << testing_support::ReadAll(keyfile());
  EXPECT_EQ(marker(), app::Win32FontSmoothingApi::kClearType);

  // A kill gives the helper no chance to restore, so the setting and the marker must both still be
  // there below.
  caster->kill();
  std::optional<std::optional<int>> code;
  app::spawn([](app::LineProcess& p, std::optional<std::optional<int>>* out) -> QCoro::Task<> {
    *out = co_await p.exitCode(60'000);
  }(*caster, &code));
  ASSERT_TRUE(runUntil([&] { return code.has_value(); }, 60'000));
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_TRUE(antialiasing("grayscale"));
  EXPECT_EQ(marker(), app::Win32FontSmoothingApi::kClearType);

  const pid_t pid = testing_support::Spawn(program, {}, work);
  // The setting and the marker are stored in different files, so the wait is for both and not just
  // for the first to change.
  EXPECT_TRUE(testing_support::WaitFor([&] { return antialiasing("rgba") && !marker(); }, 60'000))
      << testing_support::ReadAll(keyfile()) << Log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Exit code 0 shows that the program ended in order on SIGTERM and was not cut off by it.
  EXPECT_EQ(testing_support::WaitExit(pid, 30'000), 0) << Log();
}

}  // namespace
