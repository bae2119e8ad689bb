/*
 * Checks the pixel arithmetic that places one dragged display against the others and then moves
 * the whole desktop so that the primary sits at the origin. Snapping is tested first on bare
 * rectangles, then as a step of planning, which feeds it the other displays and shifts the result,
 * and last comes the shift alone. Bad input shows in two ways: an unknown name gives an empty
 * result, while sizes or coordinates that cannot be placed throw. Most tests walk a table whose
 * first column names the row in a failure message.
 */
#include "app/link/display/display_planning.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace app {

// GoogleTest finds these printers by argument-dependent lookup, so they must stay in namespace
// app. They also stay outside the anonymous namespace, because the physical layout tests declare
// the DisplayPoint one and link to this definition.
void PrintTo(const DisplayPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
void PrintTo(const DisplayPlacement& p, std::ostream* os) {
  *os << p.gdiName.toStdString() << " (" << p.x << ", " << p.y << ")";
}

namespace {

// The 32-bit limits are held as qint64 so that expressions such as i32max + 1 in the tables do not
// overflow.
constexpr qint64 i32max = std::numeric_limits<int32_t>::max();
constexpr qint64 i32min = std::numeric_limits<int32_t>::min();
constexpr qint64 i64max = std::numeric_limits<qint64>::max();
constexpr qint64 i64min = std::numeric_limits<qint64>::min();

// A DisplayRect is x, y, width, height, not four edges. For a display 800 tall beside this one,
// the guides are y 0 (tops level) and y 1080 - 800 = 280 (bottoms level).
const DisplayRect kFullHd{0, 0, 1920, 1080};

// The rows at y 100 and y 130 bracket the default threshold: 100 units from the top guide still
// snaps to 0, 130 does not. The centre guide for heights 101 and 200 is (101 - 200) / 2 = -49.5,
// which becomes -49. In the row with two equally near displays, x 99 is the proof of the choice:
// it shares one unit with the first display, while the second would have needed at least 101.
TEST(SnapDisplayPosition, PlacesBesideTheNearestAndLinesUpWithGuides) {
  const struct {
    const char* what;
    QList<DisplayRect> others;
    qint64 x, y, w, h;
    SnapOptions options;
    DisplayPoint want;
  } cases[] = {
      {"no others: unchanged", {}, -7, 9, 0, 0, {}, {-7, 9}},
      {"right, top guide exactly at the threshold", {kFullHd}, 2000, 100, 1280, 800, {}, {1920, 0}},
      {"right, no guide within the threshold", {kFullHd}, 2000, 150, 1280, 800, {}, {1920, 150}},
      {"left", {kFullHd}, -1500, 500, 1280, 800, {}, {-1280, 500}},
      {"below, left edges lined up", {kFullHd}, 60, 1200, 800, 600, {}, {0, 1080}},
      {"above", {kFullHd}, 500, -900, 800, 600, {}, {500, -600}},
      {"clamped to share one unit of edge", {{0, 0, 100, 100}}, 500, 150, 100, 100, {.guideThreshold = 50}, {100, 99}},
      {"threshold 0 takes no near guide", {kFullHd}, 2000, 1, 1280, 800, {.guideThreshold = 0}, {1920, 1}},
      {"threshold 0 takes an exact guide", {kFullHd}, 2000, 280, 1280, 800, {.guideThreshold = 0}, {1920, 280}},
      {"negative threshold takes none", {kFullHd}, 2000, 0, 1280, 800, {.guideThreshold = -1}, {1920, 0}},
      {"guides tie: the first one", {kFullHd}, 2000, 140, 1280, 800, {.guideThreshold = 140}, {1920, 0}},
      {"no centre guide by default", {kFullHd}, 2000, 130, 1280, 800, {}, {1920, 130}},
      {"centre guide", {kFullHd}, 2000, 130, 1280, 800, {.centerGuides = true}, {1920, 140}},
      {"centre guide truncates toward zero", {{0, 0, 100, 101}}, 150, -40, 100, 200, {.centerGuides = true},
       {100, -49}},
      {"guides of a display other than the nearest",
       {kFullHd, {-3000, 300, 500, 500}}, 2000, 330, 1280, 800, {}, {1920, 300}},
      {"nearest tie: the earlier one", {{0, 0, 100, 100}, {200, 0, 100, 100}}, 100, 150, 100, 100,
       {.guideThreshold = 0}, {99, 100}},
      {"overlapping: pushed out along the smaller overlap", {kFullHd}, 200, 200, 1280, 800, {}, {200, 1080}},
      {"one unit each still shares an edge", {{0, 0, 1, 1}}, 5, 0, 1, 1, {}, {1, 0}},
      {"beyond 32 bits", {{i32max - 1919, 0, 1920, 1080}}, i32max, 100, 1280, 800, {}, {i32max + 1, 0}},
      {"far from the origin", {{i32min, i32min, 1920, 1080}}, i32min - 1300, i32min + 100, 1280, 800, {},
       {i32min - 1280, i32min}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapDisplayPosition(c.x, c.y, c.w, c.h, c.others, c.options), c.want) << c.what;
  }
}

TEST(SnapDisplayPosition, EmptyClampRangeOrOverflowIsAnError) {
  // Sizes that leave no unit of edge to share.
  EXPECT_THROW(snapDisplayPosition(5, 0, 0, 0, {{0, 0, 0, 0}}, {}), std::invalid_argument);
  // Sharing one unit of edge needs y to be at least 0 - 0 + 1 = 1 and at most 0 + 0 - 1 = -1,
  // which no value meets.
  EXPECT_THROW(snapDisplayPosition(5, 0, 1, 0, {{0, 0, 1, 0}}, {}), std::invalid_argument);
  // A negative height empties the range too: y would have to be at least 0 + 200 + 1 = 201 and at
  // most 99. The next line does the same with the width.
  EXPECT_THROW(snapDisplayPosition(500, 0, 100, -200, {{0, 0, 100, 100}}, {}), std::invalid_argument);
  EXPECT_THROW(snapDisplayPosition(0, 500, -300, 100, {{0, 0, 100, 100}}, {}), std::invalid_argument);
  // Positions whose edges do not fit 64 bits.
  EXPECT_THROW(snapDisplayPosition(i64max - 5, 200, 10, 10, {{i64max - 10, 0, 100, 100}}, {}), std::out_of_range);
  // The requested rectangle itself fits 64 bits here, so the error has to come from a value worked
  // out on the way, not from the input edges.
  EXPECT_THROW(snapDisplayPosition(i64min + 200, 20, 10, 10, {{i64min, 0, 100, 100}}, {}), std::out_of_range);
  // The right edge is i64min + i64max = -1, which fits. The overlap is 9 wide and 10 high, so the
  // way out is to the left, and -10 - i64max lies 9 below i64min.
  EXPECT_THROW(snapDisplayPosition(i64min, 0, i64max, 10, {{-10, 0, 100, 100}}, {}), std::out_of_range);
}

DisplayInfo display(QString name, qint64 x, qint64 y, qint64 w, qint64 h, bool primary = false) {
  DisplayInfo d;
  d.gdiName = std::move(name);
  d.posX = x;
  d.posY = y;
  d.width = w;
  d.height = h;
  d.isPrimary = primary;
  return d;
}

using Placements = QList<DisplayPlacement>;

// Snapping comes before the shift. When A is dropped at (200, 1100) it snaps to (200, 800) under
// B; taking that from both displays leaves A at (0, 0) and B at (1720, -800). The last column is
// the moved display's position after the shift, so it must agree with its entry in the list.
TEST(PlanDisplayLayout, SnapsTheMovedDisplayAndKeepsThePrimaryAtTheOrigin) {
  const QList<DisplayInfo> two{display("A", 0, 0, 1920, 1080, true), display("B", 1920, 0, 1280, 800)};
  const struct {
    const char* what;
    QList<DisplayInfo> displays;
    QString moved;
    qint64 x, y;
    Placements want;
    DisplayPoint final;
  } cases[] = {
      {"secondary to the left, bottoms lined up", two, "B", -1400, 300, {{"A", 0, 0}, {"B", -1280, 280}}, {-1280, 280}},
      {"primary moved: the others shift", two, "A", 200, 1100, {{"A", 0, 0}, {"B", 1720, -800}}, {0, 0}},
      {"single primary", {display("A", 0, 0, 1920, 1080, true)}, "A", 300, -40, {{"A", 0, 0}}, {0, 0}},
      {"single secondary", {display("A", 0, 0, 1920, 1080)}, "A", 300, -40, {{"A", 300, -40}}, {300, -40}},
      {"the last primary flag counts",
       {display("A", 0, 0, 1920, 1080, true), display("B", 1920, 0, 1280, 800, true)}, "A", -3000, 0,
       {{"A", -1920, 0}, {"B", 0, 0}}, {-1920, 0}},
      {"a repeated name keeps its first place and its last position",
       {display("B", 1920, 0, 1280, 800), display("A", 0, 0, 1920, 1080, true), display("C", 0, 1080, 1920, 1080),
        display("B", 3200, 0, 1280, 800)},
       "C", 100, 1200, {{"B", 3200, 0}, {"A", 0, 0}, {"C", 0, 1080}}, {0, 1080}},
      {"overlapping displays", {display("A", 0, 0, 1920, 1080, true), display("B", 100, 100, 1280, 800)}, "B", 200,
       200, {{"A", 0, 0}, {"B", 200, 1080}}, {200, 1080}},
      {"a display Windows gave no size", {display("A", 0, 0, 1920, 1080, true), display("B", 0, 0, 0, 0)}, "B", 2000,
       50, {{"A", 0, 0}, {"B", 1920, 0}}, {1920, 0}},
      {"no primary: nothing shifts", {display("A", 100, 100, 1920, 1080), display("B", 2020, 100, 1280, 800)}, "B",
       2100, 150, {{"A", 100, 100}, {"B", 2020, 100}}, {2020, 100}},
  };
  for (const auto& c : cases) {
    const auto plan = planDisplayLayout(c.displays, c.moved, c.x, c.y);
    // The plan is an optional that the next lines dereference, so a missing one has to end the
    // test here.
    ASSERT_TRUE(plan) << c.what;
    EXPECT_EQ(plan->first, c.want) << c.what;
    EXPECT_EQ(plan->second, c.final) << c.what;
  }
}

TEST(PlanDisplayLayout, UnknownNameAndUnplannableLayouts) {
  const QList<DisplayInfo> two{display("A", 0, 0, 1920, 1080, true), display("B", 1920, 0, 1280, 800)};
  EXPECT_FALSE(planDisplayLayout(two, "C", 0, 0));
  EXPECT_FALSE(planDisplayLayout({}, "A", 0, 0));
  EXPECT_FALSE(planDisplayLayout(two, "a", 0, 0)) << "names compare exactly";

  // With both displays 0 by 0 there is no edge to share, and the snapping error passes through the
  // planner to the caller.
  EXPECT_THROW(planDisplayLayout({display("A", 0, 0, 0, 0, true), display("B", 0, 0, 0, 0)}, "B", 10, 10),
               std::invalid_argument);

  // Shifting to the primary would carry a display outside the desktop's 32-bit coordinates.
  const QList<DisplayInfo> far{display("A", i32min, 0, 1920, 1080, true), display("B", i32min + 1920, 0, 1280, 800),
                               display("C", i32max - 100, 0, 100, 100)};
  // The shift adds 2147483648 to each x. That brings A to 0, but it carries C from i32max - 100 to
  // 4294967195, past the 32-bit limit.
  EXPECT_THROW(planDisplayLayout(far, "B", i32min + 2000, 0), std::out_of_range);
  // The same layout near the origin plans fine.
  const QList<DisplayInfo> near{display("A", i32min, 0, 1920, 1080, true), display("B", i32min + 1920, 0, 1280, 800)};
  // A still starts at i32min; what differs is that C is gone. The input may lie at the very edge
  // of the range as long as the shifted result fits.
  const auto plan = planDisplayLayout(near, "B", i32min + 2000, 0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->first, (Placements{{"A", 0, 0}, {"B", 1920, 0}}));
}

// Without a primary, or with a name that is not in the list, the positions come back untouched.
// Otherwise A's (10, -5) is subtracted from every entry and the order stays: B goes from (1920, 0)
// to (1910, 5).
TEST(NormalizeToPrimary, ShiftsEveryPositionByThePrimarysOnly) {
  const DisplayPositions positions{{"B", {1920, 0}}, {"A", {10, -5}}, {"C", {-1280, 200}}};
  EXPECT_EQ(normalizeToPrimary(positions, std::nullopt), positions);
  EXPECT_EQ(normalizeToPrimary(positions, QString("X")), positions);
  EXPECT_EQ(normalizeToPrimary(positions, QString("A")),
            (DisplayPositions{{"B", {1910, 5}}, {"A", {0, 0}}, {"C", {-1290, 205}}}));
  const DisplayPositions atOrigin{{"B", {1920, 0}}, {"A", {0, 0}}};
  EXPECT_EQ(normalizeToPrimary(atOrigin, QString("A")), atOrigin);
  EXPECT_TRUE(normalizeToPrimary({}, QString("A")).empty());
  EXPECT_THROW(normalizeToPrimary({{"B", {i64min, 0}}, {"A", {1, 0}}}, QString("A")), std::out_of_range);
}

}  // namespace
}  // namespace app
