// The router's log: one timestamped line per call, rotation past 5 MiB, the fallback folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "host/cursor_router/router_log.h"
#include "host/process_log.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace host {
namespace {

class RouterLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = env_.dir() / "program";
    fs::create_directories(program_);
    ResetCursorRouterLogForTest(program_);
  }
  void TearDown() override { ResetCursorRouterLogForTest({}); }
  static void Fill(const fs::path& p, uintmax_t size, char c) {
    std::ofstream(p, std::ios::binary) << std::string(size, c);
  }
  testing_support::TempEnv env_;
  fs::path program_;
};

TEST_F(RouterLogTest, TimestampedLinesInTheProgramFolder) {
  CursorRouterLog("setLayout zones=%d vscreen=(%ld,%ld)-(%ld,%ld) enabled=%d", 2, -1920L, 0L, 1920L, 1080L, 1);
  CursorRouterLog("setEnabled %d", 0);
  const fs::path log = program_ / "qel_cursor_router.log";
  EXPECT_EQ(CursorRouterLogPath(), log.string());
  const std::string text = testing_support::ReadAll(log);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d setLayout zones=2 "
                                                "vscreen=\\(-1920,0\\)-\\(1920,1080\\) enabled=1\r\n"
                                                "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d setEnabled 0\r\n")))
      << text;
}

// Without a folder given, the first line goes beside the main log while that one is open.
TEST_F(RouterLogTest, TheLogGoesBesideTheMainLog) {
  const fs::path data = env_.dir() / "data";
  fs::create_directories(data);
  Log().OpenAt(data / "qel_screencast.log");
  ResetCursorRouterLogForTest({});
  CursorRouterLog("setEnabled %d", 1);
  Log().CloseForTest();
  EXPECT_EQ(CursorRouterLogPath(), (data / "qel_cursor_router.log").string());
  EXPECT_TRUE(testing_support::ReadAll(data / "qel_cursor_router.log").ends_with(" setEnabled 1\r\n"));
}

TEST_F(RouterLogTest, RotatesPastFiveMebibytesReplacingTheOlderCopy) {
  const fs::path log = program_ / "qel_cursor_router.log";
  const fs::path old = program_ / "qel_cursor_router.1.log";
  // At the first line the file is checked once: exactly the limit stays.
  Fill(log, kCursorRouterLogLimit, 'a');
  Fill(old, 10, 'o');
  CursorRouterLog("first");
  // That line took it past the limit: it moved, replacing the older copy.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_GT(fs::file_size(old), kCursorRouterLogLimit);
  CursorRouterLog("second");
  EXPECT_TRUE(testing_support::ReadAll(log).ends_with(" second\r\n"));

  // A file already past the limit at the first line moves before it is written.
  ResetCursorRouterLogForTest(program_);
  Fill(log, kCursorRouterLogLimit + 1, 'b');
  CursorRouterLog("third");
  EXPECT_EQ(fs::file_size(old), kCursorRouterLogLimit + 1);
  EXPECT_TRUE(testing_support::ReadAll(log).ends_with(" third\r\n"));
}

TEST_F(RouterLogTest, FallbackFolderThenSilence) {
  // The program's "folder" is a file: nothing can be written there, whoever runs the test.
  const fs::path notAFolder = env_.dir() / "not-a-folder";
  Fill(notAFolder, 1, 'x');
  ResetCursorRouterLogForTest(notAFolder);
  const fs::path local = env_.dir() / "local";
  testing_support::EnvGuard guard("LOCALAPPDATA", local.c_str());
  CursorRouterLog("to the fallback");
  const fs::path fallback = local / "QEL" / "logs" / "qel_cursor_router.log";
  EXPECT_EQ(CursorRouterLogPath(), fallback.string());
  EXPECT_TRUE(testing_support::ReadAll(fallback).ends_with(" to the fallback\r\n"));
  CursorRouterLog("again");
  EXPECT_TRUE(testing_support::ReadAll(fallback).ends_with(" again\r\n"));

  // Neither place writable: lines are dropped, nothing else happens.
  ResetCursorRouterLogForTest(notAFolder);
  guard.Set("LOCALAPPDATA", notAFolder.c_str());
  CursorRouterLog("lost");
  CursorRouterLog("lost too");
  EXPECT_EQ(CursorRouterLogPath(), (notAFolder / "qel_cursor_router.log").string());
  EXPECT_EQ(testing_support::ReadAll(notAFolder), "x");
}

}  // namespace
}  // namespace host
