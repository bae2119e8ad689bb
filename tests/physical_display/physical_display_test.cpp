// Display sizes in millimetres from EDIDs, display paths, tablet metrics and user diagonals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/link/display/display_models.h"
#include "app/link/display/physical_display.h"

namespace {

using namespace app;
using engine::EncodableMap;
using engine::EncodableValue;

// An absolute tolerance that only absorbs double rounding. Expected values are therefore written
// exactly, or computed in the test when they have no short decimal form.
constexpr double kEps = 1e-9;

// EXPECT_NEAR also fails on NaN, so an expected {0, 0} proves as well that no division by zero
// leaked through.
void ExpectNear(const PhysSize& got, const PhysSize& want, double eps = kEps) {
  EXPECT_NEAR(got.width, want.width, eps);
  EXPECT_NEAR(got.height, want.height, eps);
}

void ExpectNear(const PhysRect& got, const PhysRect& want, double eps = kEps) {
  EXPECT_NEAR(got.left, want.left, eps);
  EXPECT_NEAR(got.top, want.top, eps);
  EXPECT_NEAR(got.right, want.right, eps);
  EXPECT_NEAR(got.bottom, want.bottom, eps);
}

// An EDID base block: header, "QEL" 0x1234 serial 7, the basic size, and descriptors placed by
// the helpers below.
struct Edid {
  // Bytes that no helper writes stay 0, including the checksum in byte 127. The tests rely on
  // parseEdid accepting a block whose sum is wrong.
  QByteArray b = QByteArray(128, 0);
  Edid(int widthCm, int heightCm) {
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (int i = 0; i < 8; ++i) b[i] = char(header[i]);
    // Three five-bit letters with A = 1, high byte first: Q, E, L are 17, 5, 12, or 10001 00101
    // 01100, which makes 0x44AC.
    b[8] = char(0x44);  // Q E L
    b[9] = char(0xAC);
    // Product code and serial are stored low byte first, unlike the manufacturer.
    b[10] = char(0x34);
    b[11] = char(0x12);
    b[12] = 7;
    b[21] = char(widthCm);
    b[22] = char(heightCm);
  }
  // Splits each value into a low byte and a high nibble: 527 x 296 mm is 0x20F x 0x128, giving
  // bytes 0x0F, 0x28 and a shared 0x21. Values must stay within 0 to 4095, since a larger height
  // in millimetres would spill into the width's nibble. Returns the block itself so that calls
  // chain; on a temporary, the result is usable only within the same full expression.
  Edid& timing(int slot, int activeW, int activeH, int wMm, int hMm) {
    b[slot] = 1;  // a pixel clock: a detailed timing
    b[slot + 2] = char(activeW & 0xFF);
    b[slot + 4] = char((activeW >> 8) << 4);
    b[slot + 5] = char(activeH & 0xFF);
    b[slot + 7] = char((activeH >> 8) << 4);
    b[slot + 12] = char(wMm & 0xFF);
    b[slot + 13] = char(hMm & 0xFF);
    b[slot + 14] = char(((wMm >> 8) << 4) | (hMm >> 8));
    return *this;
  }
  // Bytes slot to slot + 2 must still be 0, because a non-zero clock there would make this a
  // timing; do not reuse a slot given to timing(). Text past 13 bytes is cut and shorter text is
  // padded with spaces, so the parser has to drop what follows the line feed.
  Edid& name(int slot, const QByteArray& text) {
    b[slot + 3] = char(0xFC);
    for (int i = 0; i < 13; ++i) b[slot + 5 + i] = i < text.size() ? text[i] : ' ';
    return *this;
  }
};

// ---- EDID ----

TEST(ParseEdid, ReadsTheBaseBlock) {
  Edid e(53, 30);
  e.timing(54, 2560, 1440, 527, 296).name(72, "Studio 27\n").name(90, " Second\n");
  e.b[13] = 1;  // serial 263
  // A second block of 128 bytes follows, as with an EDID extension, and must not disturb the base
  // block's values.
  const auto info = parseEdid(e.b + QByteArray(128, 1));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->manufacturer, "QEL");
  EXPECT_EQ(info->productCode, 0x1234);
  EXPECT_EQ(info->serial, 263u);
  EXPECT_EQ(info->name, "Second");  // the last name descriptor, trimmed
  EXPECT_EQ(info->activeWidth, 2560);
  EXPECT_EQ(info->activeHeight, 1440);
  EXPECT_EQ(info->dtdWidthMm, 527);
  EXPECT_EQ(info->dtdHeightMm, 296);
  // The product code appears in hexadecimal, the serial in decimal.
  EXPECT_EQ(info->key(), "edid:QEL-1234-263-Second");
  ExpectNear(*info->panelMm(), {527, 296});  // within 15 % of 53 x 30 cm

  // Every byte high: the serial needs all 32 bits, the sizes the high nibbles.
  Edid full(255, 255);
  // Covers manufacturer, product code and serial together. A byte read as a signed char would
  // sign-extend and spoil the combined values.
  for (int i = 8; i < 16; ++i) full.b[i] = char(0xFF);
  full.timing(54, 4095, 4095, 4095, 4095);
  const auto big = parseEdid(full.b);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->serial, 0xFFFFFFFFu);
  EXPECT_EQ(big->productCode, 0xFFFF);
  // Each five-bit letter is 31, beyond Z at 26; 64 + 31 is the character code of the underscore.
  EXPECT_EQ(big->manufacturer, "___");
  EXPECT_EQ(big->dtdWidthMm, 4095);
  EXPECT_EQ(big->activeHeight, 4095);
}

TEST(ParseEdid, RefusesShortOrHeaderlessBytes) {
  EXPECT_FALSE(parseEdid(std::nullopt));
  EXPECT_FALSE(parseEdid(QByteArray()));
  // One byte short of a base block, with a valid header.
  EXPECT_FALSE(parseEdid(Edid(53, 30).b.left(127)));
  Edid bad(53, 30);
  bad.b[7] = 1;
  EXPECT_FALSE(parseEdid(bad.b));
  DisplayInfo d;
  d.edid = Edid(53, 30).b;
  // The same object is asked again after its bytes change, so edidInfo() must follow the current
  // edid and not an earlier result.
  EXPECT_EQ(d.edidInfo(), parseEdid(d.edid));
  d.edid = QByteArray(128, 0);
  EXPECT_FALSE(d.edidInfo());
}

TEST(ParseEdid, DescriptorsAndNames) {
  // No name: empty, and the key ends in "-".
  const auto noName = parseEdid(Edid(53, 30).timing(54, 1920, 1080, 527, 296).b);
  ASSERT_TRUE(noName);
  EXPECT_EQ(noName->name, "");
  EXPECT_TRUE(noName->key().endsWith("-7-"));

  // A timing after a name descriptor is not the first descriptor: no timing size.
  const auto late = parseEdid(Edid(0, 0).name(54, "Late\n").timing(72, 1920, 1080, 527, 296).b);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->name, "Late");
  EXPECT_EQ(late->activeWidth, 0);
  EXPECT_EQ(late->dtdWidthMm, 0);
  // The basic size is 0 x 0 as well, which leaves nothing to fall back on.
  EXPECT_FALSE(late->panelMm());

  // A name stops at 0x00 too; Latin-1 bytes are kept as characters.
  QByteArray latin("Caf\xE9", 4);
  // The zero is appended as a single char because a C string would end at it, and "junk" would
  // never reach the descriptor.
  latin.append('\0').append("junk");
  EXPECT_EQ(parseEdid(Edid(1, 1).name(108, latin).b)->name, QStringLiteral("Café"));
}

// The basic size is in whole centimetres and the timing's in millimetres. When they disagree, the
// one whose ratio is closer to the active pixels wins: 600:340 is 1.765 and 160:90 is 1.778, so
// 1920 x 1080 picks the second and a square picture the first. The last two rows fix the timing's
// minimum at 20 mm a side, inclusive.
TEST(EdidPanelSize, ChoosesBetweenTimingAndBasicSize) {
  struct Case {
    int wCm, hCm, activeW, activeH, wMm, hMm;
    std::optional<PhysSize> want;
  } cases[] = {
      {53, 30, 1920, 1080, 527, 296, PhysSize{527, 296}},  // agree within 15 %
      {60, 34, 1920, 1080, 160, 90, PhysSize{160, 90}},    // disagree; 160:90 is nearer 16:9
      {60, 34, 1024, 1024, 160, 90, PhysSize{600, 340}},   // disagree; 600:340 is nearer square
      {60, 34, 0, 0, 160, 90, PhysSize{160, 90}},          // disagree, no active size: timing
      {0, 0, 1920, 1080, 0, 0, std::nullopt},
      {1, 50, 1920, 1080, 19, 300, std::nullopt},  // both below their minimums
      {53, 30, 1920, 1080, 19, 20, PhysSize{530, 300}},
      {0, 0, 1920, 1080, 20, 20, PhysSize{20, 20}},
  };
  for (const auto& c : cases) {
    Edid e(c.wCm, c.hCm);
    e.timing(54, c.activeW, c.activeH, c.wMm, c.hMm);
    const auto info = parseEdid(e.b);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->panelMm(), c.want) << c.wCm << "x" << c.hCm << " cm, " << c.wMm << "x" << c.hMm << " mm";
  }
}

// ---- display path ----

TEST(DisplayCcd, ReadsTheBlock) {
  // A value that is not a map yields no record, while a map holding a member of the wrong type
  // throws.
  EXPECT_FALSE(DisplayCcd::fromMap(EncodableValue("text")));
  EXPECT_FALSE(DisplayCcd::fromMap(EncodableValue(int32_t(3))));
  // Both integer widths are accepted, and a null member counts as absent, so it keeps its default.
  const auto ccd = DisplayCcd::fromMap(EncodableValue(
      EncodableMap{{"sourceW", int32_t(1280)}, {"targetH", int64_t(1080)}, {"rotation", EncodableValue()}}));
  ASSERT_TRUE(ccd);
  EXPECT_EQ(*ccd, (DisplayCcd{.sourceW = 1280, .targetH = 1080}));
  // A double is refused even when it holds a whole number.
  EXPECT_THROW(DisplayCcd::fromMap(EncodableValue(EncodableMap{{"scaling", 4.0}})), DisplayRecordError);
}

// The result is the image's rectangle as fractions of the panel. For "aspect kept", 1280 x 1024
// grows by 1080 / 1024 to 1350 x 1080, leaving bars of 285 pixels, and 285 / 1920 = 0.1484375.
// Fractions are not clamped: 3840 pixels shown unscaled on 1920 run from -0.5 to 1.5.
TEST(DisplayCcd, ImageFraction) {
  // The record's values are, in order, source size, region left, top, right and bottom, target
  // size, scaling and rotation. In the rotated rows the region covers 0.1 to 0.9 across and 0.2 to
  // 1 down. A half turn maps 0.2 to 1 onto 0 to 0.8; quarter turns swap the axes, so that span
  // becomes left and right, mirrored at 270 but not at 90.
  struct Case {
    const char* name;
    DisplayCcd ccd;
    PhysRect want;
  } cases[] = {
      {"nothing known", {}, {0, 0, 1, 1}},
      {"whole source, same size", {1920, 1080, 0, 0, 1920, 1080, 1920, 1080, 1, 1}, {0, 0, 1, 1}},
      {"aspect kept", {1280, 1024, 0, 0, 1280, 1024, 1920, 1080, 4, 1}, {0.1484375, 0, 0.8515625, 1}},
      {"centred unscaled", {960, 540, 0, 0, 960, 540, 1920, 1080, 2, 1}, {0.25, 0.25, 0.75, 0.75}},
      {"stretched", {1280, 1024, 0, 0, 1280, 1024, 1920, 1080, 3, 1}, {0, 0, 1, 1}},
      {"region inside the source", {2000, 1000, 200, 0, 1800, 1000, 0, 0, 128, 1}, {0.1, 0, 0.9, 1}},
      {"empty region", {2000, 1000, 500, 0, 500, 1000, 0, 0, 1, 1}, {0, 0, 1, 1}},
      {"source larger, centred", {3840, 2160, 0, 0, 3840, 2160, 1920, 1080, 1, 1}, {-0.5, -0.5, 1.5, 1.5}},
      {"rotated 90", {1000, 1000, 100, 200, 900, 1000, 0, 0, 1, 2}, {0.2, 0.1, 1, 0.9}},
      {"rotated 180", {1000, 1000, 100, 200, 900, 1000, 0, 0, 1, 3}, {0.1, 0, 0.9, 0.8}},
      {"rotated 270", {1000, 1000, 100, 200, 900, 1000, 0, 0, 1, 4}, {0, 0.1, 0.8, 0.9}},
  };
  for (const auto& c : cases) {
    // ExpectNear reports its own line numbers, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    ExpectNear(c.ccd.imageFraction(), c.want);
  }
  // Extreme values stay finite.
  const qint64 big = std::numeric_limits<qint64>::max();
  // The region's width, big minus -big, does not fit in 64 bits, so the subtraction has to happen
  // in floating point.
  const PhysRect r = DisplayCcd{big, 1, -big, 0, big, 1, 1, big, 4, 2}.imageFraction();
  for (double v : {r.left, r.top, r.right, r.bottom}) EXPECT_TRUE(std::isfinite(v));
}

// ---- monitors ----

TEST(MonitorPhysical, SourcesInOrder) {
  // Two EDIDs with the same active pixels: one has millimetres, the other has none in either
  // place.
  const auto measured = parseEdid(Edid(60, 34).timing(54, 1920, 1080, 597, 336).b);
  const auto unmeasured = parseEdid(Edid(0, 0).timing(54, 1920, 1080, 0, 0).b);

  // The EDID's size, turned in portrait; the image covers the panel.
  DisplayPhysical p = resolveMonitorPhysical(std::nullopt, 1080, 1920, measured, std::nullopt, true);
  ExpectNear(p.sizeMm, {336, 597});
  ExpectNear(p.imageMm, {0, 0, 336, 597});
  EXPECT_EQ(p.source, PhysicalSource::edid);
  EXPECT_FALSE(p.needsCheck);
  ExpectNear(p.aspect, {1080, 1920});

  // No size in the EDID: 96 pixels per inch of the EDID's native pixels.
  p = resolveMonitorPhysical(std::nullopt, 1280, 720, unmeasured, std::nullopt, false);
  // 1920 / 96 * 25.4 = 508. The current mode of 1280 x 720 would have given about 338.7 instead.
  ExpectNear(p.sizeMm, {508, 285.75});
  EXPECT_EQ(p.source, PhysicalSource::unknown);
  EXPECT_TRUE(p.needsCheck);

  // No EDID at all: the current pixels, unturned, and a letter-boxed image.
  const DisplayCcd boxed{1280, 1024, 0, 0, 1280, 1024, 1920, 1080, 4, 1};
  p = resolveMonitorPhysical(boxed, 1080, 1920, std::nullopt, std::nullopt, true);
  // The pixels passed in are already portrait, so turning them again would swap the sides: 1080 /
  // 96 * 25.4 = 285.75.
  ExpectNear(p.sizeMm, {285.75, 508});
  ExpectNear(p.imageMm, {0.1484375 * 285.75, 0, 0.8515625 * 285.75, 508});
  ExpectNear(p.aspect, {1080, 1920});

  // The user's diagonal wins over everything, along the EDID's aspect.
  p = resolveMonitorPhysical(std::nullopt, 1920, 1080, measured, 27.0, false);
  EXPECT_EQ(p.source, PhysicalSource::user);
  EXPECT_FALSE(p.needsCheck);
  EXPECT_NEAR(p.diagonalInch(), 27.0, kEps);
  // The ratio comes from the active pixels, 1920:1080; the millimetres, 597:336, give 1.7768 and
  // would miss this tolerance.
  EXPECT_NEAR(p.sizeMm.width / p.sizeMm.height, 16.0 / 9.0, kEps);
  ExpectNear(p.sizeForDiagonal(10.0), sizeFromDiagonal(16, 9, 10.0));

  // Without an active size the EDID's millimetres are the aspect.
  Edid noActive(60, 34);
  noActive.timing(54, 0, 0, 597, 336);
  p = resolveMonitorPhysical(std::nullopt, 800, 600, parseEdid(noActive.b), std::nullopt, false);
  ExpectNear(p.aspect, {597, 336});

  // Overrides that are no diagonal are ignored; a display of no size stays finite.
  for (double bad : {0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(resolveMonitorPhysical(std::nullopt, 1920, 1080, measured, bad, false).source, PhysicalSource::edid);
  }
  // Even a valid diagonal has no direction to follow when both sides are 0, so the size is zero
  // rather than NaN.
  p = resolveMonitorPhysical(std::nullopt, 0, 0, std::nullopt, 15.6, false);
  ExpectNear(p.sizeMm, {0, 0});
}

// A 4:3 shape is a 3-4-5 triangle: 10.5 inches are 266.7 mm, of which 4/5 is 213.36 and 3/5 is
// 160.02.
TEST(SizeFromDiagonal, KeepsTheRatio) {
  ExpectNear(sizeFromDiagonal(2048, 1536, 10.5), {213.36, 160.02});
  ExpectNear(sizeFromDiagonal(3, 4, 5), {76.2, 101.6});
  ExpectNear(sizeFromDiagonal(0, 0, 5), {0, 0});
  ExpectNear(sizeFromDiagonal(std::nan(""), 1, 5), {0, 0});
  ExpectNear(sizeFromDiagonal(16, 9, std::nan("")), {0, 0});
}

// ---- tablets ----

TabletPhys Tablet(double x, double y, int w, int h) { return TabletPhys{x, y, w, h, PhysRect{0, 0, double(w), double(h)}}; }

TEST(TabletPhysical, DensitiesAndPlausibility) {
  // 2.2 % apart: one density of 267 for both axes.
  const TabletPhys close = Tablet(264, 270, 2670, 1335);
  // 2670 / 267 is 10 inches, or 254 mm. Dividing by the separate density of 264 would give about
  // 256.9 mm.
  ExpectNear(close.panelMm(), {254, 127});
  ExpectNear(close.imageMm(), {0, 0, 254, 127});
  // 5.9 % apart: kept apart, yet plausible.
  const TabletPhys apart = Tablet(264, 280, 2640, 1400);
  // Each axis uses its own density: 2640 / 264 = 10 inches and 1400 / 280 = 5 inches.
  ExpectNear(apart.panelMm(), {254, 127});
  EXPECT_TRUE(apart.plausible());
  EXPECT_FALSE(Tablet(264, 300, 2640, 1500).plausible());  // 12.8 % apart

  // At 1000 pixels per inch these 3:4 panels measure 4.9, 5, 20 and 20.1 inches across, so the
  // plausible range is 5 to 20 with both ends included.
  struct Case {
    int w, h;
    bool plausible;
  } diagonals[] = {{2940, 3920, false}, {3000, 4000, true}, {12000, 16000, true}, {12060, 16080, false}};
  for (const auto& c : diagonals) EXPECT_EQ(Tablet(1000, 1000, c.w, c.h).plausible(), c.plausible) << c.w;

  // No density: sizes of 0, never plausible.
  const TabletPhys none{};
  ExpectNear(none.panelMm(), {0, 0});
  EXPECT_FALSE(none.plausible());
}

TEST(TabletPhysical, Resolve) {
  TabletPhys t = Tablet(264, 264, 2048, 1536);
  // The image leaves 128 rows free above and below, so the image rectangle can be told from the
  // panel's.
  t.image = PhysRect{0, 128, 2048, 1408};
  DisplayPhysical p = resolveTabletPhysical(t);
  EXPECT_EQ(p.source, PhysicalSource::tablet);
  EXPECT_FALSE(p.needsCheck);
  ExpectNear(p.sizeMm, {2048 / 264.0 * 25.4, 1536 / 264.0 * 25.4});
  ExpectNear(p.imageMm, {0, 128 / 264.0 * 25.4, 2048 / 264.0 * 25.4, 1408 / 264.0 * 25.4});
  ExpectNear(p.aspect, {2048, 1536});

  p = resolveTabletPhysical(t, 10.5);
  EXPECT_EQ(p.source, PhysicalSource::user);
  ExpectNear(p.sizeMm, {213.36, 160.02});
  // Image pixels are scaled by the overridden size, 160.02 mm for 1536 rows, and no longer by the
  // reported density.
  ExpectNear(p.imageMm, {0, 128 * 160.02 / 1536, 213.36, 1408 * 160.02 / 1536});

  p = resolveTabletPhysical(Tablet(100, 100, 4000, 3000));  // 50 inches
  // An implausible size is still returned with the tablet as its source; it is only marked for
  // checking.
  EXPECT_TRUE(p.needsCheck);
  EXPECT_EQ(toString(p.source), "PhysicalSource.tablet");
  EXPECT_EQ(toString(PhysicalSource::unknown), "PhysicalSource.unknown");
}

TEST(TabletPhysical, TextForm) {
  const TabletPhys t = Tablet(264, 264, 2048, 1536);
  EXPECT_EQ(t.encode(), "xdpi=264.00;ydpi=264.00;panel=2048x1536;image=0,0,2048,1536");
  EXPECT_EQ(TabletPhys::parse(t.encode()), t);

  // Halves round away from zero: -0.5 becomes -1 and 2.5 becomes 3, where rounding to even would
  // give 0 and 2.
  TabletPhys halves{263.999, 1, 10, 10, PhysRect{-0.5, 0.4, 2.5, 3.5}};
  EXPECT_EQ(halves.encode(), "xdpi=264.00;ydpi=1.00;panel=10x10;image=-1,0,3,4");

  // Order and surrounding spaces do not matter. Unknown keys, entries without an equals sign and
  // entries with an empty key are skipped.
  const auto reordered = TabletPhys::parse(" image = 0,10,100,90 ; extra=1;panel=100x90; ydpi= 300.5 ;xdpi=300;junk;=7");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, (TabletPhys{300, 300.5, 100, 90, PhysRect{0, 10, 100, 90}}));
  // For a repeated key the last value wins.
  EXPECT_EQ(TabletPhys::parse("xdpi=1;xdpi=2;ydpi=2;panel=1x1;image=0,0,1,1")->xdpi, 2);
}

// Whatever parse() accepts must survive encode(), which rounds densities to two decimals and edges
// to integers. The limits have to hold for the rounded values: 99999.999 is saved as 100000.00 and
// 1.004 as 1.00, and both must be readable again. The widest image spans more than a 32-bit
// integer holds.
TEST(TabletPhysical, WhatIsAcceptedReadsBackFromItsTextForm) {
  const char* accepted[] = {
      "xdpi=264;ydpi=264;panel=2048x1536;image=0.4,0,1.6,1536",
      "xdpi=264;ydpi=264;panel=2048x1536;image=0.6,0,1.4,1536",  // refused: saved as image=1,0,1,1536
      "xdpi=264;ydpi=264;panel=2048x1536;image=-0.5,0.5,0.5,1.5",
      "xdpi=0.9999;ydpi=264;panel=2048x1536;image=0,0,2048,1536",  // refused: below 1
      "xdpi=99999.999;ydpi=1.004;panel=1x1;image=-2147483647,0,2147483647,1",
      "xdpi=264.125;ydpi=263.875;panel=2048x1536;image=10.49,20.5,2047.5,1535.49",
  };
  for (const char* text : accepted) {
    const auto live = TabletPhys::parse(QString::fromLatin1(text));
    // Refused rows are allowed here, since the rule concerns accepted text only.
    if (!live) continue;
    const auto saved = TabletPhys::parse(live->encode());
    ASSERT_TRUE(saved) << text << " saved as " << live->encode().toStdString();
    // Compares text, not values, because rounding makes the saved record differ from the live one,
    // as with 264.125.
    EXPECT_EQ(saved->encode(), live->encode()) << text;
  }
  // Without these checks the loop would also pass if parse() refused everything. Edges 0.4 and 1.6
  // round to 0 and 2, which keeps a width; 0.6 and 1.4 both round to 1.
  EXPECT_TRUE(TabletPhys::parse(QString::fromLatin1(accepted[0])));
  EXPECT_TRUE(TabletPhys::parse(QString::fromLatin1(accepted[4])));
  EXPECT_FALSE(TabletPhys::parse(QString::fromLatin1(accepted[1])));
}

TEST(TabletPhysical, ParseRefuses) {
  // Apart from the empty text, each row spoils a single part of an otherwise valid record, so a
  // failure points at one rule. Qt's number conversion reads "inf" and "nan" as doubles, and 1e300
  // is finite, so neither a successful conversion nor a finiteness check is enough without a
  // range.
  const char* bad[] = {
      "ydpi=264;panel=2048x1536;image=0,0,2048,1536",                  // no xdpi
      "xdpi=0;ydpi=264;panel=2048x1536;image=0,0,2048,1536",           // zero density
      "xdpi=-264;ydpi=264;panel=2048x1536;image=0,0,2048,1536",
      "xdpi=inf;ydpi=264;panel=2048x1536;image=0,0,2048,1536",         // not finite
      "xdpi=nan;ydpi=264;panel=2048x1536;image=0,0,2048,1536",
      "xdpi=1e300;ydpi=264;panel=2048x1536;image=0,0,2048,1536",       // no panel has that density
      "xdpi=1e-300;ydpi=264;panel=2048x1536;image=0,0,2048,1536",
      "xdpi=abc;ydpi=264;panel=2048x1536;image=0,0,2048,1536",
      "xdpi=264;ydpi=264;panel=2048X1536;image=0,0,2048,1536",         // upper-case X
      "xdpi=264;ydpi=264;panel=2048x1536x2;image=0,0,2048,1536",
      "xdpi=264;ydpi=264;panel=2048.5x1536;image=0,0,2048,1536",
      "xdpi=264;ydpi=264;panel=0x1536;image=0,0,2048,1536",
      "xdpi=264;ydpi=264;panel=99999999999x1536;image=0,0,2048,1536",  // beyond an integer
      "xdpi=264;ydpi=264;panel=2048x1536;image=0,0,2048",              // three numbers
      "xdpi=264;ydpi=264;panel=2048x1536;image=0,0,0,1536",            // zero width
      "xdpi=264;ydpi=264;panel=2048x1536;image=0,1536,2048,1536",      // zero height
      "xdpi=264;ydpi=264;panel=2048x1536;image=0.6,0,1.4,1536",        // rounds to zero width
      "xdpi=264;ydpi=264;panel=2048x1536;image=0,7.5,2048,8.4",        // rounds to zero height
      "xdpi=264;ydpi=264;panel=2048x1536;image=0,0,nan,1536",
      "xdpi=264;ydpi=264;panel=2048x1536;image=0,0,1e300,1536",
      "xdpi=264;ydpi=264;panel=2048x1536",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(TabletPhys::parse(QString::fromLatin1(text))) << text;
}

}  // namespace
