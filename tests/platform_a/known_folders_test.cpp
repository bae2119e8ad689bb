/*
 * Checks where the per-user folders, the program's own path and the system's program folder are
 * found. The folder tests steer the lookups by changing environment variables and then asking
 * again, so each expectation depends on the values set above it. Pictures and videos come from a
 * user-dirs.dirs text, first checked as a pure parse and then through real files. The fixture's
 * temporary folder stands in for the home folder, which keeps the real one out of the results.
 */
#include "platform/base/known_folders.h"

#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

using namespace platform;
using testing_support::EnvGuard;

using KnownFoldersTest = TempRootTest;

TEST_F(KnownFoldersTest, FoldersFollowTheEnvironment) {
  EnvGuard env;
  const std::string home = (dir_ / "home").string();
  env.Set("HOME", home.c_str());
  env.Set("XDG_DATA_HOME", nullptr);
  // A relative value counts as unset, so the state folder falls back to .local/state under HOME.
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
  // LOCALAPPDATA goes before XDG_STATE_HOME, which is still set at this point.
  env.Set("LOCALAPPDATA", (dir_ / "local").c_str());
  EXPECT_EQ(LocalAppData(), dir_ / "local");

  // Passing true creates the folder; the plain call further up only named it and left the disk
  // alone.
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
  // Tied to the name of the test binary: renaming the build target breaks this line.
  EXPECT_EQ(exe->filename(), "test_platform_a");
  EXPECT_EQ(ProgramFolder(), exe->parent_path());
}

TEST(KnownFolders, UserDirsFromTheirConfigText) {
  const std::filesystem::path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<std::filesystem::path> pictures;
  };
  // A value has to be quoted and be absolute or start with $HOME as a whole word, which is why
  // $HOMEX fails. A trailing slash is dropped, and a folder equal to home, however it is spelled,
  // means none.
  const Case cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Pictures\"\n", home / "Pictures"},
      {"  XDG_PICTURES_DIR = \"/srv/Ảnh chụp/\"", std::filesystem::path("/srv/Ảnh chụp")},
      {"XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"", home / "My \"Pics\""},
      {"XDG_PICTURES_DIR=\"$HOME/A\"\nXDG_PICTURES_DIR=\"$HOME/B\"\n", home / "B"},  // last wins
      {"XDG_PICTURES_DIR=\"$HOME/A\"\nXDG_PICTURES_DIR=relative\n", home / "A"},    // bad lines skipped
      {"XDG_PICTURES_DIR=\"$HOME\"", std::nullopt},                                   // disabled
      {"XDG_PICTURES_DIR=\"$HOME/\"", std::nullopt},
      {"XDG_PICTURES_DIR=\"/home/u/\"", std::nullopt},
      {"XDG_PICTURES_DIR=\"Pictures\"", std::nullopt},   // relative: invalid
      {"XDG_PICTURES_DIR=\"$HOMEX/P\"", std::nullopt},
      {"XDG_PICTURES_DIR=\"$HOME/P", std::nullopt},      // unterminated
      {"# XDG_PICTURES_DIR=\"$HOME/P\"", std::nullopt},
      {"XDG_VIDEOS_DIR=\"$HOME/Videos\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UserDirFromConfig(c.text, "PICTURES", home), c.pictures);
  }
}

TEST_F(KnownFoldersTest, PicturesAndVideosExistOrAreNone) {
  EnvGuard env;
  const auto home = dir_ / "home";
  env.Set("HOME", home.c_str());
  env.Set("XDG_CONFIG_HOME", nullptr);
  std::filesystem::create_directories(home / ".config");
  EXPECT_FALSE(PicturesFolder().has_value());  // no user-dirs.dirs
  {
    std::ofstream f(home / ".config/user-dirs.dirs");
    f << "XDG_PICTURES_DIR=\"$HOME/Hinh\"\nXDG_VIDEOS_DIR=\"$HOME/Phim\"\n";
  }
  EXPECT_FALSE(PicturesFolder().has_value());  // named but missing
  std::filesystem::create_directories(home / "Hinh");
  // The same config gives a result as soon as the folder exists, so the earlier miss was not kept.
  EXPECT_EQ(PicturesFolder(), home / "Hinh");
  EXPECT_FALSE(VideosFolder().has_value());

  const auto config = dir_ / "cfg";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(dir_ / "vids");
  {
    std::ofstream f(config / "user-dirs.dirs");
    f << "XDG_VIDEOS_DIR=\"" << (dir_ / "vids").string() << "\"\n";
  }
  // The file in the new config folder replaces the one under .config and is not merged with it:
  // pictures become none although Hinh still exists.
  env.Set("XDG_CONFIG_HOME", config.c_str());
  EXPECT_EQ(VideosFolder(), dir_ / "vids");
  EXPECT_FALSE(PicturesFolder().has_value());
}

TEST_F(KnownFoldersTest, ProgramFilesLiesUnderTheSystemRoot) {
  auto pf = ProgramFilesFolder();
  ASSERT_TRUE(pf.has_value());
  EXPECT_EQ(*pf, root_ / "Program Files");
  // The test does not make this folder itself; it has to be there once the call has returned.
  EXPECT_TRUE(std::filesystem::is_directory(*pf));
}
