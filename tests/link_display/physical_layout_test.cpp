// The millimetre layout: derivation from pixels, reconciling a saved layout, adjacency and the
// ruler geometry; and the pixel positions placed back from it.
#include "app/link/display/physical_layout.h"
#include "app/link/display/pixel_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app {

// DisplayPoint prints through the planning tests.
void PrintTo(const DisplayPoint& p, std::ostream* os);
// It lives in namespace app, next to PhysRect, so that GoogleTest can find it by
// argument-dependent lookup.
void PrintTo(const PhysRect& r, std::ostream* os) {
  *os << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const QString A = QStringLiteral("A"), B = QStringLiteral("B"), C = QStringLiteral("C");

// The id and the storage key differ on purpose: saved layouts are looked up by "kA", live ones by
// "A", so mixing the two shows up as a failure. The image area fills the whole panel.
PhysMonitor mon(const QString& id, PhysRect px, PhysSize mm, bool primary = false) {
  return PhysMonitor{id, QStringLiteral("k") + id, px, mm, PhysRect{0, 0, mm.width, mm.height}, primary};
}

// A 1920×1080 desk monitor of 527×296 mm at the origin, and 1280×800 tablets of 260×163 mm.
PhysMonitor desk() { return mon(A, {0, 0, 1920, 1080}, {527, 296}, true); }
// PhysRect takes edges, so the width and height are added to the corner here and in the next
// helper. Passing a size straight to PhysRect would give a wrong rectangle.
PhysMonitor tablet(const QString& id, double x, double y) { return mon(id, {x, y, x + 1280, y + 800}, {260, 163}); }
PhysRect mm(double l, double t, double w, double h) { return PhysRect{l, t, l + w, t + h}; }

// Expected values are written to two decimals, such as 28.13 for 28.1296, and the tolerance of
// 0.01 mm covers that rounding.
void expectNear(const PhysRect& got, const PhysRect& want, double tol = 0.01) {
  EXPECT_NEAR(got.left, want.left, tol);
  EXPECT_NEAR(got.top, want.top, tol);
  EXPECT_NEAR(got.right, want.right, tol);
  EXPECT_NEAR(got.bottom, want.bottom, tol);
}

// A missing id is recorded as a failure and yields a default point, so the caller's own comparison
// still runs.
DisplayPoint pointOf(const DisplayPositions& p, const QString& id) {
  for (const auto& [k, v] : p)
    if (k == id) return v;
  ADD_FAILURE() << "no position for " << id.toStdString();
  return {};
}

// ---- adjacency ----

TEST(PhysTouching, SidesInOrderAndTolerance) {
  // The side is the one of this rectangle on which the other lies. A corner contact has no shared
  // length, so it does not count even within the tolerance.
  const PhysRect a{0, 0, 100, 100};
  const struct {
    const char* what;
    PhysRect b;
    double tol;
    std::optional<PhysSide> want;
  } cases[] = {
      {"right", {100, 20, 150, 80}, 0, PhysSide::right},
      {"left", {-50, 20, 0, 80}, 0, PhysSide::left},
      {"below", {10, 100, 60, 150}, 0, PhysSide::bottom},
      {"above", {10, -50, 60, 0}, 0, PhysSide::top},
      {"corner only", {100, 100, 150, 150}, 1, std::nullopt},
      {"0.9 mm apart touches", {100.9, 0, 150, 50}, 1, PhysSide::right},
      {"1.1 mm apart does not", {101.1, 0, 150, 50}, 1, std::nullopt},
      {"pixels must coincide", {101, 0, 150, 50}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(touchingSide(a, c.b, c.tol), c.want) << c.what;
}

TEST(PhysSpanningTree, WalksFromTheRootsInSortedOrderAndLeavesLoneDisplaysOut) {
  // The layout is stored in the order C, B, A, so the expected edges show that the walk sorts the
  // ids itself. The root "absent" is skipped without an error.
  const PhysLayout layout{{C, mm(527, 0, 260, 163)},
                          {B, mm(0, 296, 527, 296)},
                          {A, mm(0, 0, 527, 296)},
                          {QStringLiteral("far"), mm(5000, 0, 10, 10)}};
  const auto edges = spanningTree(layout, {A, QStringLiteral("absent")});
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].toString(), QStringLiteral("A→B(bottom)"));
  EXPECT_EQ(edges[1].toString(), QStringLiteral("A→C(right)"));
  EXPECT_EQ(toString(PhysSide::top), QStringLiteral("PhysSide.top"));
}

TEST(PhysIds, CompareByCodeUnitsAndTheRootIsThePrimaryElseTheSmallest) {
  // Comparison is by character, not by number: '1' sorts before '2', so DISPLAY10 comes before
  // DISPLAY2. Capital letters come before small ones.
  EXPECT_TRUE(physIdLess(QStringLiteral("\\\\.\\DISPLAY10"), QStringLiteral("\\\\.\\DISPLAY2")));
  EXPECT_FALSE(physIdLess(QStringLiteral("b"), QStringLiteral("B")));
  EXPECT_EQ(physRootId({tablet(C, 0, 0), tablet(B, 0, 0)}), B);
  EXPECT_EQ(physRootId({tablet(C, 0, 0), desk()}), A);
  EXPECT_EQ(physRootId({}), QString());
}

// ---- derivation from pixels ----

TEST(PhysicalFromPixels, SharedPixelRowLiesAtTheSameMillimetreOnBothPanels) {
  // The panels share pixel rows 0 to 800, with row 400 in the middle. On A that row lies at 400 *
  // 296 / 1080 = 109.63 mm, on B at 81.5 mm below its top, so B's top is 109.63 - 81.5 = 28.13.
  const PhysLayout layout = physicalFromPixels({desk(), tablet(B, 1920, 0)});
  ASSERT_EQ(layout.ids(), (QList<QString>{A, B}));
  expectNear(*layout.find(A), mm(0, 0, 527, 296));
  expectNear(*layout.find(B), PhysRect{527, 28.13, 787, 191.13});
  // Row 400 of both panels.
  EXPECT_NEAR(400 * 296.0 / 1080, 109.63, 0.01);
  EXPECT_NEAR(layout.find(B)->top + 400 * 163.0 / 800, 109.63, 0.01);
}

TEST(PhysicalFromPixels, ADisplayTouchingNothingGoesRightOfAllTopAlignedWithTheHighest) {
  // B shares columns 0 to 1280 with A, so column 640 is matched: 175.67 mm on A less 130 mm on B
  // gives left 45.67. C touches neither, so it starts at the rightmost edge, 527, with its top at
  // the highest one, -163.
  const PhysLayout layout = physicalFromPixels({desk(), tablet(B, 0, -800), tablet(C, 9000, 9000)});
  expectNear(*layout.find(B), mm(45.67, -163, 260, 163));
  expectNear(*layout.find(C), mm(527, -163, 260, 163));
}

TEST(PhysicalFromPixels, FixedRectanglesStayAndTheOthersAttachToThem) {
  // Now A is the one that gives way. B's row 400 lies at 50 + 81.5 = 131.5 mm, so A's top is 131.5
  // - 109.63 = 21.87, and its right edge meets B's left at 600.
  const PhysLayout layout = physicalFromPixels({desk(), tablet(B, 1920, 0)}, PhysLayout{{B, mm(600, 50, 260, 163)}});
  expectNear(*layout.find(B), mm(600, 50, 260, 163));
  // A lies to B's left, with B's row 400 at A's row 400.
  expectNear(*layout.find(A), PhysRect{73, 21.87, 600, 317.87});
}

// ---- reconciling ----

TEST(ReconcilePhysical, ChangedSizeReattachesKeepingTheBottomEdge) {
  // The saved B is 163 mm high and ends level with A at 296. At the new height of 188 mm its top
  // becomes 296 - 188 = 108, so the alignment survives the change of size.
  PhysMonitor b = tablet(B, 1920, 0);
  b.sizeMm = {300, 188};
  b.imageMm = {0, 0, 300, 188};
  const PhysLayout saved{{QStringLiteral("kA"), mm(0, 0, 527, 296)}, {QStringLiteral("kB"), PhysRect{527, 133, 787, 296}}};
  const PhysReconcile r = reconcilePhysicalLayout({desk(), b}, saved);
  EXPECT_FALSE(r.rederived);
  EXPECT_TRUE(r.changed);
  expectNear(*r.layout.find(B), PhysRect{527, 108, 827, 296});
}

// A new display is a change but keeps the saved part; a full derivation follows when nothing is
// saved or when the saved side contradicts the pixels. In the last row A is attached to the saved
// B at (1000, 1000), and the move to A's origin then gives the same numbers as a derivation.
TEST(ReconcilePhysical, OutcomesAgainstTheSavedLayout) {
  const QList<PhysMonitor> mons{desk(), tablet(B, 1920, 0)};
  const PhysRect derivedB{527, 28.13, 787, 191.13};
  const struct {
    const char* what;
    PhysLayout saved;
    bool changed, rederived;
    PhysRect wantB;
  } cases[] = {
      {"nothing saved: derived", {}, true, true, derivedB},
      {"saved within 0.05 mm: unchanged",
       {{QStringLiteral("kA"), mm(0.04, 0, 527, 296)}, {QStringLiteral("kB"), mm(527.04, 100, 260, 163)}},
       false, false, mm(527, 100, 260, 163)},
      {"a new display is a change",
       {{QStringLiteral("kA"), mm(0, 0, 527, 296)}},
       true, false, derivedB},
      {"B saved on A's left while Windows has it right: rederived",
       {{QStringLiteral("kA"), mm(0, 0, 527, 296)}, {QStringLiteral("kB"), mm(-260, 0, 260, 163)}},
       true, true, derivedB},
      {"only B saved: the layout starts at B and is normalised to A",
       {{QStringLiteral("kB"), mm(1000, 1000, 260, 163)}},
       true, false, derivedB},
  };
  for (const auto& c : cases) {
    const PhysReconcile r = reconcilePhysicalLayout(mons, c.saved);
    EXPECT_EQ(r.changed, c.changed) << c.what;
    EXPECT_EQ(r.rederived, c.rederived) << c.what;
    // find returns a pointer that is dereferenced below, so both displays must be present before
    // the test goes on.
    ASSERT_TRUE(r.layout.contains(A) && r.layout.contains(B)) << c.what;
    expectNear(*r.layout.find(A), mm(0, 0, 527, 296));
    expectNear(*r.layout.find(B), c.wantB);
  }
  EXPECT_TRUE(reconcilePhysicalLayout({}, {}).layout.empty());
}

TEST(ReconcilePhysical, ADisplayNoLongerConnectedIsPlacedAfresh) {
  // B saved far from A and C: only the tree from the root keeps its place.
  const QList<PhysMonitor> mons{desk(), tablet(B, 1920, 0), tablet(C, -1280, 0)};
  const PhysLayout saved{{QStringLiteral("kA"), mm(0, 0, 527, 296)},
                         {QStringLiteral("kB"), mm(527, 50, 260, 163)},
                         {QStringLiteral("kC"), mm(-900, 0, 260, 163)}};
  // C is saved with its right edge at -640, 640 mm short of A. It is attached again on the left,
  // where the pixels have it, while B keeps its saved top of 50 instead of the derived 28.13.
  const PhysReconcile r = reconcilePhysicalLayout(mons, saved);
  EXPECT_FALSE(r.rederived);
  expectNear(*r.layout.find(B), mm(527, 50, 260, 163));
  expectNear(*r.layout.find(C), PhysRect{-260, 28.13, 0, 191.13});
}

TEST(NormalizePhysical, MovesTheRootToTheOriginOrLeavesALayoutWithoutIt) {
  const PhysLayout layout{{B, mm(10, 20, 5, 5)}, {A, mm(3, 4, 5, 5)}};
  // A's corner (3, 4) is taken from both rectangles, so B moves from (10, 20) to (7, 16). The
  // stored order stays B, A.
  const PhysLayout n = normalizePhysical({desk(), tablet(B, 0, 0)}, layout);
  EXPECT_EQ(n.ids(), (QList<QString>{B, A}));
  expectNear(*n.find(A), mm(0, 0, 5, 5));
  expectNear(*n.find(B), mm(7, 16, 5, 5));
  const PhysLayout noRoot{{B, mm(10, 20, 5, 5)}};
  EXPECT_EQ(normalizePhysical({desk(), tablet(B, 0, 0)}, noRoot), noRoot);
}

// With nothing remembered there is nothing to compare, so the answer is no change. Once sizes are
// remembered, a display missing from them counts as changed.
TEST(PixelSizesChanged, NothingRememberedNewDisplayOrNewSize) {
  const QList<PhysMonitor> mons{desk(), tablet(B, 1920, 0)};
  EXPECT_FALSE(pixelSizesChanged({}, mons));
  EXPECT_FALSE(pixelSizesChanged({{A, {1920, 1080}}, {B, {1280, 800}}}, mons));
  EXPECT_TRUE(pixelSizesChanged({{A, {1920, 1080}}}, mons));
  EXPECT_TRUE(pixelSizesChanged({{A, {1920, 1080}}, {B, {1280, 801}}}, mons));
}

// ---- ruler geometry ----

TEST(CenterOnAnchor, PrefersTheGivenAnchorAndCentresAlongTheSharedEdge) {
  const PhysLayout layout{{A, mm(0, 0, 527, 296)}, {B, mm(527, 0, 260, 163)}, {C, mm(527, 163, 260, 163)}};
  // C touches both A and B. With no preference A is chosen, and C is centred on A's whole height,
  // not on the shared part: 296 / 2 - 163 / 2 = 66.5.
  const auto first = centerOnAnchor(C, layout);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->anchor, A);
  EXPECT_EQ(first->side, PhysSide::right);
  EXPECT_EQ(first->topLeft, (PhysPoint{527, 148 - 81.5}));
  const auto preferred = centerOnAnchor(C, layout, B);
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->anchor, B);
  EXPECT_EQ(preferred->side, PhysSide::bottom);
  EXPECT_EQ(preferred->topLeft, (PhysPoint{527, 163}));
  EXPECT_FALSE(centerOnAnchor(QStringLiteral("none"), layout));
  EXPECT_FALSE(centerOnAnchor(A, PhysLayout{{A, mm(0, 0, 1, 1)}, {B, mm(5, 5, 1, 1)}}));
}

TEST(SlideRange, KeepsTenMillimetresOfEdgeWithAPartner) {
  const PhysLayout layout{{A, mm(0, 0, 527, 296)}, {B, mm(527, 28, 260, 163)}};
  // B's partner for a vertical slide is A. Keeping 10 mm in contact gives a top between 0 - 163 +
  // 10 = -153 and 296 - 10 = 286. Nothing lies above or below B, so the sideways range is
  // unbounded, as it is for an unknown id.
  const PhysSlideRange v = slideRange(layout, B, true);
  EXPECT_DOUBLE_EQ(v.lo, 0 - 163 + 10);
  EXPECT_DOUBLE_EQ(v.hi, 296 - 10);
  const PhysSlideRange h = slideRange(layout, B, false);
  EXPECT_EQ(h.lo, -kInf);
  EXPECT_EQ(h.hi, kInf);
  const PhysSlideRange none = slideRange(layout, QStringLiteral("none"), true);
  EXPECT_EQ(none.lo, -kInf);
}

TEST(ResizeAround, ThePointKeepsItsRelativePlace) {
  // The point lies a quarter of the way across and on the bottom edge. At the new size that gives
  // left 150 - 0.25 * 400 = 50 and top 200 - 50 = 150.
  const PhysRect r = resizeAround(mm(100, 100, 200, 100), {400, 50}, {150, 200});
  expectNear(r, mm(50, 150, 400, 50));
}

// ---- pixel placement ----

TEST(PixelsFromPhysical, TheInverseOfTheDerivationAndTheContactClamp) {
  // B's pixel position of 5000 must have no effect; its pixel size and millimetre rectangle
  // decide. In the second row the middle of the shared 13 mm would put B near y -744, but 64 rows
  // of contact allow no less than -800 + 64 = -736.
  const QList<PhysMonitor> mons{desk(), tablet(B, 5000, 5000)};
  const struct {
    const char* what;
    PhysRect b;
    DisplayPoint want;
  } cases[] = {
      {"beside, the derived layout", PhysRect{527, 28.1296, 787, 191.1296}, {1920, 0}},
      {"13 mm of edge: held at 64 rows of contact", mm(527, -150, 260, 163), {1920, -736}},
      {"left", mm(-260, 0, 260, 163), {-1280, -103}},
      {"below", mm(0, 296, 260, 163), {-166, 1080}},
  };
  for (const auto& c : cases) {
    const DisplayPositions p = pixelsFromPhysical(mons, PhysLayout{{A, mm(0, 0, 527, 296)}, {B, c.b}});
    ASSERT_EQ(p.size(), 2u) << c.what;
    EXPECT_EQ(p[0].first, A);
    EXPECT_EQ(p[0].second, (DisplayPoint{0, 0}));
    EXPECT_EQ(pointOf(p, B), c.want) << c.what;
  }
}

TEST(PixelsFromPhysical, AStackedTabletSlidesPastItsNeighbour) {
  const QList<PhysMonitor> mons{desk(), tablet(B, 0, 0), tablet(C, 0, 0)};
  // Taken alone, C would sit at y 511, but B ends at -103 + 800 = 697. C therefore slides down by
  // 697 - 511 = 186 and keeps its contact with A, and the report carries that shift with both ids.
  const PhysLayout layout{{A, mm(0, 0, 527, 296)}, {B, mm(527, 0, 260, 163)}, {C, mm(527, 163, 260, 163)}};
  PixelPlacementReport report;
  const DisplayPositions p = pixelsFromPhysical(mons, layout, &report);
  EXPECT_EQ(pointOf(p, B), (DisplayPoint{1920, -103}));
  EXPECT_EQ(pointOf(p, C), (DisplayPoint{1920, 697}));
  ASSERT_EQ(report.entries.size(), 1);
  EXPECT_EQ(report.entries[0], (PixelMove{B, {0, 186}, C, false}));
  EXPECT_EQ(report.involving(B).size(), 1);
  EXPECT_TRUE(report.involving(A).isEmpty());
}

TEST(PixelsFromPhysical, NoFreeSlidePositionPushesAwayFromTheParent) {
  // A is just 600 rows high here. To clear B, C would need y 696 or more, or -904 or less, while
  // contact with A allows -736 to 536. No slide works, so C moves right by B's width of 1280 and
  // the entry is marked as pushed.
  PhysMonitor a = mon(A, {0, 0, 1920, 600}, {527, 165}, true);
  const QList<PhysMonitor> mons{a, tablet(B, 0, 0), tablet(C, 0, 0)};
  const PhysLayout layout{{A, mm(0, 0, 527, 165)}, {B, mm(527, 0, 260, 163)}, {C, mm(527, 2, 260, 163)}};
  PixelPlacementReport report;
  const DisplayPositions p = pixelsFromPhysical(mons, layout, &report);
  EXPECT_EQ(pointOf(p, B), (DisplayPoint{1920, -104}));
  EXPECT_EQ(pointOf(p, C), (DisplayPoint{3200, -96}));
  ASSERT_EQ(report.entries.size(), 1);
  EXPECT_EQ(report.entries[0], (PixelMove{B, {1280, 0}, C, true}));
}

TEST(PixelsFromPhysical, ADisplayTouchingNothingJoinsTheNearestOnTheSideOfTheLargerGap) {
  // In the first row the gaps are 600 - 527 = 73 mm across and 400 - 296 = 104 mm down, so B goes
  // below. It lies wholly past A's right edge, so the contact clamp decides x: 1920 - 64 = 1856.
  // In the last row both gaps are 10 mm and the right side wins, with y 1080 - 64 = 1016.
  const QList<PhysMonitor> mons{desk(), tablet(B, 0, 0)};
  const struct {
    const char* what;
    PhysRect b;
    DisplayPoint want;
  } cases[] = {
      {"larger gap below", mm(600, 400, 260, 163), {1856, 1080}},
      {"larger gap right", mm(700, 100, 260, 163), {1920, 262}},
      {"equal gaps go sideways", mm(537, 306, 260, 163), {1920, 1016}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pointOf(pixelsFromPhysical(mons, PhysLayout{{A, mm(0, 0, 527, 296)}, {B, c.b}}), B), c.want) << c.what;
}

// An empty result means there is nothing to apply: the pixels already agree, or fewer than two of
// the connected displays are in the layout. A returned list holds the target positions, not the
// differences.
TEST(PixelsToResync, NoneWhenNothingMovesOrNothingToPlace) {
  const PhysLayout layout{{A, mm(0, 0, 527, 296)}, {B, mm(527, 28.1296, 260, 163)}};
  EXPECT_FALSE(pixelsToResync({desk(), tablet(B, 1920, 0)}, layout));
  EXPECT_FALSE(pixelsToResync({desk()}, layout));
  EXPECT_FALSE(pixelsToResync({desk(), tablet(C, 1920, 0)}, layout));
  const auto moved = pixelsToResync({desk(), tablet(B, 1920, 300)}, layout);
  ASSERT_TRUE(moved);
  EXPECT_EQ(pointOf(*moved, B), (DisplayPoint{1920, 0}));
}

TEST(ResolutionFits, OneVerdictPerResolutionAndTheSuggestedKey) {
  const QList<PhysMonitor> mons{desk(), tablet(B, 0, 0), tablet(C, 0, 0)};
  const PhysLayout layout{{A, mm(0, 0, 527, 296)}, {B, mm(527, 0, 260, 163)}, {C, mm(527, 163, 260, 163)}};
  const QList<DisplayMode> modes{{1280, 800, 60, 32}, {1280, 800, 120, 32}, {640, 400, 60, 32}};
  // The first two modes share one width and height, so three modes give two verdicts. The 186 px
  // is the same slide C makes in the stacked layout above. In the message, "lệch" is the offset
  // and "đẩy" marks a push.
  const QList<ResFit> fits = resolutionFits(mons, layout, C, modes, false);
  ASSERT_EQ(fits.size(), 2);
  EXPECT_EQ(fits[0].toString(), QStringLiteral("ResFit(1280x800, lệch 186 px)"));
  EXPECT_EQ(fits[1].resKey, QStringLiteral("640x400"));
  EXPECT_FALSE(fits[1].pushed);
  // Portrait keeps the key 1280x800, so the key alone does not tell the orientation; the shift
  // does change.
  const QList<ResFit> portrait = resolutionFits(mons, layout, C, {{1280, 800, 60, 32}}, true);
  ASSERT_EQ(portrait.size(), 1);
  EXPECT_EQ(portrait[0].resKey, QStringLiteral("1280x800"));
  EXPECT_NE(portrait[0].shiftPx, fits[0].shiftPx);
  EXPECT_TRUE(resolutionFits({desk()}, layout, A, modes, false).isEmpty());
  EXPECT_TRUE(resolutionFits(mons, layout, QStringLiteral("none"), modes, false).isEmpty());

  // The order of the list matters: when the first entry already fits, nothing is suggested.
  // Otherwise the choice falls on "c", which needs neither a shift nor a push; if no entry is like
  // that, the result is empty too, even when one is off by a mere 10 px.
  const struct {
    QList<ResFit> fits;
    std::optional<QString> want;
  } suggested[] = {
      {{}, std::nullopt},
      {{{"a", 0, false}, {"b", 0, true}}, std::nullopt},
      {{{"a", 300, true}, {"b", 10, true}, {"c", 0, false}}, QStringLiteral("c")},
      {{{"a", 300, true}}, std::nullopt},
  };
  for (const auto& s : suggested) EXPECT_EQ(suggestedResKey(s.fits), s.want);
  EXPECT_EQ((ResFit{"2560x1600", 185.5, true}).toString(), QStringLiteral("ResFit(2560x1600, lệch 186 px, đẩy)"));
}

// Converting NaN or a huge double to an integer is undefined in C++, so such values must be
// bounded before they become pixels. At 1e300 adding 260 changes nothing, which also makes that
// rectangle zero wide. The limit of 2000 leaves room around the contact range for B beside A, -736
// to 1016.
TEST(PixelsFromPhysical, DegenerateAndExtremeLayoutsStayFinite) {
  const QList<PhysMonitor> mons{desk(), tablet(B, 0, 0)};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PhysRect layouts[] = {mm(1e300, -1e300, 260, 163), PhysRect{nan, nan, nan, nan}, mm(527, 1e15, 260, 163)};
  for (const auto& b : layouts) {
    const DisplayPositions p = pixelsFromPhysical(mons, PhysLayout{{A, mm(0, 0, 527, 296)}, {B, b}});
    ASSERT_EQ(p.size(), 2u);
    EXPECT_LE(std::abs(pointOf(p, B).y), 2000);
  }
}

}  // namespace
}  // namespace app
