// The modal dialog frame (sizes, scrolling body, close) and the toast (timings on a manual clock,
// replacement, close target, swipe, line cut).
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/shell/toast.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/text_fit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTest>

#include <vector>

namespace app::ui {
namespace {

// Tests the modal dialog frame and the toast, with the notice banner beside it, by running them in
// a real shown window on a clock that moves only when a test advances it. Dialog tests open a
// frame on its own route, read its geometry after the event loop has spun, and collect what each
// route reports on closing. Toast tests show a toast, step the clock to chosen milliseconds and
// read its value, place and hiding state. The clock and the current toast are reached through
// static calls, so setup and teardown must install and clear them around each test.
class OverlayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    // The clock goes in before the window exists, so nothing built on the window can start a
    // motion on another time source. Both settings are static and outlive a test, hence they are
    // set afresh here.
    QelMotion::setClock(&clock);
    QelMotion::setReduced(false);
    window = std::make_unique<QWidget>();
    window->resize(1000, 800);
    window->show();
    testing_support::spin();
  }
  void TearDown() override {
    // Order matters: the toast and the window go while the clock is still installed, and the clock
    // is taken out last because it is a member of this fixture and dies with it.
    QelToast::removeNow();
    window.reset();
    testing_support::spin();
    QelMotion::setClock(nullptr);
  }

  testing_support::ManualClock clock;
  std::unique_ptr<QWidget> window;
};

// ---- dialog frame ----

class DialogFrameTest : public OverlayFixture {
 protected:
  static QWidget* block(int height) {
    auto* w = new QWidget;
    // Only the height is fixed; the width is left to the frame, so width checks measure the frame
    // and not the body.
    w->setFixedHeight(height);
    return w;
  }
  // Opens a frame over the window and records how its route closes.
  ModalDialogFrame* open(int bodyHeight, int maxWidth = 400, const QString& title = QStringLiteral("Cài đặt")) {
    auto* frame = new ModalDialogFrame(QStringLiteral("gear"), title, block(bodyHeight), maxWidth);
    auto* route = QelModalRoute::open(window.get(), frame);
    // The slot writes into this fixture, which is fine for routes that close as late as TearDown,
    // since the window is destroyed there while the results still exist.
    QObject::connect(route, &QelModalRoute::closed, [this](const QVariant& v) { results.push_back(v); });
    testing_support::spin();
    return frame;
  }

  // One entry for each closed route, in closing order; an invalid QVariant means it closed without
  // a value.
  std::vector<QVariant> results;
};

TEST_F(DialogFrameTest, ShortBodyGivesAFrameAsTallAsItsContent) {
  auto* frame = open(100);
  const int header = frame->header()->height();
  // The height is the header, a 1 px line, the 100 px body and 32 px of padding. With a header of
  // h that is h + 133, centred at y = (667 - h) / 2 in whole pixels; x is (1000 - 400) / 2 = 300.
  EXPECT_EQ(frame->card()->geometry(), QRect(300, (800 - (header + 1 + 100 + 32)) / 2, 400, header + 1 + 100 + 32));
  EXPECT_EQ(frame->bodyView()->verticalScrollBar()->maximum(), 0);
}

TEST_F(DialogFrameTest, TallBodyScrollsUnderAFixedHeaderAt560) {
  auto* frame = open(1500, 420);
  // A 1500 px body would not fit the 800 px window, so the card stops at 560 and the rest has to
  // be reached by the scroll bar.
  EXPECT_EQ(frame->card()->height(), 560);
  EXPECT_EQ(frame->card()->width(), 420);
  QScrollBar* bar = frame->bodyView()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  // Scrolling to the very end is the hardest case for the header: were it part of the scrolled
  // content, its top would now be far above 0.
  bar->setValue(bar->maximum());
  testing_support::spin();
  EXPECT_EQ(frame->header()->geometry().top(), 0);
  EXPECT_TRUE(frame->closeButton()->isVisible());
}

TEST_F(DialogFrameTest, GrowingBodyKeepsTheFrameAndItsScrollPosition) {
  auto* frame = open(100);
  QScrollBar* bar = frame->bodyView()->verticalScrollBar();
  frame->body()->setFixedHeight(300);
  testing_support::spin();
  EXPECT_EQ(frame->card()->height(), frame->header()->height() + 1 + 300 + 32);
  frame->body()->setFixedHeight(1200);
  testing_support::spin();
  EXPECT_EQ(frame->card()->height(), 560);
  // A 1200 px body in a 560 px card leaves at least 640 px to scroll, so 200 is a valid position.
  // Growing to 1300 only lengthens that range, so any change of value would come from the frame
  // resetting its view.
  bar->setValue(200);
  frame->body()->setFixedHeight(1300);
  testing_support::spin();
  EXPECT_EQ(bar->value(), 200);
  // The same scroll bar object shows that the view was kept through the growth and not rebuilt
  // with its old position copied over.
  EXPECT_EQ(frame->bodyView()->verticalScrollBar(), bar);
}

TEST_F(DialogFrameTest, NarrowWindowGivesTheWindowsWidth) {
  // Narrowed before opening, so the first layout must already give way: of 400 allowed and 300
  // available the card takes 300, with no side margin. The later resize checks that an open frame
  // follows the window back up to 400.
  window->resize(300, 800);
  auto* frame = open(100, 400);
  EXPECT_EQ(frame->card()->width(), 300);
  EXPECT_EQ(frame->card()->x(), 0);
  window->resize(900, 800);
  testing_support::spin();
  EXPECT_EQ(frame->card()->width(), 400);
}

TEST_F(DialogFrameTest, CloseButtonClosesOnlyItsOwnRouteWithNoValue) {
  auto* below = open(100);
  auto* above = open(100);
  QTest::mouseClick(above->closeButton(), Qt::LeftButton);
  testing_support::spin();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].isValid());
  // The lower frame must still have a route, and that route must not be popped: both share the
  // same window, so closing by window or by position in the stack could hit the wrong one.
  ASSERT_NE(QelModalRoute::of(below), nullptr);
  EXPECT_FALSE(QelModalRoute::of(below)->popped());

  // A click inside the card leaves the dialog; one on the barrier dismisses it with no value.
  QTest::mouseClick(below->card(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(results.size(), 1u);
  // The point is in the frame's own coordinates and the card starts at x 300, so (5, 5) is on the
  // barrier. No spin follows: the result has to arrive during the click.
  QTest::mouseClick(below, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1].isValid());
}

TEST_F(DialogFrameTest, TitleIsPlainText) {
  auto* frame = open(50, 400, QStringLiteral("<b>Tab</b>"));
  auto* label = frame->header()->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  // The format is the check that counts: text() returns the raw string even when a label renders
  // it as bold.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), QStringLiteral("<b>Tab</b>"));
  EXPECT_EQ(frame->closeButton()->toolTip(), QStringLiteral("Đóng"));
}

// ---- toast ----

using ToastTest = OverlayFixture;

TEST_F(ToastTest, SlidesInStaysTwoSecondsAndSlidesOut) {
  QelToast::show(window.get(), QStringLiteral("Đã áp dụng."));
  // A QPointer turns null when the widget is destroyed, which lets the end of the test tell a
  // toast that is no longer current from one that is really gone.
  QPointer<QelToastView> t = QelToast::current();
  ASSERT_TRUE(t);
  EXPECT_LT(t->geometry().top(), 52) << "starts above its place";
  // The entrance is unfinished at 192 ms and complete at 208 ms. Later tests advance by 208 to
  // start from a toast at rest.
  clock.advance(192);
  EXPECT_LT(t->value(), 1);
  clock.advance(16);
  EXPECT_DOUBLE_EQ(t->value(), 1);
  EXPECT_EQ(t->geometry(), t->restingRect());
  EXPECT_EQ(t->geometry().top(), 52);
  EXPECT_EQ(t->geometry().center().x(), window->rect().center().x());

  // The two seconds run from show(), not from the end of the entrance: 208 + 1791 = 1999 ms is
  // still staying, and 1 ms more starts the exit. That exit is running at 144 ms and over at 160
  // ms.
  clock.advance(2000 - 208 - 1);
  EXPECT_FALSE(t->hiding());
  clock.advance(1);
  EXPECT_TRUE(t->hiding());
  clock.advance(144);
  EXPECT_EQ(QelToast::current(), t.data());
  clock.advance(16);
  EXPECT_EQ(QelToast::current(), nullptr);
  // Deferred deletions wait for the event loop, so they are flushed by hand before the pointer is
  // checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(t) << "its entry is removed";
}

TEST_F(ToastTest, ANewToastRemovesTheOldOneAtOnceAndStaysItsFullTime) {
  QelToast::show(window.get(), QStringLiteral("Một"));
  QPointer<QelToastView> first = QelToast::current();
  clock.advance(1000);
  QelToast::show(window.get(), QStringLiteral("Hai"));
  QPointer<QelToastView> second = QelToast::current();
  EXPECT_FALSE(first) << "gone without an exit";
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->value(), 0);
  // At this point 2999 ms have passed since the first toast. A timer left over from it would have
  // hidden the second one after only 1000 ms.
  clock.advance(1999);
  EXPECT_FALSE(second->hiding());
  clock.advance(1);
  EXPECT_TRUE(second->hiding());
  clock.advance(160);
  EXPECT_EQ(QelToast::current(), nullptr);
}

TEST_F(ToastTest, CloseDuringTheEntranceLeavesFromWhereItStands) {
  QelToast::show(window.get(), QStringLiteral("Đã áp dụng."));
  QPointer<QelToastView> t = QelToast::current();
  clock.advance(96);
  const double at = t->value();
  // Makes sure the toast is far enough in for the 0.2 bound below to mean something: an exit that
  // jumped to the start would fall under it.
  ASSERT_GT(at, 0.4);
  auto* close = t->findChild<QWidget*>(QStringLiteral("qel-toast-close"));
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->accessibleName(), QStringLiteral("Đóng"));
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_TRUE(t->hiding());
  clock.advance(16);
  EXPECT_LT(t->value(), at);
  EXPECT_GT(t->value(), 0.2);
  // 16 + 64 = 80 ms is half of a full exit, so the toast is gone by now only if the exit is
  // shortened by how far it had come in.
  clock.advance(64);
  EXPECT_EQ(QelToast::current(), nullptr) << "the exit took 160 ms times the distance left";
  // A second close does nothing more.
  t->dismiss();
}

TEST_F(ToastTest, OnlyAQuickUpwardSwipeHidesIt) {
  struct Case {
    int dy;  // negative: upwards, over 100 ms
    bool hides;
  };
  // Over 100 ms, dy times 10 is the speed in px/s: 120 upwards hides and 90 does not, so the limit
  // lies between them. Downward and still releases never hide.
  const Case cases[] = {{-30, true}, {-12, true}, {-9, false}, {-5, false}, {30, false}, {0, false}};
  for (const Case& c : cases) {
    QelToast::show(window.get(), QStringLiteral("x"));
    QelToastView* t = QelToast::current();
    clock.advance(208);
    QTest::mousePress(t, Qt::LeftButton, {}, QPoint(20, 20));
    clock.advance(100);
    QTest::mouseRelease(t, Qt::LeftButton, {}, QPoint(20, 20 + c.dy));
    EXPECT_EQ(t->hiding(), c.hides) << c.dy;
    // Each case needs a fresh toast; one left hiding would carry its state into the next.
    QelToast::removeNow();
  }
}

// The speed that counts is the one at the end of the swipe, not the average over the press.
TEST_F(ToastTest, TheSwipesEndDecides) {
  struct Step {
    qint64 ms;  // after the step before
    int y;
  };
  struct Case {
    const char* what;
    std::vector<Step> moves;  // from the press at y 20; the release is where the last move ends
    qint64 holdMs;            // between the last move and the release
    bool hides;
  };
  // The cases are picked so that an average over the press gives the wrong answer. The long still
  // press averages about 8 px/s but ends at 300 upwards. The held one averages 154 upwards, 100 px
  // in 650 ms, yet ends still. The last nets 180 px up in 1060 ms, about 170 px/s, yet ends moving
  // down.
  const Case cases[] = {
      {"a quick flick up", {{20, 15}, {20, 10}, {20, 5}}, 0, true},
      {"a quick flick up after a long still press", {{1500, 20}, {20, 14}, {20, 8}}, 0, true},
      {"quick up, then still before letting go", {{50, -10}, {50, -45}, {50, -80}}, 500, false},
      {"a slow drag up", {{100, 17}, {100, 14}, {100, 11}, {100, 8}}, 0, false},
      {"far up, then back down at the end", {{500, -80}, {500, -180}, {30, -170}, {30, -160}}, 0, false},
  };
  for (const Case& c : cases) {
    QelToast::show(window.get(), QStringLiteral("x"));
    QelToastView* t = QelToast::current();
    clock.advance(208);
    QTest::mousePress(t, Qt::LeftButton, {}, QPoint(20, 20));
    int y = 20;
    for (const Step& step : c.moves) {
      clock.advance(step.ms);
      y = step.y;
      // A move changes no button, so the left one appears only among those held. The release below
      // is the reverse: left is the button that changed and none stays held.
      QMouseEvent move(QEvent::MouseMove, QPointF(20, y), t->mapToGlobal(QPointF(20, y)), Qt::NoButton,
                       Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(t, &move);
    }
    clock.advance(c.holdMs);
    // Released at the last y, so it adds no distance, only the hold time.
    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(20, y), t->mapToGlobal(QPointF(20, y)), Qt::LeftButton,
                   Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(t, &up);
    EXPECT_EQ(t->hiding(), c.hides) << c.what;
    QelToast::removeNow();
  }
}

TEST_F(ToastTest, NoContextShowsNothing) {
  QelToast::show(nullptr, QStringLiteral("x"));
  EXPECT_EQ(QelToast::current(), nullptr);
}

TEST_F(ToastTest, TextIsCutToFourLinesAndShownAsPlainText) {
  const QFont font = QelToastView::textFont();
  // The ellipsis marks dropped text only: six lines end in "4…", while exactly four stay
  // untouched.
  EXPECT_EQ(QelToastView::layoutLines(QStringLiteral("1\n2\n3\n4\n5\n6"), font, 400, 4),
            (QStringList{"1", "2", "3", QStringLiteral("4…")}));
  EXPECT_EQ(QelToastView::layoutLines(QStringLiteral("1\n2\n3\n4"), font, 400, 4), (QStringList{"1", "2", "3", "4"}));

  // With no space to break at, the word has to be split inside, and the last line must fit 200 px
  // with its ellipsis included.
  const QString longWord = QString(3000, QLatin1Char('w'));
  const QStringList cut = QelToastView::layoutLines(longWord, font, 200, 4);
  ASSERT_EQ(cut.size(), 4);
  EXPECT_TRUE(cut.last().endsWith(QChar(0x2026)));
  for (const QString& l : cut) EXPECT_LE(QFontMetrics(font).horizontalAdvance(l), 200) << l.size();

  window->resize(300, 600);
  QelToast::show(window.get(), QStringLiteral("<b>Tab</b>\n\u202Eevil"));
  QelToastView* t = QelToast::current();
  EXPECT_EQ(t->lines().first(), QStringLiteral("<b>Tab</b>"));
  EXPECT_GE(t->restingRect().left(), 16);
  // QRect::right() is left + width - 1, so 1 is added to get the true edge; with 16 px kept on
  // both sides the toast may be at most 268 px wide here.
  EXPECT_LE(t->restingRect().right() + 1, 300 - 16);
}

// Sharp black and white stripes, 2 px each: a backdrop that shows through unless blurred.
class Stripes : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    for (int x = 0; x < width(); x += 4) p.fillRect(x, 0, 2, height(), Qt::black);
  }
};

// The spread of the grey levels in a patch of an image.
double spread(const QImage& image, const QRect& patch) {
  // Standard deviation from one pass: the root of the mean square minus the squared mean. Half
  // black and half white gives 127.5, a flat grey gives 0. The patch must not be empty, as n
  // divides.
  double sum = 0, squares = 0;
  int n = 0;
  for (int y = patch.top(); y <= patch.bottom(); ++y)
    for (int x = patch.left(); x <= patch.right(); ++x) {
      const int g = qGray(image.pixel(x, y));
      sum += g;
      squares += double(g) * g;
      ++n;
    }
  const double mean = sum / n;
  // Rounding can push the difference slightly below zero on a flat patch, and the root would then
  // be NaN.
  return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

// The toast and the notice banner are frosted: the stripes behind them are blurred away, while
// beside them they stay sharp.
TEST_F(ToastTest, ToastAndNoticeBannerBlurWhatLiesBehind) {
  auto* stripes = new Stripes(window.get());
  stripes->setGeometry(window->rect());
  stripes->show();
  auto* banner = new NoticeBanner([] {}, stripes);
  banner->setText(QStringLiteral("x"));
  banner->setGeometry(300, 600, 400, 48);
  banner->show();
  QelToast::show(window.get(), QStringLiteral("x"));
  // Past the entrance and well before the two seconds end, so the toast is at rest when the
  // picture is taken.
  clock.advance(400);
  testing_support::spin();
  QelToastView* t = QelToast::current();
  ASSERT_TRUE(t);
  const QImage shot = window->grab().toImage();
  const auto patchOf = [&](QWidget* w) {
    // Inside the card, left of the icon and above it: nothing of the card's own is drawn there.
    const QPoint at = w->mapTo(window.get(), QPoint(0, 0));
    return QRect(at.x() + 4, at.y() + 3, 10, 8);
  };
  // The control: without it, a backdrop that failed to paint would be flat and pass both blur
  // checks. Six of the ten columns here are black, a spread of about 125.
  EXPECT_GT(spread(shot, QRect(100, 300, 10, 8)), 60) << "the stripes themselves";
  EXPECT_LT(spread(shot, patchOf(t)), 6) << "behind the toast";
  EXPECT_LT(spread(shot, patchOf(banner)), 6) << "behind the banner";
}

// The banner given the notice it shows (the window's every refresh) paints nothing again, and
// its button does what the latest notice asks; another text or label is shown.
TEST_F(ToastTest, NoticeBannerGivenTheSameNoticeStaysAsItIs) {
  auto* banner = new NoticeBanner([] {}, window.get());
  QString done;
  banner->setText(QStringLiteral("Driver missing"));
  banner->setAction(QStringLiteral("Install"), [&] { done = QStringLiteral("first"); });
  banner->setGeometry(100, 600, 500, 48);
  banner->show();
  // Lets the first layout and paint finish before the filters go on, or they would be counted as
  // repaints.
  testing_support::settle();
  struct Paints : QObject {
    bool seen = false;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint || e->type() == QEvent::LayoutRequest) seen = true;
      // Returning false lets the event through, so watching does not change what the widgets do.
      return false;
    }
  } watch;
  window->installEventFilter(&watch);
  banner->installEventFilter(&watch);
  banner->textView()->installEventFilter(&watch);
  banner->actionButton()->installEventFilter(&watch);
  banner->setText(QStringLiteral("Driver missing"));
  // Same label, new callback: the button must take the callback even though there is nothing to
  // redraw, or the click would still run "first".
  banner->setAction(QStringLiteral("Install"), [&] { done = QStringLiteral("second"); });
  testing_support::settle();
  EXPECT_FALSE(watch.seen);
  QTest::mouseClick(banner->actionButton(), Qt::LeftButton, {}, banner->actionButton()->rect().center());
  EXPECT_EQ(done, "second");

  banner->setText(QStringLiteral("Driver still missing"));
  banner->setAction(QStringLiteral("Retry"), [&] { done = QStringLiteral("third"); });
  testing_support::settle();
  EXPECT_EQ(banner->text(), "Driver still missing");
  EXPECT_EQ(banner->actionButton()->label(), "Retry");
  QTest::mouseClick(banner->actionButton(), Qt::LeftButton, {}, banner->actionButton()->rect().center());
  EXPECT_EQ(done, "third");
  banner->setAction(QString(), {});
  testing_support::settle();
  // isVisibleTo looks only as far up as the banner, so this reads the button's own hidden state.
  // An empty label is what hides it.
  EXPECT_FALSE(banner->actionButton()->isVisibleTo(banner));
  // The filter is a local, while the window and the banner live until TearDown, so it is detached
  // before it goes out of scope.
  banner->textView()->removeEventFilter(&watch);
  banner->actionButton()->removeEventFilter(&watch);
  banner->removeEventFilter(&watch);
  window->removeEventFilter(&watch);
}

// A sentence that starts with a right-to-left name still reads left to right from the left edge.
TEST_F(ToastTest, ToastAndNoticeBannerKeepTheSentencesDirection) {
  // The first strong letter is right-to-left, so a direction guessed from the text would lay the
  // whole sentence out from the right and put the name after the words.
  const QString hebrew = QString::fromUtf8("\u05D8\u05D0\u05D1\u05DC\u05D8");
  const QString text = hebrew + QStringLiteral(" connected over Wi-Fi");
  auto* banner = new NoticeBanner([] {}, window.get());
  banner->setText(text);
  banner->setGeometry(100, 600, 500, 48);
  banner->show();
  QelToast::show(window.get(), text);
  clock.advance(400);
  testing_support::spin();
  for (QWidget* w : {static_cast<QWidget*>(QelToast::current()), static_cast<QWidget*>(banner->textView())}) {
    ASSERT_TRUE(w);
    // Empty until a drawn piece matches, so text that was never drawn fails the assertion and is
    // not taken for position 0.
    std::optional<qreal> nameAt, wordsAt;
    for (const auto& d : testing_support::drawnTexts(w)) {
      // Two letters are enough to recognise the name. It has to be drawn as a piece apart from
      // "connected", since one piece holding both would give equal positions and fail the
      // comparison.
      if (d.text.contains(hebrew.left(2))) nameAt = d.inRoot.left();
      if (d.text.contains(QStringLiteral("connected"))) wordsAt = d.inRoot.left();
    }
    ASSERT_TRUE(nameAt && wordsAt) << w->metaObject()->className();
    EXPECT_LT(*nameAt, *wordsAt) << w->metaObject()->className() << ": the name first, at the left";
  }
}

}  // namespace
}  // namespace app::ui
