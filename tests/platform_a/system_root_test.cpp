/*
 * Runs PrepareOwnerOnlyFolder on one path that is put into a different state for each table row.
 * Rows without a refusal text must end as a real folder closed to group and others; the other rows
 * must fail with an error containing their text.
 */
#include "platform/base/system_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/temp_root.h"

using namespace platform;
namespace fs = std::filesystem;

using SystemRootTest = TempRootTest;

TEST_F(SystemRootTest, TheSharedFallbackFolderMustBeOwnerOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"missing: created", [](const fs::path&) {}, nullptr},
      {"own folder 0700", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, nullptr},
      {"own folder 0500", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0500), 0); }, nullptr},
      {"group may enter",
       [](const fs::path& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         // mkdir's mode is cut by the umask, chmod's is not, so the wanted bits are set in a
         // second step.
         ASSERT_EQ(::chmod(p.c_str(), 0710), 0);
       },
       "has mode 0710"},
      {"anyone may write",
       [](const fs::path& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(p.c_str(), 01777), 0);
       },
       "has mode 1777"},
      {"a link to an own folder",
       [this](const fs::path& p) {
         fs::create_directory(dir_ / "real");
         fs::permissions(dir_ / "real", fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(dir_ / "real", p);
       },
       "symbolic link"},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "not a folder"},
      {"another user's folder",
       [](const fs::path& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         // GTEST_SKIP returns from this lambda alone, so the loop has to look for the skip itself.
         // This row stands last because a skip ends the whole test.
         if (::geteuid() != 0 || ::chown(p.c_str(), 12345, 12345) != 0) GTEST_SKIP() << "needs root to give away";
       },
       "belongs to user 12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "qel-system-test";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove(folder, ec);
    c.place(folder);
    if (::testing::Test::IsSkipped()) return;
    std::string err;
    const bool ok = PrepareOwnerOnlyFolder(folder, &err);
    if (!c.refusal) {
      EXPECT_TRUE(ok) << err;
      struct stat st {};
      // lstat looks at the path itself, so a link to a folder would not pass as one.
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // For example 0500 & 077 is 0, while 0710 & 077 leaves 010.
      EXPECT_EQ(st.st_mode & 077, 0u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    }
    ::chmod(folder.c_str(), 0700);
  }
}
