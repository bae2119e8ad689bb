// The start-up splash in the real program under an X server: a normal start plays it over the
// window (black above and below a figure of dots in the middle) and a click on it leaves the
// application (its title bar drawn at the top); a start with --minimized never shows it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/support/temp_env.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// What a screenshot of the window shows.
enum class Seen { nothing, intro, app };

class IntroProgramTest : public ProgramFixture {
 protected:
  // QEL ends first, then the window manager; the server goes with the fixture.
  ~IntroProgramTest() override {
    EndAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string(), 10000, "QEL");
    if (qel > 0) WaitExit(qel, 10000);
    if (manager > 0) {
      ::kill(manager, SIGTERM);
      WaitExit(manager, 10000);
    }
  }

  // Runs an X tool against the test's server; its exit code (none when it hung) and its output.
  std::pair<std::optional<int>, std::string> X(const std::vector<std::string>& args) {
    return RunX(display, args);
  }

  // windowManager: the program starts once a window manager (openbox) runs on the server. The
  // server picks a free display itself (two tests never share one).
  void Start(const std::vector<std::string>& arguments, bool windowManager = false) {
    for (const char* tool : {"Xvfb", "xdotool", "import", "convert"})
      ASSERT_TRUE(FindTool(tool)) << tool << " is missing: run scripts/deps.sh";
    if (windowManager) {
      ASSERT_TRUE(FindTool("openbox")) << "openbox is missing: run scripts/deps.sh";
    }
    ASSERT_TRUE(xvfb.Start("1600x1000x24")) << xvfb.Error();
    display = xvfb.Display();
    if (windowManager) {
      // The manager answers for the desktop once it runs.
      manager = Spawn("/bin/sh", {"-c", "exec env DISPLAY=\"$0\" openbox --sm-disable >openbox.out 2>&1", display},
                      work);
      ASSERT_TRUE(WaitFor([&] { return X({"xdotool", "get_desktop"}).first == 0; }, 30000))
          << ReadAll(work / "openbox.out");
    }
    qel = StartOnDisplay(display, arguments);
  }

  // The main window under its title and class, mapped or not. Qt's group leader, an unmapped
  // 1x1 window, has the title too (and may have it first) but no class.
  void FindWindow(bool onlyVisible) {
    std::string found;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::vector<std::string> search = {"xdotool", "search", "--all"};
          if (onlyVisible) search.push_back("--onlyvisible");
          search.insert(search.end(), {"--class", "--name", "^QEL$"});
          auto [rc, out] = X(search);
          found = out;
          window = out.substr(0, out.find('\n'));
          return rc == 0 && !window.empty();
        },
        30000))
        << found << Log();
  }

  // Pixels brighter than the background in a "WxH+X+Y" part of the last screenshot.
  int Bright(const std::string& part) {
    auto [rc, out] = X({"convert", "shot.png", "-crop", part, "+repage", "-colorspace", "Gray", "-threshold", "8%",
                        "-format", "%[fx:int(mean*w*h)]", "info:"});
    return rc == 0 ? std::atoi(out.c_str()) : -1;
  }

  // The splash leaves everything above its figure black; the application draws its title bar
  // (logo, buttons) along the top.
  Seen Look() {
    if (X({"import", "-window", window, "shot.png"}).first != 0) return Seen::nothing;
    // Kept for a person to look at when QEL_SCREENSHOT_DIR names a folder.
    if (const char* dir = std::getenv("QEL_SCREENSHOT_DIR"); dir && *dir) {
      const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::error_code ec;
      fs::copy_file(work / "shot.png", fs::path(dir) / ("intro_program_" + name + "_" + std::to_string(shots++) + ".png"),
                    fs::copy_options::overwrite_existing, ec);
    }
    auto [rc, size] = X({"identify", "-format", "%w %h", "shot.png"});
    int w = 0, h = 0;
    if (rc != 0 || std::sscanf(size.c_str(), "%d %d", &w, &h) != 2 || w < 100 || h < 100) return Seen::nothing;
    const std::string top = std::to_string(w) + "x" + std::to_string(h / 7) + "+0+0";
    // The title bar's buttons at its right end are the last the wipe reveals.
    const std::string buttons = std::to_string(w / 4) + "x" + std::to_string(h / 14) + "+" + std::to_string(w * 3 / 4) + "+0";
    const std::string middle = std::to_string(w) + "x" + std::to_string(h / 4) + "+0+" + std::to_string(h * 3 / 8);
    const int above = Bright(top), figure = Bright(middle);
    if (above > 0 && Bright(buttons) > 20) return Seen::app;
    if (above == 0 && figure > 500) return Seen::intro;
    return Seen::nothing;
  }

  EnvGuard qpa{"QT_QPA_PLATFORM", "xcb"};
  // Animations as the platform runs them.
  EnvGuard animations{"QEL_REDUCED_MOTION", nullptr};
  PrivateXvfb xvfb;
  std::string display;
  std::string window;
  pid_t manager = -1, qel = -1;
  int shots = 0;
};

TEST_F(IntroProgramTest, ANormalStartPlaysTheIntroAndAClickLeavesTheApplication) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_NO_FATAL_FAILURE(FindWindow(true));
  Seen seen = Seen::nothing;
  ASSERT_TRUE(WaitFor([&] { return (seen = Look()) != Seen::nothing; }, 30000)) << Log();
  ASSERT_EQ(seen, Seen::intro) << "the window showed the application before any intro";
  X({"xdotool", "mousemove", "--window", window, "600", "400", "click", "1"});
  EXPECT_TRUE(WaitFor([&] { return Look() == Seen::app; }, 30000)) << Log();
}

// A tablet asks to pair while the intro plays, under a window manager: the code dialog opens
// under the intro, and once the intro has gone the code typed into the window (no click
// anywhere) pairs the tablet.
TEST_F(IntroProgramTest, ACodeDialogOpenedDuringTheIntroTakesTheCodeTypedAfterIt) {
  const char* bin = std::getenv("QEL_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
  ASSERT_NO_FATAL_FAILURE(Start({}, true));
  std::optional<int> port;
  ASSERT_TRUE(WaitFor([&] { return (port = ListeningPort()).has_value(); }, 30000)) << Log();
  const pid_t dev = Spawn("/bin/sh",
                          {"-c", "exec \"$0\" \"$@\" >device.out 2>device.err",
                           (fs::path(bin) / "qel-device-emulator").string(), "--port", std::to_string(*port), "--code",
                           "123456", "--name", "Tab under X", "--wait-ms", "500"},
                          work);
  ASSERT_NO_FATAL_FAILURE(FindWindow(true));
  ASSERT_TRUE(WaitFor([&] { return Log().find("cho nguoi dung go ma hien tren tablet") != std::string::npos; },
                      30000))
      << Log() << ReadAll(work / "device.err");
  // The intro still plays over the dialog, then leaves the window.
  Seen seen = Seen::nothing;
  ASSERT_TRUE(WaitFor([&] { return (seen = Look()) != Seen::nothing; }, 30000)) << Log();
  ASSERT_EQ(seen, Seen::intro) << "the intro was over before the tablet asked";
  ASSERT_TRUE(WaitFor([&] { return Look() == Seen::app; }, 30000)) << Log();

  // The window gets the keyboard through the manager, and the code is typed once.
  X({"xdotool", "windowactivate", "--sync", window});
  X({"xdotool", "type", "--delay", "40", "123456"});
  X({"xdotool", "key", "Return"});
  EXPECT_TRUE(WaitFor([&] { return ReadAll(work / "device.out").find("\"authenticated\"") != std::string::npos; },
                      15000))
      << ReadAll(work / "device.out") << Log();
  EXPECT_EQ(WaitExit(dev, 30000), 0) << ReadAll(work / "device.out");
}

TEST_F(IntroProgramTest, AMinimizedStartNeverShowsTheIntro) {
  ASSERT_NO_FATAL_FAILURE(Start({"--minimized"}));
  ASSERT_NO_FATAL_FAILURE(FindWindow(false));
  X({"xdotool", "windowmap", "--sync", window});
  Seen seen = Seen::nothing;
  ASSERT_TRUE(WaitFor(
      [&] {
        seen = Look();
        EXPECT_NE(seen, Seen::intro);
        return seen == Seen::app;
      },
      30000))
      << Log();
}

}  // namespace
