// How a peer's name enters a log line.
#include <gtest/gtest.h>

#include <string>

#include "host/links/wifi_direct/owner/owner_support.h"

namespace wfd_owner_test {
namespace {

using host::wfd::kLogNameBytes;
using host::wfd::LogSafeName;

TEST(LogSafeName, ShownAsItIsOrWithEachHiddenCharacterMarked) {
  const std::pair<std::string, std::string> table[] = {
      {"Galaxy Tab S9", "Galaxy Tab S9"},
      {"", ""},
      {"Máy tính bảng 🎨", "Máy tính bảng 🎨"},
      {"a\nb\r\tc", "a?b??c"},
      {std::string("nul\0x", 5), "nul?x"},
      {"\x1b[31mred\x7f", "?[31mred?"},
      {"\xc2\x85next line", "?next line"},                     // C1 control
      {"rtl\u202Eexe.txt", "rtl?exe.txt"},                      // right-to-left override
      {"\u2066iso\u2069 \u200F\u061C", "?iso? ??"},             // isolates and marks
      {"line\u2028sep", "line?sep"},
      {"\xff\xfe", "??"},                                        // no UTF-8
      {"\xc0\xaf", "??"},                                        // overlong
      {"\xed\xa0\x80", "???"},                                   // a surrogate
      {"cut \xe1\xbb", "cut ??"},                                // a sequence cut short
      {"\xf4\x90\x80\x80", "????"},                              // beyond U+10FFFF
  };
  for (const auto& [name, shown] : table) EXPECT_EQ(LogSafeName(name), shown) << name;
}

TEST(LogSafeName, LongNamesAreCutAtACharacter) {
  EXPECT_EQ(LogSafeName(std::string(kLogNameBytes, 'x')), std::string(kLogNameBytes, 'x'));
  EXPECT_EQ(LogSafeName(std::string(10000, 'x')), std::string(kLogNameBytes, 'x') + "…");
  // A two-byte letter that would straddle the limit is left out whole.
  const std::string name = std::string(kLogNameBytes - 1, 'x') + "é";
  EXPECT_EQ(LogSafeName(name), std::string(kLogNameBytes - 1, 'x') + "…");
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "ả\n";
  EXPECT_LE(LogSafeName(many).size(), kLogNameBytes + 3);
}

}  // namespace
}  // namespace wfd_owner_test
