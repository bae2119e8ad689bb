// A person pairs a tablet through the real window: QEL runs under an X server, the device emulator
// connects and asks to pair, and codes are typed into the window with xdotool, once each: a wrong
// one turns the code boxes red, the right one connects the tablet and the card in the window shows
// it (read off a screenshot). The paired tablet then asks for the screen and saves a picture of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/emulator/media/video_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/support/temp_env.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class PairingWindowTest : public ProgramFixture {
 protected:
  // QEL ends first; the server goes with the fixture.
  ~PairingWindowTest() override {
    EndAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string(), 10000, "QEL");
    if (qel > 0) WaitExit(qel, 10000);
  }

  // Runs an X tool against the test's server; its exit code (none when it hung) and its output.
  std::pair<std::optional<int>, std::string> X(const std::vector<std::string>& args) {
    return RunX(display, args);
  }

  // A screenshot of the window.
  void Shoot(const std::string& window) {
    ASSERT_EQ(X({"import", "-window", window, "shot.png"}).first, 0) << ReadAll(work / "x.out");
  }
  // Pixels of the last screenshot in the red of a wrong code.
  int RedPixels() {
    auto [rc, out] = X({"convert", "shot.png", "-fuzz", "12%", "-fill", "black", "+opaque", "#D71921", "-fill",
                        "white", "-opaque", "#D71921", "-format", "%[fx:int(mean*w*h)]", "info:"});
    return rc == 0 ? std::atoi(out.c_str()) : -1;
  }
  // The text read off part of the last screenshot: a "WxH+X+Y" crop from the corner named by
  // gravity (text reads far better off a crop than off the whole window).
  std::string Read(const std::string& part, const std::string& gravity) {
    if (X({"convert", "shot.png", "-gravity", gravity, "-crop", part, "+repage", "-colorspace", "Gray", "-negate",
           "-resize", "300%", "ocr.png"})
            .first != 0)
      return {};
    // One thread: many would spin against each other on a loaded machine.
    auto [rc, out] = X({"env", "OMP_THREAD_LIMIT=1", "tesseract", "ocr.png", "-", "--psm", "6"});
    return rc == 0 ? out : std::string();
  }

  EnvGuard qpa{"QT_QPA_PLATFORM", "xcb"};
  PrivateXvfb xvfb;
  std::string display;
  pid_t qel = -1;
};

TEST_F(PairingWindowTest, PairsATabletByTypingItsCodeAndTheTabletShowsTheScreen) {
  const char* bin = std::getenv("QEL_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
  const fs::path emulator = fs::path(bin) / "qel-device-emulator";
  for (const char* tool : {"Xvfb", "xdotool", "import", "identify", "convert", "tesseract"})
    ASSERT_TRUE(FindTool(tool)) << tool << " is missing: run scripts/deps.sh";

  // The server picks a free display itself (two tests never share one); the program runs on it.
  ASSERT_TRUE(xvfb.Start("1600x1000x24")) << xvfb.Error();
  display = xvfb.Display();
  qel = StartOnDisplay(display);
  std::optional<int> port;
  ASSERT_TRUE(WaitFor([&] { return (port = ListeningPort()).has_value(); }, 30000)) << Log();

  // The window is up under its title.
  std::string window, found;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto [rc, out] = X({"xdotool", "search", "--onlyvisible", "--name", "^QEL$"});
        found = out;
        window = out.substr(0, out.find('\n'));
        return rc == 0 && !window.empty();
      },
      30000))
      << found << Log();

  // A new tablet connects and asks to pair; the host waits for the code it shows. Once paired,
  // it asks for the screen and saves a picture of what it decodes.
  const pid_t dev = Spawn("/bin/sh",
                          {"-c", "exec \"$0\" \"$@\" >device.out 2>device.err", emulator.string(), "--port",
                           std::to_string(*port), "--code", "123456", "--name", "Tab under X", "--wait-ms", "500",
                           "--screen", (work / "screen.png").string()},
                          work);
  ASSERT_TRUE(WaitFor([&] { return Log().find("cho nguoi dung go ma hien tren tablet") != std::string::npos; },
                      30000))
      << Log() << ReadAll(work / "device.err");

  // The pairing dialog is on screen, in the middle of the window: the tablet's name shows in it.
  std::string seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        Shoot(window);
        seen = Read("420x400+0+0", "center");
        return seen.find("Tab under X") != std::string::npos;
      },
      30000))
      << seen << Log();
  const int redBefore = RedPixels();

  // A wrong code, typed once into the window: the dialog has the keyboard, the boxes turn red.
  X({"xdotool", "windowfocus", "--sync", window});
  X({"xdotool", "type", "--delay", "40", "111111"});
  X({"xdotool", "key", "Return"});
  int red = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        Shoot(window);
        red = RedPixels();
        return red > redBefore + 500;
      },
      15000))
      << "red pixels " << redBefore << " -> " << red << Log();

  // The right code with stray characters in it, typed once, and Enter.
  const auto authenticated = [&] {
    return ReadAll(work / "device.out").find("\"authenticated\"") != std::string::npos;
  };
  X({"xdotool", "type", "--delay", "40", "12a3-45 678"});
  X({"xdotool", "key", "Return"});
  ASSERT_TRUE(WaitFor(authenticated, 15000)) << ReadAll(work / "device.out") << Log();
  EXPECT_TRUE(WaitFor([&] { return Log().find("Đã ghép Tab under X bằng mã") != std::string::npos; }, 10000))
      << Log();

  // The window shows it connected: the dialog is gone and the connection card at the top of the
  // left column names the tablet.
  std::string card;
  EXPECT_TRUE(WaitFor(
      [&] {
        Shoot(window);
        card = Read("330x160+0+40", "northwest");
        return RedPixels() <= redBefore + 50 && card.find("Tab under X") != std::string::npos;
      },
      15000))
      << card;

  // A screenshot of the window is not blank.
  Shoot(window);
  auto [rc, colours] = X({"identify", "-format", "%k", "shot.png"});
  ASSERT_EQ(rc, 0) << colours;
  EXPECT_GT(std::atoi(colours.c_str()), 16) << "the window shows almost nothing";

  // The device shows the desktop: the test desktop's frame number reads from its picture.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(work / "device.out").find("\"screen\"") != std::string::npos; }, 60000))
      << ReadAll(work / "device.out") << ReadAll(work / "device.err") << Log();
  const auto picture = emu::media::ReadPng((work / "screen.png").string());
  ASSERT_TRUE(picture) << ReadAll(work / "device.out");
  EXPECT_GE(picture->width, 640);
  EXPECT_GE(picture->height, 480);
  EXPECT_TRUE(emu::media::ReadPaintedCounter(*picture)) << "the picture is not the test desktop";
  EXPECT_EQ(WaitExit(dev, 20000), 0) << ReadAll(work / "device.out");
}

}  // namespace
