#include "platform/base/atomic_file.h"
#include "platform/base/state_file.h"

#include "tests/support/temp_root.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace platform;

using AtomicFileTest = TempRootTest;

TEST_F(AtomicFileTest, WritesReplacesAndReadsBack) {
  const auto file = dir_ / "data.json";
  std::string err;
  ASSERT_TRUE(WriteFileAtomic(file, "first", &err)) << err;
  ASSERT_TRUE(WriteFileAtomic(file, std::string("se\0cond", 7), &err)) << err;
  auto back = ReadFile(file, &err);
  ASSERT_TRUE(back.has_value()) << err;
  EXPECT_EQ(*back, std::string("se\0cond", 7));
  // Only the target is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(AtomicFileTest, OwnerOnlyModeIgnoresUmask) {
  const auto file = dir_ / "secret";
  mode_t old = ::umask(0);
  bool ok = WriteFileAtomic(file, "x", nullptr, FileMode::OwnerOnly);
  ::umask(old);
  ASSERT_TRUE(ok);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, FailureLeavesTargetAndNoTemporaryFiles) {
  std::string err;
  EXPECT_FALSE(WriteFileAtomic(dir_ / "missing" / "f", "x", &err));
  EXPECT_FALSE(err.empty());

  // The target is a non-empty folder: the rename fails after the data was written.
  const auto target = dir_ / "busy";
  std::filesystem::create_directories(target / "inside");
  err.clear();
  EXPECT_FALSE(WriteFileAtomic(target, "x", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  int sysErr = 0;
  EXPECT_FALSE(ReadFile(dir_ / "nope", &err, &sysErr).has_value());
  EXPECT_EQ(sysErr, ENOENT);
}

// Objects read are kept while the file stays as it was: every kind of change is seen at once.
TEST_F(AtomicFileTest, AKeptJsonFollowsEveryChangeOfItsFile) {
  const auto folder = dir_ / "state";
  const auto file = folder / "state.json";
  std::filesystem::create_directories(folder);
  auto value = [&]() -> int {
    const auto j = platform::ReadJson(file);
    return j && j->contains("v") ? (*j)["v"].get<int>() : -1;
  };
  EXPECT_EQ(value(), -1);
  ASSERT_TRUE(platform::WriteJson(file, {{"v", 1}}));
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(value(), 1);
  const uint64_t still = platform::FileVersion(file);
  EXPECT_EQ(platform::FileVersion(file), still);

  // Rewritten in place, by another process, removed, its folder made anew.
  { std::ofstream(file) << R"({"v": 2})"; }
  EXPECT_EQ(value(), 2);
  EXPECT_NE(platform::FileVersion(file), still);
  const pid_t child = ::fork();
  // The child reads on with watches of its own, not the parent's it was forked with.
  if (child == 0) ::_exit(platform::WriteJson(file, {{"v", 3}}) && value() == 3 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(value(), 3);
  std::filesystem::remove(file);
  EXPECT_EQ(value(), -1);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(platform::WriteJson(file, {{"v", 4}}));
  EXPECT_EQ(value(), 4);
  // A neighbour's change leaves the kept object valid.
  ASSERT_TRUE(platform::WriteJson(folder / "other.json", {{"v", 9}}));
  EXPECT_EQ(value(), 4);
}

TEST_F(AtomicFileTest, AFileWhoseFolderIsNotMadeYetIsReadOnceItIs) {
  const auto top = dir_ / "later";
  const auto file = top / "inner" / "state.json";
  auto value = [&]() -> int {
    const auto j = platform::ReadJson(file);
    return j && j->contains("v") ? (*j)["v"].get<int>() : -1;
  };
  EXPECT_EQ(value(), -1);
  const uint64_t missing = platform::FileVersion(file);
  EXPECT_EQ(platform::FileVersion(file), missing);
  EXPECT_EQ(value(), -1);
  // The folders come one by one, then the file; and all of it again after a removal.
  for (int round = 1; round <= 2; ++round) {
    std::filesystem::create_directory(top);
    EXPECT_EQ(value(), -1);
    std::filesystem::create_directory(top / "inner");
    EXPECT_EQ(value(), -1);
    ASSERT_TRUE(platform::WriteJson(file, {{"v", round}}));
    EXPECT_EQ(value(), round);
    std::filesystem::remove_all(top);
    EXPECT_EQ(value(), -1);
  }
  // Made whole by another process.
  const pid_t child = ::fork();
  if (child == 0) {
    std::filesystem::create_directories(file.parent_path());
    ::_exit(platform::WriteJson(file, {{"v", 7}}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(value(), 7);
}
