// A person pairs a tablet through the real window: QEL runs under an X server, the device emulator
// connects and asks to pair, and the code is typed into the window with xdotool; the paired
// tablet then asks for the screen and saves a picture of it.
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

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

std::optional<fs::path> FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class PairingWindowTest : public ProgramFixture {
 protected:
  // QEL ends first; xvfb-run then stops its server and removes its files.
  ~PairingWindowTest() override {
    EndAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string(), 10000, "QEL");
    if (xvfbRun > 0) WaitExit(xvfbRun, 10000);
  }

  // Runs an X tool against the test's server; its exit code (none when it hung) and its output.
  std::pair<std::optional<int>, std::string> X(const std::vector<std::string>& args) {
    std::vector<std::string> full = {
        "-c", "d=$0; a=$1; shift; exec env DISPLAY=\"$d\" XAUTHORITY=\"$a\" \"$@\" >x.out 2>&1", display, xauthority};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = Spawn("/bin/sh", full, work);
    const auto rc = WaitExit(pid, 20000);
    return {rc, ReadAll(work / "x.out")};
  }

  EnvGuard qpa{"QT_QPA_PLATFORM", "xcb"};
  std::string display;
  std::string xauthority;
  pid_t xvfbRun = -1;
};

TEST_F(PairingWindowTest, PairsATabletByTypingItsCodeAndTheTabletShowsTheScreen) {
  const char* bin = std::getenv("QEL_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
  const fs::path emulator = fs::path(bin) / "qel-device-emulator";
  for (const char* tool : {"xvfb-run", "Xvfb", "xdotool", "import", "identify"})
    ASSERT_TRUE(FindTool(tool)) << tool << " is missing: run scripts/deps.sh";

  // xvfb-run picks a free display; the program under it writes where that is.
  {
    std::ofstream script(work / "under_x.sh");
    script << "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > x.env\nexec \"$1\"\n";
  }
  xvfbRun = Spawn(*FindTool("xvfb-run"),
        {"-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp", "/bin/sh", "under_x.sh", program.string()}, work);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(work / "x.env").find('\n') != std::string::npos; }, 30000));
  {
    std::istringstream lines(ReadAll(work / "x.env"));
    std::getline(lines, display);
    std::getline(lines, xauthority);
  }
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

  // The person types the code with stray characters in it, and presses Enter. A key typed before
  // the dialog took the focus is lost, so the code is typed again while no session has come.
  const auto authenticated = [&] {
    return ReadAll(work / "device.out").find("\"authenticated\"") != std::string::npos;
  };
  for (int attempt = 0; attempt < 3 && !authenticated(); ++attempt) {
    X({"xdotool", "windowfocus", window});
    X({"xdotool", "key", "--delay", "20", "ctrl+a", "BackSpace"});
    X({"xdotool", "type", "--delay", "40", "12a3-45 678"});
    X({"xdotool", "key", "Return"});
    WaitFor(authenticated, 8000);
  }
  ASSERT_TRUE(authenticated()) << ReadAll(work / "device.out") << Log();
  EXPECT_TRUE(WaitFor([&] { return Log().find("Đã ghép Tab under X bằng mã") != std::string::npos; }, 10000))
      << Log();

  // A screenshot of the window is not blank.
  ASSERT_EQ(X({"import", "-window", window, "shot.png"}).first, 0) << ReadAll(work / "x.out");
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
