// The kit's scroll view (wheel glide on a manual clock, nesting, kept offsets), its scrollbar
// and the dotted slider shapes.
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/slider_shapes.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace app::ui {
namespace {

QWidget* block(int height) {
  auto* w = new QWidget;
  w->setFixedHeight(height);
  return w;
}

// A wheel event of dy logical pixels (positive scrolls down) delivered as the window system's
// would be: to w, then up through its parents until one takes it. True when taken.
bool wheel(QWidget* w, double dy) {
  for (; w; w = w->parentWidget()) {
    const QPointF pos(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(0, -qRound(dy)), QPoint(0, -qRound(dy * 1.2)), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    e.ignore();
    QApplication::sendEvent(w, &e);
    if (e.isAccepted()) return true;
    if (w->isWindow()) break;
  }
  return false;
}

class ScrollViewTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::qtApp(); }

  // A view 100 high over content of contentHeight.
  std::unique_ptr<QelScrollView> view(int contentHeight, QString key = {}) {
    auto v = std::make_unique<QelScrollView>(block(contentHeight), QColor(Qt::gray), QMargins(), 0, key, clock);
    v->resize(200, 100);
    v->show();
    QApplication::processEvents();
    return v;
  }

  // Runs the glide to its end, checking the offset never steps back.
  void runGlide(QelScrollView& v, int direction = 1) {
    int last = v.offset();
    for (int i = 0; i < 20; ++i) {
      clock.advance(16);
      EXPECT_GE(direction * (v.offset() - last), 0) << "stepped back at tick " << i;
      last = v.offset();
    }
    EXPECT_FALSE(v.gliding());
  }

  testing_support::ManualClock clock;
};

TEST_F(ScrollViewTest, NotchGlidesOver150msAndStopsAtTheEnd) {
  auto v = view(160);  // maximum offset 60
  ASSERT_EQ(v->verticalScrollBar()->maximum(), 60);
  EXPECT_TRUE(wheel(v->viewport(), 100));
  EXPECT_EQ(v->offset(), 0);  // no jump
  clock.advance(16);
  const int early = v->offset();
  EXPECT_GT(early, 0);
  EXPECT_LT(early, 60);
  clock.advance(64);
  EXPECT_TRUE(wheel(v->viewport(), 100));  // adds nothing beyond the end
  EXPECT_DOUBLE_EQ(v->glideTarget(), 60);
  runGlide(*v);
  EXPECT_EQ(v->offset(), 60);
}

TEST_F(ScrollViewTest, QuickNotchesAddUpWithoutSteppingBack) {
  auto v = view(1000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(wheel(v->viewport(), 120));
    clock.advance(32);
  }
  EXPECT_DOUBLE_EQ(v->glideTarget(), 360);
  runGlide(*v);
  EXPECT_EQ(v->offset(), 360);

  // Upwards too, clamped at the top.
  wheel(v->viewport(), -300);
  wheel(v->viewport(), -300);
  EXPECT_DOUBLE_EQ(v->glideTarget(), 0);
  runGlide(*v, -1);
  EXPECT_EQ(v->offset(), 0);
}

TEST_F(ScrollViewTest, SmallDeltasMoveAtOnceAndIdleWheelsAreNotTaken) {
  auto v = view(1000);
  EXPECT_TRUE(wheel(v->viewport(), 20));
  EXPECT_EQ(v->offset(), 20);
  EXPECT_FALSE(v->gliding());

  // At the top, a notch upwards starts nothing.
  auto top = view(1000);
  wheel(top->viewport(), -100);
  EXPECT_FALSE(top->gliding());

  // Content shorter than the view: the notch is left to others.
  auto shortView = view(50);
  EXPECT_FALSE(wheel(shortView->viewport(), 100));
  EXPECT_FALSE(shortView->gliding());
}

TEST_F(ScrollViewTest, InnermostScrollableViewTakesTheNotch) {
  for (bool innerScrolls : {true, false}) {
    auto* inner = new QelScrollView(block(innerScrolls ? 400 : 20), QColor(Qt::gray), QMargins(), 0, {}, clock);
    inner->setFixedHeight(80);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->addWidget(inner);
    layout->addWidget(block(600));
    QelScrollView outer(column, QColor(Qt::gray), QMargins(), 0, {}, clock);
    outer.resize(200, 100);
    outer.show();
    QApplication::processEvents();

    wheel(inner->viewport(), 100);
    clock.advance(200);
    EXPECT_EQ(inner->offset(), innerScrolls ? 100 : 0) << innerScrolls;
    EXPECT_EQ(outer.offset(), innerScrolls ? 0 : 100) << innerScrolls;
  }
}

TEST_F(ScrollViewTest, StorageKeyKeepsTheOffsetForTheNextView) {
  {
    auto v = view(1000, "panel-test");
    wheel(v->viewport(), 150);
    clock.advance(200);
    EXPECT_EQ(v->offset(), 150);
  }
  auto again = view(1000, "panel-test");
  EXPECT_EQ(again->offset(), 150);
  auto other = view(1000, "panel-other");
  EXPECT_EQ(other->offset(), 0);
}

TEST_F(ScrollViewTest, ScrollbarFadesInAndBackAfterScrollingAndStaysFaintWhileContentIsCut) {
  auto v = view(1000);
  QelScrollbar* bar = v->scrollbar();
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(v->verticalScrollBar()->isVisible());
  EXPECT_EQ(bar->width(), 6);
  // Content taller than the view: the thumb shows, faint, before any scroll.
  clock.advance(QelScrollbar::kFadeMs + 16);
  EXPECT_EQ(bar->opacity(), QelScrollbar::kRestOpacity);

  wheel(v->viewport(), 20);
  clock.advance(112);
  EXPECT_GT(bar->opacity(), QelScrollbar::kRestOpacity + 0.1);
  EXPECT_LT(bar->opacity(), 0.9);
  clock.advance(112);
  EXPECT_EQ(bar->opacity(), 1);
  clock.advance(600);  // 900 ms after the last scroll it starts to fade
  wheel(v->viewport(), 20);
  clock.advance(890);
  EXPECT_EQ(bar->opacity(), 1);
  clock.advance(10 + QelScrollbar::kFadeMs + 16);
  EXPECT_EQ(bar->opacity(), QelScrollbar::kRestOpacity);

  // Content that fits shows no thumb; when it grows past the view the faint thumb comes.
  auto* content = new QWidget;
  content->setFixedHeight(80);
  auto fits = std::make_unique<QelScrollView>(content, QColor(Qt::gray), QMargins(), 0, QString(), clock);
  fits->resize(200, 100);
  fits->show();
  testing_support::spin();
  clock.advance(QelScrollbar::kFadeMs + 16);
  EXPECT_EQ(fits->scrollbar()->opacity(), 0);
  content->setFixedHeight(300);
  testing_support::spin();
  clock.advance(QelScrollbar::kFadeMs + 16);
  EXPECT_EQ(fits->scrollbar()->opacity(), QelScrollbar::kRestOpacity);
  content->setFixedHeight(60);
  testing_support::spin();
  clock.advance(QelScrollbar::kFadeMs + 16);
  EXPECT_EQ(fits->scrollbar()->opacity(), 0);

  // Thumb: 100 of 1000 is shorter than the minimum, so it is 24 long; at the end it sits on
  // the lower margin.
  EXPECT_DOUBLE_EQ(bar->thumbRect().height(), 24);
  v->verticalScrollBar()->setValue(v->verticalScrollBar()->maximum());
  EXPECT_DOUBLE_EQ(bar->thumbRect().bottom(), 100 - 3);
}

TEST(SliderShapesTest, TrackOfDotsSplitAtTheThumb) {
  const QelDotTrackShape track;
  const QRectF box(0, 0, 100, 20);
  const QRectF r = track.preferredRect(box);
  EXPECT_EQ(r, QRectF(QPointF(2, 8), QPointF(98, 12)));
  EXPECT_EQ(track.dotCount(r), 12);
  EXPECT_EQ(track.dotCount(track.preferredRect(QRectF(0, 0, 3, 20))), 0);

  QImage img(100, 20, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    track.paint(p, box, 44, QColor(Qt::red), std::nullopt);
  }
  for (int i = 0; i < 12; ++i) {
    const int x = 4 + 8 * i;
    // Sample just inside the dot's centre pixel.
    const QRgb c = img.pixel(x, 10);
    if (x <= 44) {
      EXPECT_EQ(c, qRgba(255, 0, 0, 255)) << x;
    } else {
      EXPECT_EQ(qAlpha(c), 0x5C) << x;
    }
    EXPECT_EQ(qAlpha(img.pixel(x + 4, 10)), 0) << "gap after " << x;
  }
  EXPECT_EQ(qAlpha(img.pixel(99, 10)), 0);
  EXPECT_EQ(qAlpha(img.pixel(4, 6)), 0);  // dots are 4 high on the centre line
}

TEST(SliderShapesTest, ThumbIsDiscRingAndDot) {
  EXPECT_EQ(QelDotThumbShape::preferredSize(), QSizeF(14, 14));
  QImage img(20, 20, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    QelDotThumbShape::paint(p, QPointF(10, 10), Qt::white, Qt::blue);
  }
  EXPECT_EQ(img.pixel(10, 10), qRgba(255, 255, 255, 255));  // centre dot
  EXPECT_EQ(img.pixel(10, 5), qRgba(0, 0, 255, 255));       // disc between dot and ring
  EXPECT_EQ(qBlue(img.pixel(10, 3)), 255);
  EXPECT_GT(qRed(img.pixel(10, 3)), 150);                   // ring at radius 6.5
  EXPECT_EQ(qAlpha(img.pixel(10, 1)), 0);                   // outside the disc
}

// The view is see-through: what lies behind it shows, not the window colour.
TEST(QelScrollViewLook, ContentDoesNotPaintTheWindowColour) {
  testing_support::qtApp();
  testing_support::ManualClock clock;
  QelScrollView view(new QWidget, QColor(Qt::gray), QMargins(), 0, {}, clock);
  EXPECT_FALSE(view.widget()->autoFillBackground());
  EXPECT_FALSE(view.viewport()->autoFillBackground());
}

}  // namespace
}  // namespace app::ui
