#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "host/process_log.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using testing_support::ReadAll;
using testing_support::TempEnv;

TEST(ProcessLog, RotatedNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"qel_screencast.log", "qel_screencast.1.log"},
      {"/a/b/qel_screencast.log", "/a/b/qel_screencast.1.log"},
      {"/a.d/log", "/a.d/log.1"},
      {"name", "name.1"},
      {"/x/a.b.c", "/x/a.b.1.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::RotatedLogName(c.in).string(), c.out) << c.in;
}

TEST(ProcessLog, RotatesOnlyAboveFiveMiBAtOpen) {
  TempEnv env;
  const fs::path log = env.dir() / "qel_screencast.log";
  const fs::path old = env.dir() / "qel_screencast.1.log";
  {
    std::ofstream(old) << "older copy";
    std::ofstream f(log, std::ios::binary);
    f << std::string(host::kLogRotateLimit, 'x');
  }
  EXPECT_EQ(host::RotateLogIfLarger(log, host::kLogRotateLimit), 0u);
  EXPECT_EQ(ReadAll(old), "older copy");
  { std::ofstream(log, std::ios::app) << 'y'; }

  host::ProcessLog plog;
  plog.OpenAt(log);
  ASSERT_TRUE(plog.IsOpen());
  EXPECT_EQ(plog.Path(), log.string());
  plog.Line("[x] sau");
  EXPECT_EQ(fs::file_size(old), host::kLogRotateLimit + 1) << "the older copy is replaced";
  EXPECT_EQ(ReadAll(log), "[log] file cu 5120 KB -> qel_screencast.1.log\r\n[x] sau\r\n");
}

TEST(ProcessLog, FallsBackToLocalAppDataWhenTheFirstChoiceCannotBeOpened) {
  TempEnv env;
  host::ProcessLog plog;
  plog.OpenAt(env.dir() / "missing-folder" / "qel_screencast.log");
  ASSERT_TRUE(plog.IsOpen());
  const fs::path expected = fs::path(getenv("LOCALAPPDATA")) / "QEL" / "logs" / "qel_screencast.log";
  EXPECT_EQ(plog.Path(), expected.string());
  EXPECT_EQ(ReadAll(expected), "[log] thu muc lam viec khong ghi duoc -> " + expected.string() + "\r\n");
}

TEST(ProcessLog, StaysClosedWithoutAnyFolderAndDiscardsLines) {
  TempEnv env;
  unsetenv("LOCALAPPDATA");
  setenv("XDG_STATE_HOME", "/proc/none", 1);
  host::ProcessLog plog;
  plog.OpenAt("/proc/none/qel_screencast.log");
  EXPECT_FALSE(plog.IsOpen());
  EXPECT_EQ(plog.Path(), "");
  plog.Line("[x] lost");  // no crash, nothing written
}

TEST(ProcessLog, LinesFromManyThreadsStayWhole) {
  TempEnv env;
  host::ProcessLog plog;
  plog.OpenAt(env.dir() / "qel_screencast.log");
  std::vector<std::thread> threads;
  const std::string body(300, 'z');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) plog.Line("[t" + std::to_string(t) + "] " + body);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(ReadAll(env.dir() / "qel_screencast.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size(), 5 + body.size() + 1) << line.substr(0, 40);
    ASSERT_EQ(line.back(), '\r');
    ++n;
  }
  EXPECT_EQ(n, 1600);
}

TEST(AppDataMigration, RenamesOldFolderOnce) {
  TempEnv env;
  const fs::path roaming = env.dir() / "roaming";
  fs::create_directories(roaming / "com.example" / "qel_windows" / "sub");
  { std::ofstream(roaming / "com.example" / "qel_windows" / "prefs.json") << "{}"; }
  host::Pending().migration.clear();
  host::MigrateAppDataIn(roaming);
  EXPECT_TRUE(fs::exists(roaming / "QEL Labs" / "QEL" / "prefs.json"));
  EXPECT_TRUE(fs::exists(roaming / "QEL Labs" / "QEL" / "sub"));
  EXPECT_FALSE(fs::exists(roaming / "com.example")) << "the emptied organisation folder goes";
  EXPECT_EQ(host::Pending().migration, "[appdata] chuyen com.example\\qel_windows -> QEL Labs\\QEL");
}

TEST(AppDataMigration, LeavesBothFoldersAloneWhenNewExists) {
  TempEnv env;
  const fs::path roaming = env.dir() / "roaming";
  fs::create_directories(roaming / "com.example" / "qel_windows");
  fs::create_directories(roaming / "QEL Labs" / "QEL");
  host::Pending().migration.clear();
  host::MigrateAppDataIn(roaming);
  EXPECT_TRUE(fs::exists(roaming / "com.example" / "qel_windows"));
  EXPECT_EQ(host::Pending().migration, "");
}

TEST(AppDataMigration, CopiesTopLevelFilesWhenTheRenameFails) {
  TempEnv env;
  // The old folder lives on another file system, so the rename cannot move it.
  const fs::path shm = fs::path("/dev/shm") / ("qel-mig-" + std::to_string(getpid()));
  struct stat a {}, b {};
  fs::create_directories(shm);
  if (stat(shm.c_str(), &a) != 0 || stat(env.dir().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    fs::remove_all(shm);
    GTEST_SKIP() << "no second file system here";
  }
  const fs::path roaming = env.dir() / "roaming";
  fs::create_directories(roaming);
  fs::create_directories(shm / "qel_windows" / "sub");
  { std::ofstream(shm / "qel_windows" / "a.txt") << "a"; }
  { std::ofstream(shm / "qel_windows" / "b.txt") << "b"; }
  { std::ofstream(shm / "qel_windows" / "sub" / "c.txt") << "c"; }
  fs::create_directory_symlink(shm, roaming / "com.example");
  host::Pending().migration.clear();
  host::MigrateAppDataIn(roaming);
  EXPECT_EQ(host::Pending().migration, "[appdata] doi ten loi 18 -> chep 2 file, loi 0");
  EXPECT_EQ(ReadAll(roaming / "QEL Labs" / "QEL" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(roaming / "QEL Labs" / "QEL" / "sub"));
  EXPECT_TRUE(fs::exists(shm / "qel_windows" / "sub" / "c.txt")) << "the old folder stays";
  fs::remove_all(shm);
}
