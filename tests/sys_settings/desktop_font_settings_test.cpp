// The desktop's font smoothing as the guard sees it, over GLib's keyfile settings in a private
// config folder. GLib reads its folders and schemas once per process, so each case runs in a
// process of its own.
#include "app/services/settings/font_smoothing_guard.h"
#include "platform/desktop/font_settings.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using app::Win32FontSmoothingApi;

// XDG_CONFIG_HOME must be set, since the result of getenv goes straight into a path.
std::filesystem::path keyfile() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" / "keyfile";
}

// The group is the schema's path and the value is in GVariant text form, hence the single quotes.
// The stream is a temporary, so the file is closed and complete when the statement ends.
void writeKeyfile(const std::string& value) {
  std::filesystem::create_directories(keyfile().parent_path());
  std::ofstream(keyfile()) << "[org/gnome/desktop/interface]\nfont-antialiasing='" << value << "'\n";
}

// Counts the checks that failed, naming each on the error output.
struct Checks {
  int failed = 0;
  // A failed check does not stop the run, so one run names all that is wrong.
  void operator()(bool ok, const char* what) {
    if (ok) return;
    ++failed;
    std::cerr << "failed: " << what << "\n";
  }
};

// Runs in the child process; its result, the number of failed checks, becomes the exit code. The
// keyfile is written before the first settings call so that GLib finds it when it loads.
int desktopSettings() {
  writeKeyfile("rgba");
  Win32FontSmoothingApi& api = Win32FontSmoothingApi::system();
  Checks check;
  check(api.smoothingOn(), "rgba is smoothing on");
  check(api.type() == Win32FontSmoothingApi::kClearType, "rgba is ClearType");
  check(api.setType(Win32FontSmoothingApi::kStandard), "set standard");
  check(api.type() == Win32FontSmoothingApi::kStandard, "standard read back");
  // Looks at the file itself, because a value read back through the same settings object would not
  // prove that it was stored.
  check(testing_support::ReadAll(keyfile()).find("font-antialiasing='grayscale'") != std::string::npos,
        "grayscale in the keyfile");
  check(!api.setType(7), "a type that is none of the two is refused");
  check(!platform::WriteFontAntialiasing("subpixel"), "a value outside the key's choices is refused");
  check(api.type() == Win32FontSmoothingApi::kStandard, "refused sets change nothing");
  check(platform::WriteFontAntialiasing("none"), "smoothing off");
  check(!api.smoothingOn(), "none is smoothing off");
  // Smoothing that is off reads as type 0, a value that is present; without the schema there is no
  // value at all.
  check(api.type() == 0, "none has no smoothing type");
  check(api.setType(Win32FontSmoothingApi::kClearType), "set ClearType");
  check(platform::ReadFontAntialiasing() == "rgba", "rgba read back");
  return check.failed;
}

int withoutSchema() {
  Win32FontSmoothingApi& api = Win32FontSmoothingApi::system();
  Checks check;
  check(!api.smoothingOn(), "no schema: smoothing reads as off");
  check(!api.type(), "no schema: no type");
  check(!api.setType(Win32FontSmoothingApi::kStandard), "no schema: set fails");
  check(!platform::ReadFontAntialiasing(), "no schema: nothing read");
  return check.failed;
}

// The threadsafe style starts the test program again and runs this test up to EXPECT_EXIT, so the
// child has not used GLib before and makes its own temporary environment.
TEST(DesktopFontSettings, TheTypesAreTheDesktopsAntialiasingChoices) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempEnv env;
  testing_support::EnvGuard backend("GSETTINGS_BACKEND", "keyfile");
  // Two failed checks would exit with 2 and fail the test. _Exit skips static destructors and exit
  // handlers in the child.
  EXPECT_EXIT(std::_Exit(desktopSettings()), ::testing::ExitedWithCode(0), "");
}

TEST(DesktopFontSettings, WithoutTheSchemaEveryCallFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempEnv env;
  testing_support::EnvGuard backend("GSETTINGS_BACKEND", "keyfile");
  // GLib looks for schemas in the data folders and in GSETTINGS_SCHEMA_DIR, so both ways to an
  // installed schema have to be closed.
  testing_support::EnvGuard dirs("XDG_DATA_DIRS", (env.dir() / "no-data").c_str());
  testing_support::EnvGuard schemas("GSETTINGS_SCHEMA_DIR", nullptr);
  EXPECT_EXIT(std::_Exit(withoutSchema()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
