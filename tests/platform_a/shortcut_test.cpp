/*
 * Checks that a target written with WriteShortcut comes back unchanged from ReadShortcutTarget,
 * and that the reader copes with files WriteShortcut did not make. The tests place their files in
 * the fixture's folder dir_ and then read them by path. Hand-written texts cover the parsing,
 * while FIFOs, links and oversized files cover the checks on the file itself.
 */
#include "platform/desktop/shortcut.h"

#include "platform/base/atomic_file.h"
#include "tests/support/temp_root.h"

#include <sys/stat.h>

#include <functional>

using namespace platform;

using ShortcutTest = TempRootTest;

TEST_F(ShortcutTest, WrittenTargetReadsBackExactly) {
  // These paths hold quotes, $, backticks, backslashes, % and spaces, which need escaping in an
  // Exec line. Each pass overwrites the same file, so the read must show the latest write.
  for (std::string target : {"/opt/qel/QEL", "/home/u/My Apps/QEL", "/a/\"q\"/$HOME/`x`/back\\slash/100%/QEL",
                             "/tmp/Ứng dụng/QEL"}) {
    std::string err;
    ASSERT_TRUE(WriteShortcut(dir_ / "QEL.desktop", target, "QEL", &err)) << err;
    EXPECT_EQ(ReadShortcutTarget(dir_ / "QEL.desktop"), target);
  }
  EXPECT_FALSE(WriteShortcut(dir_ / "QEL.desktop", "", "QEL"));
}

TEST_F(ShortcutTest, ReadsTheRawTargetOfHandWrittenFiles) {
  struct Case {
    const char* text;
    std::optional<std::string> target;
  };
  // The third text puts four backslashes in the file. Two layers of unescaping, string value and
  // then quoted argument, take them from 4 to 2 to 1.
  const Case cases[] = {
      {"[Desktop Entry]\nName=QEL\nExec=/opt/qel/QEL %U\n", "/opt/qel/QEL"},
      {"# c\r\n[Desktop Entry]\r\nExec = \"/opt/my qel/QEL\" --minimized\r\n", "/opt/my qel/QEL"},
      {"[Desktop Entry]\nExec=\"/a\\\\\\\\b\"\n", "/a\\b"},
      {"[Desktop Entry]\nExec=$HOME/QEL\n", "$HOME/QEL"},
      {"[Desktop Action x]\nExec=/other\n[Desktop Entry]\nName=QEL\n", std::nullopt},
      {"[Desktop Entry]\nTryExec=/opt/qel/QEL\nExec=\"/unterminated\n", std::nullopt},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
      {"not a desktop file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFileAtomic(dir_ / "x.desktop", c.text));
    EXPECT_EQ(ReadShortcutTarget(dir_ / "x.desktop"), c.target);
  }
  EXPECT_FALSE(ReadShortcutTarget(dir_ / "missing.desktop").has_value());
}

TEST_F(ShortcutTest, ReadsOnlySmallRegularFilesAndSaysWhyNot) {
  const std::string good = "[Desktop Entry]\nExec=/opt/qel/QEL\n";
  ASSERT_TRUE(WriteFileAtomic(dir_ / "real.desktop", good));
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> place;
    const char* reason;
  } cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }, "symbolic link"},
      {"a link to a good shortcut",
       [this](const std::filesystem::path& p) { std::filesystem::create_symlink(dir_ / "real.desktop", p); },
       "symbolic link"},
      {"a large file",
       [&](const std::filesystem::path& p) {
         ASSERT_TRUE(WriteFileAtomic(p, good + "# " + std::string(kShortcutSizeLimit, 'x') + "\n"));
       },
       "larger than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / "QEL.desktop";
    // mkfifo and create_symlink fail on an existing name. Removing a link leaves its target, so
    // real.desktop survives the loop.
    std::filesystem::remove(file);
    c.place(file);
    std::string err;
    EXPECT_FALSE(ReadShortcutTarget(file, &err).has_value());
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
  // At the limit it is still read.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "QEL.desktop", good + std::string(kShortcutSizeLimit - good.size() - 1, '#') + "\n"));
  // The padding fills the file to exactly the limit: 34 bytes of good, 8157 of # and a newline
  // make 8192.
  EXPECT_EQ(ReadShortcutTarget(dir_ / "QEL.desktop"), "/opt/qel/QEL");
}
