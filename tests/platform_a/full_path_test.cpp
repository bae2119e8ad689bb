/*
 * Checks how relative, dotted and overlong names become full paths, and how a path prefix is
 * matched without regard to letter case. InFolder switches the working folder of the whole process
 * for one test, which then compares against the folder it reads back. The other tests work on
 * literal strings and touch no files.
 */
#include "platform/base/full_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace platform;

namespace {

// Runs the body in another working folder and goes back.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  // Going back in the destructor also covers a test that a failed ASSERT leaves early.
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace

TEST(FullPath, RelativeAgainstTheWorkingFolderDotsResolved) {
  const auto tmp = std::filesystem::temp_directory_path();
  InFolder in(tmp);
  // Read back rather than taken from tmp, which may end in a slash or pass through a link and
  // would then not match.
  const std::string cwd = std::filesystem::current_path().string();
  std::string full;
  ASSERT_TRUE(FullPathName("lib.so", &full));
  EXPECT_EQ(full, cwd + "/lib.so");
  ASSERT_TRUE(FullPathName("./a/../b/./c.so", &full));
  EXPECT_EQ(full, cwd + "/b/c.so");
  ASSERT_TRUE(FullPathName("/x/y/../z", &full));
  EXPECT_EQ(full, "/x/z");
  ASSERT_TRUE(FullPathName("/x/dir/", &full));
  EXPECT_EQ(full, "/x/dir/");
  EXPECT_FALSE(FullPathName("", &full));
}

TEST(FullPath, TheLimitCountsWideCharactersAndTheTerminator) {
  std::string full;
  // One slash and 258 letters make 259 characters, 260 with the terminator: the longest name
  // accepted.
  const std::string at259 = "/" + std::string(258, 'a');
  ASSERT_TRUE(FullPathName(at259, &full));
  EXPECT_EQ(full, at259);
  EXPECT_FALSE(FullPathName(at259 + "a", &full));
  EXPECT_EQ(full, at259);  // untouched on failure
  // "ư" is one wide character in two bytes.
  std::string wide = "/";
  for (int i = 0; i < 258; ++i) wide += "ư";
  EXPECT_TRUE(FullPathName(wide, &full));
  EXPECT_FALSE(FullPathName(wide + "a", &full));
  // A character outside the basic plane takes two.
  EXPECT_FALSE(FullPathName("/" + std::string(257, 'a') + "😀", &full));
  // The slash, 256 letters and a pair of units come to 259 and fit; with 257 letters it is 260.
  EXPECT_TRUE(FullPathName("/" + std::string(256, 'a') + "😀", &full));
}

TEST(FullPath, PrefixIgnoresLetterCase) {
  EXPECT_TRUE(StartsWithNoCase("/r/PROGRAM files/Q/x.so", "/r/Program Files/"));
  EXPECT_TRUE(StartsWithNoCase("/r/Program Files/", "/r/Program Files/"));
  // The slash that ends the prefix must match too, so the folder's own name without it does not
  // count.
  EXPECT_FALSE(StartsWithNoCase("/r/Program Files", "/r/Program Files/"));
  EXPECT_FALSE(StartsWithNoCase("/r/Program FilesX/x", "/r/Program Files/"));
  EXPECT_TRUE(StartsWithNoCase("anything", ""));
}
