// The kit's controls: states, timings on a manual animation clock, and a few pixel probes.
#include <gtest/gtest.h>

#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>

#include "app/ui/kit/controls/keyed_rows.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/surfaces/dialog_card.h"
#include "app/ui/kit/surfaces/fit_box.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/transitions/qel_sliding_select.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

namespace app::ui {
namespace {

// Fixture that runs the controls on a clock moved by hand, so a glide progresses when a test calls
// advance() and timings can be checked to the millisecond. Clock, reduced-motion flag, theme and
// haptic sink are static, shared by the whole process, so SetUp puts the first three in a known
// state.
class KitControlsTest : public ::testing::Test {
 protected:
  // The application object comes first because Qt needs one before a widget is built.
  void SetUp() override {
    testing_support::qtApp();
    QelMotion::setClock(&clock_);
    QelMotion::setReduced(false);
    QelColors::use(false);
  }
  // Undoes the static state by hand. The sink may hold a lambda that captured a test's locals, and
  // the clock pointer would dangle once this fixture is gone. The plain tests at the end of the
  // file have no fixture to reset any of this for them.
  void TearDown() override {
    QelHaptics::setSink({});
    QelColors::use(false);
    QelMotion::setClock(nullptr);
  }
  // Converts to ARGB32 so that pixel probes read plain channel values, whatever format the
  // platform's pixmap has.
  static QImage grab(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
  // Delivers the enter event synchronously without moving the real pointer, so hover state can be
  // checked on the very next line.
  static void enter(QWidget* w) {
    QEnterEvent ev(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(w, &ev);
  }
  static void leave(QWidget* w) {
    QEvent ev(QEvent::Leave);
    QApplication::sendEvent(w, &ev);
  }
  // A member, so it outlives the widgets a test body creates as locals; their timers never see a
  // destroyed clock.
  testing_support::ManualClock clock_;
};

// At its own size a button shows its whole label, whatever the glyphs' fractional widths.
TEST_F(KitControlsTest, ButtonAtItsSizeShowsItsWholeLabel) {
  for (const char* label : {"Nối", "Ghép", "Dừng", "Bỏ chặn", "Connect", "Pair", "Huỷ", "ii", "WW"}) {
    for (const bool large : {false, true}) {
      SCOPED_TRACE(std::string(label) + (large ? " large" : ""));
      QelButton b(QString::fromUtf8(label), [] {}, QelButtonKind::primary, std::nullopt, large);
      // Exactly the hinted size, with no spare pixel: a hint that rounded the text width down
      // would make the button cut its label here.
      b.resize(b.sizeHint());
      EXPECT_EQ(b.shownLabel(), QString::fromUtf8(label));
    }
  }
}

TEST_F(KitControlsTest, ButtonWithoutActionIsFadedAndIgnoresTapsUntilGivenOne) {
  int taps = 0;
  // A null action is what disables the button; no separate enabled flag is passed.
  QelButton b("Lưu", nullptr);
  b.resize(b.sizeHint());
  EXPECT_FALSE(b.isEnabled());
  EXPECT_DOUBLE_EQ(b.paintOpacity(), 0.38);
  EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(&b)->state().disabled);
  QTest::mouseClick(&b, Qt::LeftButton, {}, b.rect().center());
  EXPECT_EQ(taps, 0);

  // Setting an action brings the same button back to life: enabled state, opacity, cursor and
  // accessible state must all follow without a rebuild.
  b.setOnTap([&] { ++taps; });
  EXPECT_TRUE(b.isEnabled());
  EXPECT_DOUBLE_EQ(b.paintOpacity(), 1.0);
  EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&b);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::Button);
  EXPECT_EQ(node->text(QAccessible::Name), "Lưu");
  EXPECT_FALSE(node->state().disabled);
  // A hit near the pill's edge counts as a tap.
  QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(2, b.height() / 2));
  EXPECT_EQ(taps, 1);
  // A release outside is no tap.
  QTest::mousePress(&b, Qt::LeftButton, {}, b.rect().center());
  // Pressed inside but released 5 pixels past the right edge, so the count stays at 1 from the
  // click before.
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(b.width() + 5, 5));
  EXPECT_EQ(taps, 1);
}

TEST_F(KitControlsTest, ATapThatReplacesItsOwnActionRunsToItsEnd) {
  // The action's captures must live until it returns, though the tap hands the button another.
  QelButton b("Lưu", nullptr);
  b.resize(b.sizeHint());
  auto held = std::make_shared<int>(0);
  // The weak pointer observes the captured value without keeping it alive, so it tells when the
  // button has dropped the last copy of the action.
  std::weak_ptr<int> watch = held;
  bool aliveAfterReplace = false;
  // Moving held into the lambda leaves the action as its sole owner. The result flag is captured
  // by reference because it must be readable after the action is gone.
  b.setOnTap([&b, &aliveAfterReplace, watch, held = std::move(held)] {
    // Replaces the action while it is still running. If the button destroyed the old one at this
    // point, the next line would read captures that no longer exist.
    b.setOnTap([] {});
    aliveAfterReplace = !watch.expired() && *held == 0;
  });
  QTest::mouseClick(&b, Qt::LeftButton, {}, b.rect().center());
  EXPECT_TRUE(aliveAfterReplace);
  // The other half of the rule: once the tap is over the replaced action must be released, not
  // kept until the button dies.
  EXPECT_TRUE(watch.expired());
}

TEST_F(KitControlsTest, ButtonKindsTakeTheirColoursAndInsetsInBothThemes) {
  // An empty fill or border means that the kind draws none, which differs from a transparent
  // colour.
  struct Case {
    QelButtonKind kind;
    bool light;
    QColor label;
    std::optional<QColor> fill, border;
    int inset;
  };
  // The colour getters answer for the theme in force at the call, so the dark values are copied
  // before the switch to light.
  QelColors::use(false);
  const QColor darkTitle = QelColors::textTitle(), darkRed = QelColors::redText(),
               darkStrong = QelColors::glassBorderStrong();
  QelColors::use(true);
  const QColor lightTitle = QelColors::textTitle();
  const QColor red(0xD7, 0x19, 0x21);
  const Case cases[] = {
      {QelButtonKind::primary, false, Qt::black, QColor(Qt::white), std::nullopt, 18},
      {QelButtonKind::primary, true, Qt::white, QColor(Qt::black), std::nullopt, 18},
      {QelButtonKind::secondary, false, darkTitle, std::nullopt, darkStrong, 18},
      {QelButtonKind::danger, false, darkRed, std::nullopt, red, 18},
      {QelButtonKind::text, true, lightTitle, std::nullopt, std::nullopt, 10},
  };
  for (const Case& c : cases) {
    // The theme is set before the button is built, so that its colours are compared under the
    // theme the case names.
    QelColors::use(c.light);
    QelButton b("OK", [] {}, c.kind);
    // Packs kind and theme into one number for the failure message: a kind with enumerator value 2
    // in the light theme traces as 21.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.light);
    EXPECT_EQ(b.labelColour(), c.label);
    EXPECT_EQ(b.fillColour(), c.fill);
    EXPECT_EQ(b.borderColour(), c.border);
    EXPECT_EQ(b.sideInset(), c.inset);
    EXPECT_EQ(b.sizeHint().height(), 36);
  }
}

TEST_F(KitControlsTest, ButtonPixelsShowFillOrOutline) {
  QelColors::use(true);
  QelButton primary("Kết nối", [] {}, QelButtonKind::primary);
  primary.resize(primary.sizeHint());
  QImage img = grab(primary);
  EXPECT_EQ(img.pixelColor(6, 18), QColor(Qt::black));  // inside the pill, left of the text

  QelColors::use(false);
  QelButton danger("Quên", [] {}, QelButtonKind::danger);
  // A fixed 120 by 36 puts x = 60 in the middle of the top edge, away from the rounded ends, where
  // the outline is sure to be hit.
  danger.resize(120, 36);
  img = grab(danger);
  const QColor edge = img.pixelColor(60, 0), inside = img.pixelColor(6, 18);
  // Loose bounds around the outline's red (0xD7, 0x19, 0x21) leave room for antialiasing on a thin
  // line.
  EXPECT_GT(edge.red(), 150);
  EXPECT_LT(edge.green(), 90);
  EXPECT_NE(inside, edge);
}

TEST_F(KitControlsTest, ExpandedButtonCutsALongLabelInsteadOfWidening) {
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  layout->setContentsMargins(0, 0, 0, 0);
  // Two hundred wide letters cannot fit in 160 pixels in any usual font, so the label has to be
  // cut.
  const QString longText(200, QChar('W'));
  auto* b = new QelButton(longText, [] {}, QelButtonKind::secondary, StockIcon{0xE047}, true);
  layout->addWidget(b);
  row.resize(160, 36);
  row.show();
  // Runs the layout now instead of waiting for the event loop, so the width below is final.
  layout->activate();
  EXPECT_EQ(b->width(), 160);
  // U+2026 is the ellipsis: the cut must be visible to the reader.
  EXPECT_TRUE(b->shownLabel().endsWith(QChar(0x2026)));
  EXPECT_LT(b->shownLabel().size(), longText.size());

  // A button built with the defaults keeps its own width, so a row cannot stretch or squeeze it.
  QelButton fixed("Hi", [] {});
  EXPECT_EQ(fixed.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
}

TEST_F(KitControlsTest, HoverIconButtonFillsWhileHoveredAndTaps) {
  int taps = 0;
  HoverIconButton b(StockIcon{0xE16A}, 14, QelColors::textBody(), [&] { ++taps; }, "Đóng", 28);
  EXPECT_EQ(b.size(), QSize(28, 28));
  EXPECT_EQ(b.toolTip(), "Đóng");
  EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_FALSE(b.hovered());
  // Not hovered means a fully transparent fill, so the icon sits directly on what is behind it.
  EXPECT_EQ(b.fillColour().alpha(), 0);
  enter(&b);
  EXPECT_TRUE(b.hovered());
  EXPECT_EQ(b.fillColour(), QelColors::chipBg());
  leave(&b);
  EXPECT_FALSE(b.hovered());
  QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(14, 14));
  EXPECT_EQ(taps, 1);

  StepButton step(StockIcon{0xE516}, [] {});
  EXPECT_EQ(step.size(), QSize(22, 22));
}

// The switch is controlled by its owner: a tap reports the wanted value through the callback, and
// the thumb stays put until setValue() is called.
TEST_F(KitControlsTest, SwitchReportsTheOppositeAndChangesOnlyWhenRebuilt) {
  std::vector<bool> got;
  QelSwitch sw(true, [&](bool v) { got.push_back(v); });
  EXPECT_EQ(sw.size(), QSize(40, 22));
  QTest::mouseClick(&sw, Qt::LeftButton, {}, QPoint(20, 11));
  ASSERT_EQ(got, std::vector<bool>{false});
  EXPECT_TRUE(sw.value());
  EXPECT_DOUBLE_EQ(sw.position(), 1.0);
  EXPECT_FALSE(sw.animating());
  // On, the thumb rests 4 pixels from the right end: 40 - 14 - 4 = 22.
  EXPECT_EQ(sw.thumbRect(), QRectF(22, 4, 14, 14));

  // The owner rebuilds it off: thumb and colours glide over 160 ms.
  sw.setValue(false);
  clock_.advance(80);
  EXPECT_TRUE(sw.animating());
  EXPECT_GT(sw.position(), 0.0);
  EXPECT_LT(sw.position(), 0.5);  // the standard curve has covered most of the way at half time
  // Brings the total to 80 + 96 = 176 ms, 16 ms beyond the glide's length, so the end does not
  // hang on the exact frame.
  clock_.advance(96);
  EXPECT_FALSE(sw.animating());
  EXPECT_DOUBLE_EQ(sw.position(), 0.0);
  EXPECT_EQ(sw.thumbRect(), QRectF(4, 4, 14, 14));
  EXPECT_EQ(sw.borderColour(), QelColors::glassBorderStrong());
  EXPECT_EQ(sw.thumbColour(), QelColors::textMuted());
  EXPECT_EQ(sw.trackColour().alpha(), 0);
}

TEST_F(KitControlsTest, SwitchFillPixelFollowsTheAccent) {
  const QColor accent(0x30, 0x90, 0xF0);
  QelSwitch on(true, {}, accent);
  QImage img = grab(on);
  // The thumb of a switch that is on covers x 22 to 36, so x = 10 hits bare track and x = 29 the
  // thumb's centre.
  EXPECT_EQ(img.pixelColor(10, 11), accent);      // track fill left of the thumb
  EXPECT_EQ(img.pixelColor(29, 11), QColor(Qt::black));  // the thumb in onAccent (dark theme)

  QelSwitch off(false, {}, accent);
  img = grab(off);
  // Off, the thumb covers x 4 to 18: x = 30 is empty track and x = 11 the thumb's centre.
  EXPECT_NE(img.pixelColor(30, 11), accent);
  EXPECT_EQ(img.pixelColor(11, 11), QelColors::textMuted());
}

TEST_F(KitControlsTest, SegmentTapGivesHapticOnlyForANewSegment) {
  std::vector<QString> events;
  // Haptic and callback write to the same list, so the test proves their order as well as their
  // number.
  QelHaptics::setSink([&] { events.push_back("haptic"); });
  SegmentedToggle t({"Tự động", "Sáng", "Tối"}, 1, [&](int i) { events.push_back(QString::number(i)); });
  t.resize(t.sizeHint());
  t.show();
  // Tapping the segment already selected still reports its index, but without a haptic.
  QTest::mouseClick(t.segment(1), Qt::LeftButton, {}, t.segment(1)->rect().center());
  EXPECT_EQ(events, (std::vector<QString>{"1"}));
  QTest::mouseClick(t.segment(2), Qt::LeftButton, {}, t.segment(2)->rect().center());
  EXPECT_EQ(events, (std::vector<QString>{"1", "haptic", "2"}));
  EXPECT_EQ(t.selected(), 1);  // the owner decides
}

TEST_F(KitControlsTest, SegmentSelectionSlidesAndRecolours) {
  SegmentedToggle t({"A", "B"}, 0, {});
  t.resize(t.sizeHint());
  t.show();
  // Lets the layout place the segments first; the pill takes its rectangle from the selected
  // segment's geometry.
  QApplication::processEvents();
  EXPECT_EQ(t.segmentTextColour(0), QelColors::onAccent());
  EXPECT_EQ(t.segmentTextColour(1), QelColors::textBody());
  ASSERT_TRUE(t.slider()->pillRect());
  // A copy, since the rectangle read from the slider changes as the pill moves.
  const QRectF start = *t.slider()->pillRect();

  t.setSelected(1);
  clock_.advance(96);
  EXPECT_TRUE(t.slider()->sliding());
  // Text colour glides along with the pill, so midway it has not yet reached its final value.
  EXPECT_NE(t.segmentTextColour(1), QelColors::onAccent());
  clock_.advance(112);
  EXPECT_FALSE(t.slider()->sliding());
  EXPECT_EQ(t.segmentTextColour(1), QelColors::onAccent());
  EXPECT_EQ(t.segmentTextColour(0), QelColors::textBody());
  EXPECT_EQ(*t.slider()->pillRect(), QRectF(t.segment(1)->geometry()));
  EXPECT_GT(t.slider()->pillRect()->left(), start.left());
}

TEST_F(KitControlsTest, SegmentRowScalesDownWhenTooNarrow) {
  SegmentedToggle t({"Một lựa chọn dài", "Một lựa chọn khác"}, 0, {});
  const int natural = t.sizeHint().width();
  // Integer halving may drop half a pixel, hence the tolerance on the scale below.
  t.resize(natural / 2, t.sizeHint().height());
  t.show();
  QApplication::processEvents();
  EXPECT_NEAR(t.fitBox()->scale(), 0.5, 0.02);
  EXPECT_EQ(t.fitBox()->child()->x(), 0);  // aligned left
  // With 40 pixels to spare the scale stops at 1: the row shrinks to fit but is never enlarged.
  t.resize(natural + 40, t.sizeHint().height());
  QApplication::processEvents();
  EXPECT_DOUBLE_EQ(t.fitBox()->scale(), 1.0);
}

TEST_F(KitControlsTest, LabeledRowLimitsItsControl) {
  struct Case {
    std::optional<int> row;
    std::optional<int> max;
  };
  // The label side keeps 74 pixels: 300 - 74 = 226. At 74 nothing is left, and at 50 the result is
  // held at 0 instead of -24. A row of unknown width sets no limit.
  const Case cases[] = {{300, 226}, {74, 0}, {50, 0}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(LabeledRow::controlMaxWidth(c.row), c.max);

  auto* wide = new QLabel(QString(60, QChar('x')));
  wide->setFixedSize(400, 20);
  LabeledRow row("Độ sáng màn hình của thiết bị khi đang truyền hình ảnh", wide, "Giải thích");
  row.resize(300, 36);
  row.show();
  QApplication::processEvents();
  // The box is as wide as the limit and ends at the row's right edge, 300 - 226 = 74. It keeps the
  // control's unscaled height of 20, centred at (36 - 20) / 2 = 8, although the content is drawn
  // at 0.565.
  EXPECT_EQ(row.controlBox()->geometry(), QRect(74, 8, 226, 20));
  EXPECT_NEAR(row.controlBox()->scale(), 226.0 / 400, 1e-9);
  // QRect::right() is inclusive, so a child that fills 226 pixels ends at 225.
  EXPECT_EQ(row.controlBox()->child()->geometry().right(), 225);  // aligned right
  EXPECT_GE(row.height(), 36);
  const QStringList lines = row.shownLines();
  // The long label may take two lines at most and then ends in an ellipsis instead of making the
  // row grow further.
  ASSERT_LE(lines.size(), 2);
  EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));

  auto* small = new QelSwitch(true, {});
  LabeledRow fits("Bật", small);
  fits.resize(300, 36);
  fits.show();
  QApplication::processEvents();
  // A control below the limit keeps its size and sits at the right: 300 - 40 = 260, and (36 - 22)
  // / 2 = 7 from the top.
  EXPECT_EQ(fits.controlBox()->geometry(), QRect(260, 7, 40, 22));
  EXPECT_DOUBLE_EQ(fits.controlBox()->scale(), 1.0);
  EXPECT_GE(fits.minimumSizeHint().height(), 36);
}

TEST_F(KitControlsTest, InfoTipShowsAfterRestingOrOnTapAndStaysEightSeconds) {
  QWidget window;
  window.resize(400, 300);
  auto* tip = new QelInfoTip("Mã gồm 6 chữ số", &window);
  tip->move(100, 50);
  window.show();
  EXPECT_EQ(tip->cursor().shape(), Qt::WhatsThisCursor);

  enter(tip);
  // One millisecond short of the 200 ms rest, then the step that completes it, which pins the
  // delay exactly.
  clock_.advance(199);
  EXPECT_EQ(tip->bubble(), nullptr);
  clock_.advance(1);
  ASSERT_NE(tip->bubble(), nullptr);
  EXPECT_EQ(tip->bubble()->y(), 50 + tip->height());  // below the icon
  EXPECT_LE(tip->bubble()->width(), 280);
  auto* text = tip->bubble()->findChild<QLabel*>();
  ASSERT_NE(text, nullptr);
  // Plain text, so markup in a tip would be shown as typed and not interpreted.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  leave(tip);
  EXPECT_EQ(tip->bubble(), nullptr);

  // A tap needs no rest: the bubble is there with no clock step in between, and its 8000 ms count
  // from here.
  QTest::mouseClick(tip, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_NE(tip->bubble(), nullptr);
  clock_.advance(7999);
  EXPECT_NE(tip->bubble(), nullptr);
  clock_.advance(1);
  EXPECT_EQ(tip->bubble(), nullptr);
}

TEST_F(KitControlsTest, InfoTipPlacement) {
  const QRect area(0, 0, 400, 300);
  struct Case {
    QRect anchor;
    QSize bubble;
    QPoint at;
  };
  // First case: the anchor's centre is 100 + 11.5, less half the bubble is 11.5, cut to 11; the
  // top is 50 + 17 = 67. Second: 277 + 60 passes 300, so it goes above, 260 - 60 = 200. Third: the
  // centred left would be negative and becomes 0. Fourth: it would run past 400 and is pulled back
  // to 400 - 200 = 200.
  const Case cases[] = {
      {{100, 50, 23, 17}, {200, 60}, {11, 67}},     // below, centred
      {{100, 260, 23, 17}, {200, 60}, {11, 200}},   // no room below: above
      {{2, 50, 23, 17}, {200, 60}, {0, 67}},        // kept inside on the left
      {{390, 50, 23, 17}, {200, 60}, {200, 67}},    // and on the right
  };
  for (const Case& c : cases) EXPECT_EQ(QelInfoTip::place(c.anchor, c.bubble, area).topLeft(), c.at) << c.anchor.y();
}

TEST_F(KitControlsTest, SectionAndGroupLabelsShowPlainText) {
  SectionLabel s("<b>Âm thanh</b>", "Chi tiết");
  EXPECT_EQ(s.label()->textFormat(), Qt::PlainText);
  EXPECT_NE(s.tip(), nullptr);
  SectionLabel bare("Hình ảnh");
  // Without a tip text no tip widget is made, so callers have to expect null.
  EXPECT_EQ(bare.tip(), nullptr);

  auto* trailing = new QLabel("x");
  GroupLabel g("Nhóm", {}, trailing);
  g.resize(300, g.sizeHint().height());
  g.show();
  QApplication::processEvents();
  EXPECT_EQ(trailing->geometry().right(), 299);
  EXPECT_EQ(g.layout()->contentsMargins().bottom(), 2);
}

TEST_F(KitControlsTest, GlassCardDefaultsToGlassColours) {
  GlassCard card(new QLabel("x"), QMargins(12, 12, 12, 12));
  EXPECT_EQ(card.fillColour(), QelColors::glassStrong());
  EXPECT_EQ(card.borderColour(), QelColors::glassBorder());
  EXPECT_EQ(card.radius(), 18);
  // Accepts a null child, and explicit colours replace the theme's glass ones.
  GlassCard red(nullptr, {}, 18, QColor(Qt::red), QColor(Qt::blue));
  red.resize(100, 60);
  EXPECT_EQ(grab(red).pixelColor(50, 30), QColor(Qt::red));
}

TEST_F(KitControlsTest, DialogActionsShareTheWidthEqually) {
  struct Case {
    int width, count;
    QList<QPair<int, int>> shares;
  };
  // Shares are parted by 12 pixels: (300 - 24) / 3 = 92, each starting 104 after the one before.
  // At 301 one pixel is left over and goes to the last share, so the row is filled to its edge. A
  // count of 0 gives an empty list.
  const Case cases[] = {
      {300, 3, {{0, 92}, {104, 92}, {208, 92}}},
      {100, 2, {{0, 44}, {56, 44}}},
      {301, 3, {{0, 92}, {104, 92}, {208, 93}}},
      {200, 1, {{0, 200}}},
      {200, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(QelDialogActions::shares(c.width, c.count), c.shares) << c.width;

  auto* first = new QelButton("Huỷ", [] {}, QelButtonKind::secondary);
  auto* second = new QelButton("Đồng ý", [] {});
  QelDialogActions row({first, second});
  row.resize(300, 36);
  row.show();
  EXPECT_EQ(first->geometry(), QRect(0, 0, 144, 36));
  EXPECT_EQ(second->geometry(), QRect(156, 0, 144, 36));
}

TEST_F(KitControlsTest, DialogCardIsCentredCappedAndLeavesOutMissingParts) {
  QelDialogCard bare("Tiêu đề", "Thông điệp <i>thường</i>");
  bare.resize(700, 500);
  bare.show();
  QApplication::processEvents();
  EXPECT_EQ(bare.card()->width(), 420);
  // Centred in the host: (700 - 420) / 2 = 140.
  EXPECT_EQ(bare.card()->x(), 140);
  EXPECT_EQ(bare.actions(), nullptr);
  EXPECT_EQ(bare.messageLabel()->textFormat(), Qt::PlainText);
  // Reference height of the same card without actions; the next card differs from it by the button
  // row alone.
  const int bareHeight = bare.card()->height();

  QelDialogCard withActions("Tiêu đề", "Thông điệp <i>thường</i>", nullptr, std::nullopt,
                            {new QelButton("OK", [] {})});
  withActions.resize(700, 500);
  withActions.show();
  QApplication::processEvents();
  ASSERT_NE(withActions.actions(), nullptr);
  // Actions add their own height plus a 20 pixel gap, so a card without them must not reserve that
  // gap.
  EXPECT_EQ(withActions.card()->height(), bareHeight + 20 + withActions.actions()->height());
  EXPECT_EQ(withActions.actions()->width(), 420 - 48);

  QelDialogCard narrow("T", {}, nullptr, StockIcon{0xE33D});
  narrow.resize(300, 200);
  narrow.show();
  QApplication::processEvents();
  // Below the 420 cap the card follows its host, less 32 pixels in total.
  EXPECT_EQ(narrow.card()->width(), 300 - 32);
  EXPECT_EQ(narrow.messageLabel(), nullptr);
}


// Keyed rows: a pass that asks for the same rows in the same order leaves the column as it is
// laid out (no layout pass, no repaint); any other pass lays out what it asked for, in its order.
TEST(KeyedRowsTest, OnlyAPassThatChangesTheRowsLaysTheColumnOutAgain) {
  // Has no fixture, so it makes sure of the application itself and waits with settle() instead of
  // a manual clock.
  testing_support::qtApp();
  struct Case {
    const char* name;
    QStringList second;
    bool hideFirst;  // a row hidden meanwhile comes back with the next pass
    bool laidOut;
  };
  const Case cases[] = {
      {"same rows", {"a", "b", "c"}, false, false},
      {"reordered", {"c", "a", "b"}, false, true},
      {"one dropped", {"a", "c"}, false, true},
      {"one added", {"a", "b", "c", "d"}, false, true},
      {"a row hidden meanwhile", {"a", "b", "c"}, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QWidget host;
    auto* rows = new KeyedRows(&host);
    host.resize(200, 400);
    rows->setGeometry(0, 0, 200, 400);
    // One pass as an owner would make it: begin(), then row() for each wanted key in order, then
    // end(). The order of the row() calls is the order of the rows on screen.
    const auto pass = [rows](const QStringList& keys) {
      rows->begin();
      for (const QString& key : keys)
        rows->row<QLabel>(key, [key] {
          auto* l = new QLabel(key);
          l->setFixedHeight(20);
          return l;
        });
      rows->end();
    };
    pass({"a", "b", "c"});
    host.show();
    // Works off the layout requests of the first build and the show, so they cannot be taken for
    // the second pass's.
    testing_support::settle();
    // Hiding a row asks for a layout too; settling again before the filter goes in keeps that
    // request out of the result.
    if (k.hideFirst) rows->find(QStringLiteral("a"))->hide();
    testing_support::settle();

    // Records whether a layout was requested. Returning false lets the event go on, so watching
    // does not change what the column does.
    struct LayoutRequests : QObject {
      bool seen = false;
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::LayoutRequest) seen = true;
        return false;
      }
    } watch;
    rows->installEventFilter(&watch);
    pass(k.second);
    testing_support::settle();
    EXPECT_EQ(watch.seen, k.laidOut);
    EXPECT_EQ(rows->keys(), k.second);
    // Starts below zero so that a first row at y = 0 passes; after that each row must lie strictly
    // lower than the one before.
    int y = -1;
    for (const QString& key : k.second) {
      QWidget* w = rows->find(key);
      ASSERT_TRUE(w);
      EXPECT_TRUE(w->isVisible()) << key.toStdString();
      EXPECT_GT(w->y(), y) << key.toStdString();
      y = w->y();
    }
    rows->removeEventFilter(&watch);
  }
}

// A drop-down given the value it shows asks its row for no new layout.
TEST(KeyedRowsTest, ADropdownRowGivenTheSameValueStaysLaidOut) {
  testing_support::qtApp();
  QWidget host;
  auto* rows = new KeyedRows(&host);
  host.resize(300, 200);
  rows->setGeometry(0, 0, 300, 200);
  DropdownRowSpec spec;
  spec.key = QStringLiteral("mode");
  spec.label = QStringLiteral("Mode");
  spec.options = {{QVariant(1), QStringLiteral("One")}, {QVariant(2), QStringLiteral("Two")}};
  spec.value = QVariant(1);
  // Captures spec by reference, so a value changed between passes is what the next pass shows.
  const auto pass = [&] {
    rows->begin();
    dropdownRow(*rows, spec);
    rows->end();
  };
  pass();
  host.show();
  testing_support::settle();
  // The pill is looked up once and kept across the passes, so the checks below also need the row
  // to be updated in place.
  QelDropdownPill* pill = dropdownOf(rows->find(rows->keys().first()));
  ASSERT_TRUE(pill);
  struct LayoutRequests : QObject {
    bool seen = false;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::LayoutRequest) seen = true;
      return false;
    }
  } watch;
  rows->installEventFilter(&watch);
  // The row is watched as well as the column, because a request from the pill reaches its own row
  // before it could reach the column.
  rows->find(rows->keys().first())->installEventFilter(&watch);
  pass();
  testing_support::settle();
  EXPECT_FALSE(watch.seen);
  EXPECT_EQ(pill->shownLabel(), "One");
  // The counterpart: a changed value must still get through to the pill, so an unchanged layout is
  // not bought by ignoring updates.
  spec.value = QVariant(2);
  pass();
  testing_support::settle();
  EXPECT_EQ(pill->shownLabel(), "Two");
  rows->find(rows->keys().first())->removeEventFilter(&watch);
  rows->removeEventFilter(&watch);
}

}  // namespace
}  // namespace app::ui
