/*
 * Checks the conversion of UTF-16 and command line text to UTF-8: an unpaired surrogate empties
 * the whole result, and overlong text is cut at 32767 units.
 */
#include <gtest/gtest.h>

#include "host/text.h"

TEST(Text, WideToUtf8) {
  EXPECT_EQ(host::WideToUtf8(nullptr), "");
  EXPECT_EQ(host::WideToUtf8(u""), "");
  EXPECT_EQ(host::WideToUtf8(u"QEL --side"), "QEL --side");
  EXPECT_EQ(host::WideToUtf8(u"Tiếng Việt"), "Tiếng Việt");
  EXPECT_EQ(host::WideToUtf8(u"a\U0001F600b"), "a\xF0\x9F\x98\x80" "b");
  const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t lone_low[] = {0xDE00, 0};
  EXPECT_EQ(host::WideToUtf8(lone_high), "");
  EXPECT_EQ(host::WideToUtf8(lone_low), "");
  std::u16string longText(40000, u'x');
  EXPECT_EQ(host::WideToUtf8(longText.c_str()).size(), 32767u);
}

TEST(Text, ArgumentsKeepValidUtf8AndEmptyTheRest) {
  char a0[] = "QEL", a1[] = "--side", a2[] = "\xC3\x28", a3[] = "ti\xE1\xBA\xBFng", a4[] = "\xED\xA0\x80";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  std::vector<int> bad;
  auto args = host::CommandLineArgumentsUtf8(5, argv, &bad);
  EXPECT_EQ(args, (std::vector<std::string>{"--side", "", "tiếng", ""}));
  // These are positions in argv, where the program name is 0. The returned list leaves that name
  // out, so argv[2] is its element 1.
  EXPECT_EQ(bad, (std::vector<int>{2, 4}));
  EXPECT_FALSE(host::IsValidUtf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(host::IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(host::IsValidUtf8("\xE2\x82"));      // cut
  EXPECT_TRUE(host::IsValidUtf8("\xF0\x9F\x98\x80"));
}
