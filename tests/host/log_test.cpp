/*
 * Exercises the process log and the move of the old application data folder on real files. The log
 * tests open a ProcessLog at a chosen path, write lines and compare the bytes on disk, covering
 * rotation, the fallback folder, the trace level, concurrent writers and several instances on one
 * file. The migration tests build a roaming folder, call MigrateAppDataIn and check the resulting
 * tree. Its message is kept in host::Pending(), which is shared by the process, so each test
 * clears it first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "host/process_log.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using testing_support::ReadAll;
using testing_support::TempEnv;

// The 1 goes in front of the last extension of the file name, or at the end when there is none.
// Dots in a folder name do not count: /a.d/log becomes /a.d/log.1.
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

// Tests both sides of the boundary: a file of exactly the limit is left alone, and one byte more
// makes the next open rotate it.
TEST(ProcessLog, RotatesOnlyAboveFiveMiBAtOpen) {
  TempEnv env;
  const fs::path log = env.dir() / "qel_screencast.log";
  const fs::path old = env.dir() / "qel_screencast.1.log";
  {
    std::ofstream(old) << "older copy";
    std::ofstream f(log, std::ios::binary);
    f << std::string(host::kLogRotateLimit, 'x');
  }
  // Zero means nothing was rotated, so the older copy must still be there.
  EXPECT_EQ(host::RotateLogIfLarger(log, host::kLogRotateLimit), 0u);
  EXPECT_EQ(ReadAll(old), "older copy");
  { std::ofstream(log, std::ios::app) << 'y'; }

  host::ProcessLog plog;
  plog.OpenAt(log);
  ASSERT_TRUE(plog.IsOpen());
  EXPECT_EQ(plog.Path(), log.string());
  plog.Line("[x] sau");
  EXPECT_EQ(fs::file_size(old), host::kLogRotateLimit + 1) << "the older copy is replaced";
  // The size is given in whole KB: 5 MiB and one byte is 5242881 bytes, and divided by 1024 that
  // is 5120. The notice is the first line of the new file.
  EXPECT_EQ(ReadAll(log), "[log] file cu 5120 KB -> qel_screencast.1.log\r\n[x] sau\r\n");
}

// A missing parent folder is not created for the first choice. The log moves to the local
// application data folder instead, creates what it needs there and starts with a line that names
// the new path.
TEST(ProcessLog, FallsBackToLocalAppDataWhenTheFirstChoiceCannotBeOpened) {
  TempEnv env;
  host::ProcessLog plog;
  plog.OpenAt(env.dir() / "missing-folder" / "qel_screencast.log");
  ASSERT_TRUE(plog.IsOpen());
  const fs::path expected = fs::path(getenv("LOCALAPPDATA")) / "QEL" / "logs" / "qel_screencast.log";
  EXPECT_EQ(plog.Path(), expected.string());
  EXPECT_EQ(ReadAll(expected), "[log] thu muc lam viec khong ghi duoc -> " + expected.string() + "\r\n");
}

// Both the requested path and the fallbacks lie where no folder can be made, so OpenAt gives up.
// The object stays usable: Path is empty and Line does nothing.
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

// The trace level is off unless QEL_TRACE_LOG begins with "1" when the log opens; its lines are
// then written as any other, and a log opened without it drops them.
TEST(ProcessLog, TraceLinesOnlyWithTheTraceSetting) {
  // Only the first character decides, which is why 10 turns the level on and yes does not. A null
  // value stands for an unset variable.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"yes", false}, {"1", true}, {"10", true}};
  for (const auto& c : cases) {
    TempEnv env;
    testing_support::EnvGuard trace("QEL_TRACE_LOG", c.value);
    const fs::path log = env.dir() / "qel_screencast.log";
    host::ProcessLog plog;
    plog.OpenAt(log);
    EXPECT_EQ(plog.TraceOn(), c.on) << (c.value ? c.value : "unset");
    plog.Line("[x] always");
    plog.Trace("[prio] luong cast: SCHED_RR 3");
    EXPECT_EQ(ReadAll(log), c.on ? "[x] always\r\n[prio] luong cast: SCHED_RR 3\r\n" : "[x] always\r\n")
        << (c.value ? c.value : "unset");
  }
  // Read when the log opens: a setting made later changes nothing until the next open.
  TempEnv env;
  testing_support::EnvGuard trace("QEL_TRACE_LOG", nullptr);
  host::ProcessLog plog;
  plog.OpenAt(env.dir() / "qel_screencast.log");
  trace.Set("QEL_TRACE_LOG", "1");
  EXPECT_FALSE(plog.TraceOn());
  plog.CloseForTest();
  plog.OpenAt(env.dir() / "qel_screencast.log");
  EXPECT_TRUE(plog.TraceOn());
}

// Eight threads write 200 lines each, 1600 in total. A torn or interleaved write would change a
// line's length, and a lost one the count.
TEST(ProcessLog, LinesFromManyThreadsStayWhole) {
  TempEnv env;
  host::ProcessLog plog;
  plog.OpenAt(env.dir() / "qel_screencast.log");
  std::vector<std::thread> threads;
  const std::string body(300, 'z');
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) plog.Line("[t" + std::to_string(t) + "] " + body);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(ReadAll(env.dir() / "qel_screencast.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // The prefix such as "[t0] " has 5 characters, the body 300, and the carriage return is left
    // over since getline removes only the newline: 306 in all. The prefix length holds only while
    // thread numbers have one digit.
    ASSERT_EQ(line.size(), 5 + body.size() + 1) << line.substr(0, 40);
    ASSERT_EQ(line.back(), '\r');
    ++n;
  }
  EXPECT_EQ(n, 1600);
}

// Places something at the log's path before opening. An ordinary file is used and narrowed to its
// owner, while a link or FIFO sends the log to the fallback path.
TEST(ProcessLog, IsOwnerOnlyAndNeverOpenedThroughALinkOrFifo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& target)> place;
    bool opensHere;
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, true},
      {"a readable file", [](const fs::path& log, const fs::path&) {
         std::ofstream(log) << "[old] line\r\n";
         fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
       }, true},
      {"a link", [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); }, false},
      {"a FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempEnv env;
    const fs::path log = env.dir() / "qel_screencast.log";
    const fs::path target = env.dir() / "target.txt";
    { std::ofstream(target) << "keep"; }
    c.place(log, target);
    // With an empty mask the system takes no permission bits away, so mode 0600 below must come
    // from the log itself. The old mask is put back right after the open because it belongs to the
    // whole process.
    const mode_t mask = umask(0);
    host::ProcessLog plog;
    plog.OpenAt(log);
    umask(mask);
    ASSERT_TRUE(plog.IsOpen());
    plog.Line("[x] y");
    EXPECT_EQ(plog.Path() == log.string(), c.opensHere) << plog.Path();
    struct stat st {};
    ASSERT_EQ(stat(plog.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Had the log been opened through the link, its lines would have ended up in this file.
    EXPECT_EQ(ReadAll(target), "keep");
    plog.CloseForTest();
  }
}

// Two instances share one file with a limit of 100 bytes. Only the one opened with true may
// rotate, and the other has to notice that the file under its path was replaced.
TEST(ProcessLog, OnlyTheMainInstanceRotatesAtOpenAndWhileRunning) {
  TempEnv env;
  constexpr uint64_t kLimit = 100;
  const fs::path log = env.dir() / "qel_screencast.log";
  const fs::path old = env.dir() / "qel_screencast.1.log";
  { std::ofstream(log, std::ios::binary) << std::string(150, 'x'); }

  host::ProcessLog side, main;
  side.OpenAt(log, false, kLimit);
  EXPECT_FALSE(fs::exists(old)) << "a side instance does not rotate at open";
  side.Line("[s] 1");

  main.OpenAt(log, true, kLimit);
  // The 150 bytes written at the start plus "[s] 1" with its line end, 7 bytes, make 157.
  EXPECT_EQ(fs::file_size(old), 157u);
  // The side instance follows to the new file.
  side.Line("[s] 2");
  EXPECT_EQ(ReadAll(log), "[log] file cu 0 KB -> qel_screencast.1.log\r\n[s] 2\r\n");

  // Past the limit while running: the line that crossed it ends the old file.
  const std::string big = "[m] " + std::string(80, 'm');
  // The current file holds a 44-byte notice and a 7-byte line. These 86 bytes bring it to 137,
  // above 100, so it is rotated after the write and the big line stays in the old copy.
  main.Line(big);
  EXPECT_EQ(ReadAll(old), "[log] file cu 0 KB -> qel_screencast.1.log\r\n[s] 2\r\n" + big + "\r\n");
  side.Line("[s] 3");
  main.Line("[m] 4");
  EXPECT_EQ(ReadAll(log), "[log] file cu 0 KB -> qel_screencast.1.log\r\n[s] 3\r\n[m] 4\r\n");
  main.CloseForTest();

  // Alone, a side instance stops past twice the limit instead of growing without bound.
  side.Line("[s] " + std::string(200, 's'));
  // The file had 58 bytes when the main instance closed, and the 206-byte line before this one
  // took it to 264, above twice the limit. From here on the side instance drops its lines and
  // leaves one notice.
  side.Line("[s] lost");
  side.Line("[s] lost too");
  const std::string text = ReadAll(log);
  EXPECT_EQ(text.find("[s] lost"), std::string::npos);
  EXPECT_NE(text.find("[log] file log qua "), std::string::npos);
  EXPECT_FALSE(fs::exists(env.dir() / "qel_screencast.1.1.log"));
  side.CloseForTest();
}

// When the new folder does not exist, the old one is moved by a rename, so subfolders come along
// as well.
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

// An existing new folder wins even when it is empty: nothing is merged, nothing is removed and no
// message is left.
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

namespace {

// A folder of the test's own outside its temporary folder, removed also when the test fails.
struct ScratchFolder {
  explicit ScratchFolder(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

TEST(AppDataMigration, CopiesTopLevelFilesAndLinksAsLinksWhenTheRenameFails) {
  TempEnv env;
  // The old folder lives on another file system, so the rename cannot move it.
  ScratchFolder shm(fs::path("/dev/shm") / ("qel-mig-" + std::to_string(getpid())));
  struct stat a {}, b {};
  // A rename fails across devices only, so the test means nothing when both folders have the same
  // device number.
  if (stat(shm.path.c_str(), &a) != 0 || stat(env.dir().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  const fs::path roaming = env.dir() / "roaming";
  const fs::path old = shm.path / "qel_windows";
  fs::create_directories(roaming);
  fs::create_directories(old / "sub");
  fs::create_directories(env.dir() / "elsewhere");
  { std::ofstream(old / "a.txt") << "a"; }
  { std::ofstream(old / "b.txt") << "b"; }
  { std::ofstream(old / "sub" / "c.txt") << "c"; }
  { std::ofstream(env.dir() / "elsewhere" / "secret.txt") << "secret"; }
  fs::create_symlink(env.dir() / "elsewhere" / "secret.txt", old / "link.txt");
  fs::create_directory_symlink(env.dir() / "elsewhere", old / "dirlink");
  // The organisation folder is a link to the other file system, so the old folder is reached under
  // its usual name and still cannot be renamed into place.
  fs::create_directory_symlink(shm.path, roaming / "com.example");
  host::Pending().migration.clear();
  host::MigrateAppDataIn(roaming);
  const fs::path neu = roaming / "QEL Labs" / "QEL";
  // 17: the platform's "not the same device", not the system's errno.
  EXPECT_EQ(host::Pending().migration, "[appdata] doi ten loi 17 -> chep 4 file, loi 0");
  // The four copied entries are a.txt, b.txt, link.txt and dirlink. The subfolder is neither
  // copied nor counted as an error, and it survives because the old folder is kept.
  EXPECT_EQ(ReadAll(neu / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(neu / "sub"));
  // Links are copied as links, never through.
  EXPECT_TRUE(fs::is_symlink(neu / "link.txt"));
  EXPECT_EQ(fs::read_symlink(neu / "link.txt"), env.dir() / "elsewhere" / "secret.txt");
  EXPECT_TRUE(fs::is_symlink(neu / "dirlink"));
  EXPECT_TRUE(fs::exists(old / "sub" / "c.txt")) << "the old folder stays";
  EXPECT_EQ(ReadAll(env.dir() / "elsewhere" / "secret.txt"), "secret");
}

TEST(AppDataMigration, NeverRemovesALinkedOrganisationFolder) {
  TempEnv env;
  const fs::path roaming = env.dir() / "roaming";
  const fs::path target = env.dir() / "org-target";
  fs::create_directories(roaming);
  fs::create_directories(target / "qel_windows");
  { std::ofstream(target / "qel_windows" / "prefs.json") << "{}"; }
  // This link's target is on the same file system, so the rename succeeds and leaves the
  // organisation folder empty. An empty real folder would now be removed; a link must stay.
  fs::create_directory_symlink(target, roaming / "com.example");
  host::Pending().migration.clear();
  host::MigrateAppDataIn(roaming);
  EXPECT_EQ(ReadAll(roaming / "QEL Labs" / "QEL" / "prefs.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(roaming / "com.example")) << "the link is the user's";
  EXPECT_TRUE(fs::is_directory(target));
}
