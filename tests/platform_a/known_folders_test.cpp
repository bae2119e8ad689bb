#include "platform/known_folders.h"

#include "tests/support/temp_root.h"

#include <cstdlib>
#include <map>

using namespace platform;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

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
