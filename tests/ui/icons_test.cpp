// Glyph icons, their path reader and the logo.
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/icon_path.h"
#include "app/ui/kit/logo.h"
#include "engine/assets.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSet>

namespace app::ui {
namespace {

using Els = std::vector<std::pair<QPainterPath::ElementType, QPointF>>;

// Flattens a path for comparison. A cubic takes three elements here, its two control points and
// its end, while a move or a line takes one.
Els elementsOf(const QPainterPath& p) {
  Els out;
  for (int i = 0; i < p.elementCount(); ++i) out.push_back({p.elementAt(i).type, QPointF(p.elementAt(i))});
  return out;
}

constexpr auto Move = QPainterPath::MoveToElement;
constexpr auto Line = QPainterPath::LineToElement;

TEST(IconPathTest, ReadsLinesMovesAndRepetition) {
  // Pairs after the first one of a move are lines, relative after "m": "m1 1 2 2" ends at (3, 3).
  // A second point starts a new number, so "2.635.272" is 2.635 and 0.272. Reading stops at "#",
  // and "z" draws back to the start and moves there again.
  struct Case {
    const char* data;
    Els expected;
  } cases[] = {
      {"M4 12l5 0 M15 12l5 0", {{Move, {4, 12}}, {Line, {9, 12}}, {Move, {15, 12}}, {Line, {20, 12}}}},
      {"M1 1 2 2", {{Move, {1, 1}}, {Line, {2, 2}}}},
      {"m1 1 2 2", {{Move, {1, 1}}, {Line, {3, 3}}}},
      {"M0 0L1 1#L5 5", {{Move, {0, 0}}, {Line, {1, 1}}}},
      {"M1-2h3v-4H0V0", {{Move, {1, -2}}, {Line, {4, -2}}, {Line, {4, -6}}, {Line, {0, -6}}, {Line, {0, 0}}}},
      {"M2.635.272l1e1,-1E-1", {{Move, {2.635, 0.272}}, {Line, {12.635, 0.172}}}},
      {"M0 0l1 1 1 1", {{Move, {0, 0}}, {Line, {1, 1}}, {Line, {2, 2}}}},
      {"M5 5h1zl1 0", {{Move, {5, 5}}, {Line, {6, 5}}, {Line, {5, 5}}, {Move, {5, 5}}, {Line, {6, 5}}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const Els got = elementsOf(parseSvgPath(QString::fromUtf8(c.data)));
    // The sizes must agree first, since the loop indexes both lists.
    ASSERT_EQ(got.size(), c.expected.size()) << c.data;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].first) << c.data << " #" << i;
      EXPECT_NEAR(got[i].second.x(), c.expected[i].second.x(), 1e-9) << c.data << " #" << i;
      EXPECT_NEAR(got[i].second.y(), c.expected[i].second.y(), 1e-9) << c.data << " #" << i;
    }
  }
}

// Each error carries a fixed text, the whole input and a position counted from 0. A missing value
// at the end points just past the last character: "M0 0L1" has six characters and reports 6.
TEST(IconPathTest, BadPathDataGivesTheFixedTexts) {
  struct Case {
    const char* data;
    const char* message;
    int position;
  } cases[] = {
      {"M0 0 1 1Z 2 2", "Số không có lệnh đi trước", 10},
      {"5 5", "Số không có lệnh đi trước", 0},
      {"M0 0B1 1", "Lệnh path không hỗ trợ: B", 5},
      {"M0 0 e2", "Lệnh path không hỗ trợ: e", 6},  // "0e2" would be one number
      {"M0 0a1 1 0 2 0 3 3", "Cờ arc phải là 0/1", 11},
      {"M0 0a1 1 0 1", "Cờ arc phải là 0/1", 12},
      {"M0 0L1 -", "Thiếu số", 7},
      {"M0 0L1", "Thiếu số", 6},
      {"M 1 .", "Thiếu số", 4},
      {"M0 0C1 1 2 2 3", "Thiếu số", 14},
  };
  for (const Case& c : cases) {
    const QString data = QString::fromUtf8(c.data);
    try {
      parseSvgPath(data);
      // Reached only if the reader accepted the bad data; without it such a case would pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << c.data;
    } catch (const PathFormatError& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.data;
      EXPECT_EQ(e.source(), data) << c.data;
      EXPECT_EQ(e.position(), c.position) << c.data;
    }
  }
}

TEST(IconPathTest, ArcsPackedFlagsAndCurvesLandOnTheirEnds) {
  // Packed flags: "a1 1 0 01 2 3" is large 0, sweep 1, end (2, 3) relative.
  const QPainterPath packed = parseSvgPath("M0 0a2 2 0 01 4 0");
  EXPECT_NEAR(packed.currentPosition().x(), 4, 1e-9);
  EXPECT_NEAR(packed.currentPosition().y(), 0, 1e-9);
  // Sweep 1 (clockwise on screen, y down) from (0,0) to (4,0) bulges upwards.
  EXPECT_NEAR(packed.boundingRect().top(), -2, 1e-3);

  // A circle of two half arcs spans its box.
  const QRectF circle = parseSvgPath("M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0z").boundingRect();
  // From (3, 12) with radius 9 the centre is (12, 12), so the box runs from 3 to 21 both ways.
  EXPECT_NEAR(circle.left(), 3, 1e-3);
  EXPECT_NEAR(circle.right(), 21, 1e-3);
  EXPECT_NEAR(circle.top(), 3, 1e-2);
  EXPECT_NEAR(circle.bottom(), 21, 1e-2);

  // Radii too small for the chord grow to fit: a half circle of radius 5.
  const QRectF grown = parseSvgPath("M0 0A1 1 0 0 1 10 0").boundingRect();
  // The chord is 10 long and cannot be spanned with radius 1. The smallest radius that works is 5,
  // and the half circle is then 5 high.
  EXPECT_NEAR(grown.height(), 5, 1e-2);

  // S reflects the previous cubic's second control point; T the previous quadratic's.
  const QPainterPath s = parseSvgPath("M0 0C0 1 1 2 2 2S4 1 4 0");
  // One move and two cubics of three elements each. Element 4 is the second cubic's first control
  // point: (1, 2) mirrored in (2, 2) gives (3, 2).
  ASSERT_EQ(s.elementCount(), 7);
  EXPECT_EQ(QPointF(s.elementAt(4)), QPointF(3, 2));
  // After a line there is nothing to mirror, so the first control point is the current point
  // itself.
  const QPainterPath sAlone = parseSvgPath("M1 1L2 2S4 1 4 0");
  EXPECT_EQ(QPointF(sAlone.elementAt(2)), QPointF(2, 2));
  const QPainterPath t = parseSvgPath("M0 0Q1 2 2 0T4 0");
  // Quadratics are stored as cubics, whose first control point lies two thirds of the way from the
  // start to the quadratic one. From (2, 0) towards (3, -2) that is (2 2/3, -4/3).
  ASSERT_EQ(t.elementCount(), 7);
  EXPECT_NEAR(t.elementAt(4).x, 2 + 2.0 / 3, 1e-9);  // control (3, -2) reflected from (1, 2)
  EXPECT_NEAR(t.elementAt(4).y, -4.0 / 3, 1e-9);
  EXPECT_NEAR(t.currentPosition().x(), 4, 1e-9);
}

TEST(GlyphIconsTest, CodePointTableAndLookups) {
  const auto& pairs = QelGlyphs::pairs();
  // Stops on a wrong size before the first and last entries are read.
  ASSERT_EQ(pairs.size(), 132u);
  EXPECT_EQ(pairs.front().codePoint, 0xE16Au);
  EXPECT_EQ(pairs.back().codePoint, 0xE5F5u);
  // A code point listed twice would make its name depend on the order of the table, so each is
  // looked up before it is added.
  QSet<char32_t> seen;
  for (const auto& p : pairs) {
    EXPECT_FALSE(seen.contains(p.codePoint)) << std::hex << quint32(p.codePoint);
    seen.insert(p.codePoint);
    // Every glyph the table names exists and its data reads without error.
    EXPECT_NE(QelGlyphs::glyph(QString::fromLatin1(p.glyph)), nullptr) << p.glyph;
  }
  EXPECT_EQ(QelGlyphs::nameFor({0xE16A}), QString("x"));
  // This code point needs more than 16 bits, so it must not be narrowed on the way to the table.
  EXPECT_EQ(QelGlyphs::nameFor({0xF0299}), QString("vol-off"));
  // The same number in another font family is another icon, so the family has to match as well.
  EXPECT_EQ(QelGlyphs::nameFor({0xE16A, "MaterialIconsOutlined"}), std::nullopt);
  EXPECT_EQ(QelGlyphs::nameFor({0x1234}), std::nullopt);
  EXPECT_EQ(QelGlyphs::glyph("no-such"), nullptr);
  EXPECT_EQ(QelGlyphs::glyph(""), nullptr);

  const auto radio = QelGlyphs::glyph("radio-on");
  EXPECT_TRUE(radio->stroke && radio->fill);
  const auto grid = QelGlyphs::glyph("grid");
  EXPECT_TRUE(!grid->stroke && grid->fill);
  EXPECT_EQ(QelGlyphs::glyph("grid"), grid);  // cached, shared
}

// Renders a widget at the size it asks for and keeps the alpha, so that unpainted pixels read as
// 0.
QImage grab(QWidget& w) {
  w.resize(w.sizeHint());
  return w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Ink across one column: the stroke's width in pixels.
double inkAcross(const QImage& img, int x) {
  // Pixels at a smoothed edge are only partly covered and count by their alpha, which makes the
  // sum a width in fractions of a pixel.
  double sum = 0;
  for (int y = 0; y < img.height(); ++y) sum += qAlpha(img.pixel(x, y)) / 255.0;
  return sum;
}

// Smaller icons get a heavier line relative to their size. On the 24 unit grid, 1.2 units at 40 px
// are 2 px, while 1.6 units at 39 px are 2.6 px, so one pixel less in size gives the thicker
// stroke.
TEST(GlyphIconsTest, StrokeWidthFollowsTheSize) {
  testing_support::qtApp();
  const StockIcon minus{0xE516};  // "M5 12h14"
  QelIcon big(minus, 40.0, QColor(Qt::white));
  QelIcon small(minus, 39.0, QColor(Qt::white));
  // Column 20 of 40 is 12 units across, in the middle of the line from 5 to 19 and away from its
  // ends.
  EXPECT_NEAR(inkAcross(grab(big), 20), 2.0, 0.15);                  // 1.2 units at 40
  EXPECT_NEAR(inkAcross(grab(small), 20), 1.6 * 39 / 24.0, 0.15);   // 1.6 units at 39
  EXPECT_EQ(big.size(), QSize(40, 40));
}

TEST(GlyphIconsTest, UnknownAndAbsentIconsLeaveAnEmptySquare) {
  testing_support::qtApp();
  // Three ways to have no glyph: no icon at all, a known code point in another family, and an
  // unknown code point. Each keeps its 30 by 30 place and paints nothing.
  for (std::optional<StockIcon> icon : {std::optional<StockIcon>(), std::optional<StockIcon>(StockIcon{0xE16A, "Other"}),
                                        std::optional<StockIcon>(StockIcon{0x1234})}) {
    QelIcon view(icon, 30.0, QColor(Qt::white));
    const QImage img = grab(view);
    EXPECT_EQ(img.size(), QSize(30, 30));
    double ink = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) ink += qAlpha(img.pixel(x, y));
    EXPECT_EQ(ink, 0);
  }
}

TEST(GlyphIconsTest, RadioOnIsRingAndFilledDisc) {
  testing_support::qtApp();
  // At 48 px one unit of the 24 unit grid is 2 px, and the centre is at (24, 24).
  QelIcon view(StockIcon{0xE503}, 48.0, QColor(Qt::red));
  const QImage img = grab(view);
  EXPECT_EQ(img.pixel(24, 24), qRgba(255, 0, 0, 255));  // inner disc filled
  EXPECT_EQ(qAlpha(img.pixel(24, 24 - 12)), 0);          // between disc and ring
  EXPECT_GT(qAlpha(img.pixel(24, 6)), 200);              // ring at radius 9 units = 18 px
}

TEST(GlyphIconsTest, LicencesAreRegisteredOnce) {
  engine::LicenseRegistry registry;
  QelGlyphs::registerLicenses(registry);
  // The second call must add nothing; three entries in total show that it did not.
  QelGlyphs::registerLicenses(registry);
  const auto entries = registry.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].packages, std::vector<std::string>{"Tabler Icons"});
  EXPECT_EQ(entries[1].packages, std::vector<std::string>{"Hugeicons"});
  EXPECT_EQ(entries[2].packages, (std::vector<std::string>{"IBM Plex Sans", "IBM Plex Mono", "Doto"}));
  // Searching backwards from position 0 can only match at the very start, so this checks how the
  // text begins.
  EXPECT_EQ(entries[0].text.rfind("MIT License", 0), 0u);
  EXPECT_NE(entries[2].text.find("SIL Open Font License, Version 1.1"), std::string::npos);
}

TEST(LogoTest, SizeAndColours) {
  testing_support::qtApp();
  QelLogo small(12, Qt::white);
  // The width is 4.1 times the height: 49.2 at 12, and 123 at 30.
  EXPECT_DOUBLE_EQ(small.logoWidth(), 49.2);

  QelLogo logo(30, Qt::white);
  const QRgb red = QelLogo::kAccent;
  // Renders anew on each call, so the picture after setInk() shows the new colour.
  auto probe = [&] { return grab(logo); };
  QImage img = probe();
  EXPECT_EQ(img.size(), QSize(123, 30));
  // The drawing is 10 units high, so at height 30 one unit is 3 px and the square's centre (5, 5)
  // is pixel (15, 15). The points below are found in the same way.
  EXPECT_EQ(img.pixel(15, 15), red);                 // square centre (5, 5)
  EXPECT_EQ(img.pixel(27, 9), qRgba(255, 255, 255, 255));  // upper bracket corner (9, 3)
  EXPECT_EQ(img.pixel(3, 24), qRgba(255, 255, 255, 255));  // lower bracket (1, 8)
  EXPECT_EQ(img.pixel(99, 15), qRgba(255, 255, 255, 255)); // L's stem (33, 5)
  EXPECT_EQ(qAlpha(img.pixel(64, 15)), 0);           // between Q and E

  // The ink colours the letters and brackets only; the square keeps its accent.
  logo.setInk(Qt::black);
  img = probe();
  EXPECT_EQ(img.pixel(15, 15), red);
  EXPECT_EQ(img.pixel(27, 9), qRgba(0, 0, 0, 255));
  // Strokes are 2 units: 6 px at height 30, across the L's stem.
  double stem = 0;
  // The stem's middle is at x = 99 and it reaches 3 px to each side. The range goes 6 px each way,
  // so a stroke that is too wide is measured as well.
  for (int x = 93; x <= 105; ++x) stem += qAlpha(img.pixel(x, 15)) / 255.0;
  EXPECT_NEAR(stem, 6.0, 0.2);
}

}  // namespace
}  // namespace app::ui
