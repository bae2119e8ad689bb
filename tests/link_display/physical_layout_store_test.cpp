// The stored millimetre layout and diagonals: what loads, what is skipped and kept, what a
// save writes back.
#include "app/link/display/physical_layout_store.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// The stored form is left, top, width, height, while PhysRect holds four edges, so [1.5,-2,10,20]
// loads with right 11.5 and bottom 18. An entry that cannot be used goes to the kept set instead
// of being lost.
TEST(SavedPhysLayout, GoodEntriesLoadBadOnesAreKeptAside) {
  const struct {
    const char* what;
    const char* text;  // the entry of "k"
    std::optional<PhysRect> loaded;
    bool kept;
  } cases[] = {
      {"four numbers", R"("k":[1.5,-2,10,20])", PhysRect{1.5, -2, 11.5, 18}, false},
      {"integers", R"("k":[0,0,527,296])", PhysRect{0, 0, 527, 296}, false},
      {"three numbers", R"("k":[1,2,3])", std::nullopt, true},
      {"five numbers", R"("k":[1,2,3,4,5])", std::nullopt, true},
      {"strings", R"("k":["0","0","10","10"])", std::nullopt, true},
      {"zero width", R"("k":[0,0,0,10])", std::nullopt, true},
      {"negative height", R"("k":[0,0,10,-1])", std::nullopt, true},
      {"1e300", R"("k":[1e300,0,10,10])", std::nullopt, true},
      {"null", R"("k":null)", std::nullopt, true},
      {"object", R"("k":{"l":0})", std::nullopt, true},
      {"nested array", R"("k":[[0],0,1,1])", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A good entry stands before the tested one, which shows that a bad neighbour does not stop it
    // from loading.
    const SavedPhysLayout s = readPhysLayout(QStringLiteral("{\"ok\":[1,1,1,1],") + QString::fromUtf8(c.text) + "}");
    EXPECT_FALSE(s.error);
    // find gives a pointer that is null for a missing key, so the value is copied into an optional
    // to compare with the expected one.
    EXPECT_EQ(s.rects.find(QStringLiteral("k")) ? std::optional(*s.rects.find(QStringLiteral("k"))) : std::nullopt,
              c.loaded);
    EXPECT_EQ(s.kept.contains("k"), c.kept);
    // One bad entry never costs the others.
    EXPECT_TRUE(s.rects.contains(QStringLiteral("ok")));
  }
}

// The messages are Vietnamese: the first means invalid JSON, the second not a JSON object. The
// number 1e400 exceeds a double and fails the whole text, unlike 1e300 above, which parses and
// costs just its own entry.
TEST(SavedPhysLayout, AnUnreadableTextLoadsNothing) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "JSON không hợp lệ"},
      {"{\"a\":[0,0,1", "JSON không hợp lệ"},
      {"{\"a\":[NaN,0,1,1]}", "JSON không hợp lệ"},
      {"{\"a\":[0,0,1e400,1]}", "JSON không hợp lệ"},
      {"[1,2,3,4]", "không phải đối tượng JSON"},
      {"\"text\"", "không phải đối tượng JSON"},
  };
  for (const auto& c : cases) {
    const SavedPhysLayout s = readPhysLayout(QString::fromUtf8(c.text));
    ASSERT_TRUE(s.error) << c.text;
    EXPECT_EQ(*s.error, QString::fromUtf8(c.error)) << c.text;
    EXPECT_TRUE(s.rects.empty());
  }
  // These brackets are never closed either, yet the error names the nesting as too deep, so depth
  // takes precedence over plain invalid JSON.
  EXPECT_EQ(readPhysLayout(QString(100'000, QLatin1Char('['))).error, QStringLiteral("JSON lồng quá sâu"));
}

TEST(SavedPhysLayout, SavingRoundsToHundredthsAndWritesKeptEntriesUnlessSetAnew) {
  const SavedPhysLayout loaded = readPhysLayout(QStringLiteral(R"({"a":[1,2,3],"b":"x","c":[0,0,1,1]})"));
  PhysLayout saved = loaded.rects;
  // Only "c" loaded, so "a" is added after it. Its width 260.1 - 0.004 = 260.096 is written as
  // 260.1, and its old three-number value must not come back from the kept set.
  saved.set(QStringLiteral("a"), PhysRect{0.004, 28.1296, 260.1, 191.1296});
  const QString text = writePhysLayout(saved, loaded.kept);
  EXPECT_EQ(text, QStringLiteral(R"({"c":[0.0,0.0,1.0,1.0],"a":[0.0,28.13,260.1,163.0],"b":"x"})"));
  const SavedPhysLayout again = readPhysLayout(text);
  EXPECT_NEAR(again.rects.find(QStringLiteral("a"))->top, 28.13, 1e-9);
  EXPECT_TRUE(again.kept.contains("b"));
}

// Being positive is not enough: 1e300 is kept aside as well, and so is "12", because a string is
// not read as a number.
TEST(SavedPhysOverrides, PositiveNumbersLoadTheRestIsKept) {
  const SavedPhysOverrides s = readPhysOverrides(
      QStringLiteral(R"({"a":12.9,"b":0,"c":-1,"d":"12","e":null,"f":1e300,"g":[1],"h":27})"));
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.inches, (std::map<QString, double>{{QStringLiteral("a"), 12.9}, {QStringLiteral("h"), 27}}));
  for (const char* k : {"b", "c", "d", "e", "f", "g"}) EXPECT_TRUE(s.kept.contains(k)) << k;
  EXPECT_TRUE(readPhysOverrides(QStringLiteral("{")).error);
  EXPECT_TRUE(readPhysOverrides(QStringLiteral("12")).error);

  std::map<QString, double> inches = s.inches;
  inches[QStringLiteral("d")] = 15;
  const SavedPhysOverrides again = readPhysOverrides(writePhysOverrides(inches, s.kept));
  EXPECT_EQ(again.inches.at(QStringLiteral("d")), 15);
  // Six entries were kept at first. Writing a real value for "d" replaces its kept string, which
  // leaves five.
  EXPECT_EQ(again.kept.size(), 5u);
}

}  // namespace
}  // namespace app
