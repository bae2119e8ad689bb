// What the main program has in it once its window shows and it listens for devices: the libraries
// of features that no device uses yet (FFmpeg's for the streams, libzip for the reports, libusb
// with no USB bus to watch) are opened on their first use, not at start.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "platform/desktop/windows/window_endpoint.h"
#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/support/temp_env.h"

using namespace testing_support;

using StartLibrariesTest = ProgramFixture;

TEST_F(StartLibrariesTest, TheShownWindowWaitsForNoStreamOrReportLibrary) {
  const pid_t pid = Spawn(program, {"--qel-updated"}, work);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto w = platform::FindWindow("HOST_MAIN_WIN32_WINDOW", "QEL", 500);
        const auto state = w ? platform::QueryWindow(*w, 500) : std::nullopt;
        return state && state->visible;
      },
      30000))
      << Log();
  ASSERT_TRUE(WaitFor([&] { return ListeningPort().has_value(); }, 30000)) << Log();
  const std::string maps = ReadAll("/proc/" + std::to_string(pid) + "/maps");
  ASSERT_NE(maps.find("libQt6Core.so"), std::string::npos) << "the program's own map: " << maps.substr(0, 400);
  for (const char* lib : {"/libavcodec.so", "/libavformat.so", "/libavutil.so", "/libswscale.so", "/libswresample.so",
                          "/libzip.so", "/libusb-1.0.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is in the program at start";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 20000), 0) << Log();
}
