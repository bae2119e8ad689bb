#include "platform/base/known_folders.h"

#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

#include <cstdlib>
#include <map>

using namespace platform;
using testing_support::EnvGuard;

using KnownFoldersTest = TempRootTest;

TEST_F(KnownFoldersTest, FoldersFollowTheEnvironment) {
  EnvGuard env;
  const std::string home = (dir_ / "home").string();
  env.Set("HOME", home.c_str());
  env.Set("XDG_DATA_HOME", nullptr);
  env.Set("XDG_STATE_HOME", "relative/ignored");
  env.Set("LOCALAPPDATA", nullptr);
  EXPECT_EQ(RoamingAppData(), dir_ / "home/.local/share");
  EXPECT_EQ(LocalAppData(), dir_ / "home/.local/state");
  EXPECT_EQ(ProgramsFolder(), dir_ / "home/.local/share/applications");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home"));  // nothing created unasked

  env.Set("XDG_DATA_HOME", (dir_ / "data").c_str());
  env.Set("XDG_STATE_HOME", (dir_ / "state").c_str());
  EXPECT_EQ(RoamingAppData(), dir_ / "data");
  EXPECT_EQ(LocalAppData(), dir_ / "state");
  env.Set("LOCALAPPDATA", (dir_ / "local").c_str());
  EXPECT_EQ(LocalAppData(), dir_ / "local");

  auto programs = ProgramsFolder(true);
  ASSERT_TRUE(programs.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data/applications"));

  env.Set("TMPDIR", nullptr);
  EXPECT_EQ(TempFolder(), std::filesystem::path("/tmp"));
}

TEST(KnownFolders, ProgramPathIsThisTestProgram) {
  auto exe = ProgramPath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
  EXPECT_EQ(exe->filename(), "test_platform_a");
  EXPECT_EQ(ProgramFolder(), exe->parent_path());
}
