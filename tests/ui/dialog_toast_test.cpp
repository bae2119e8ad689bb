// The modal dialog frame (sizes, scrolling body, close) and the toast (timings on a manual clock,
// replacement, close target, swipe, line cut).
#include "app/ui/kit/scroll_view.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/shell/toast.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <vector>

namespace app::ui {
namespace {

class OverlayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    QelMotion::setClock(&clock);
    QelMotion::setReduced(false);
    window = std::make_unique<QWidget>();
    window->resize(1000, 800);
    window->show();
    testing_support::spin();
  }
  void TearDown() override {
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
    w->setFixedHeight(height);
    return w;
  }
  // Opens a frame over the window and records how its route closes.
  ModalDialogFrame* open(int bodyHeight, int maxWidth = 400, const QString& title = QStringLiteral("Cài đặt")) {
    auto* frame = new ModalDialogFrame(QStringLiteral("gear"), title, block(bodyHeight), maxWidth);
    auto* route = QelModalRoute::open(window.get(), frame);
    QObject::connect(route, &QelModalRoute::closed, [this](const QVariant& v) { results.push_back(v); });
    testing_support::spin();
    return frame;
  }

  std::vector<QVariant> results;
};

TEST_F(DialogFrameTest, ShortBodyGivesAFrameAsTallAsItsContent) {
  auto* frame = open(100);
  const int header = frame->header()->height();
  EXPECT_EQ(frame->card()->geometry(), QRect(300, (800 - (header + 1 + 100 + 32)) / 2, 400, header + 1 + 100 + 32));
  EXPECT_EQ(frame->bodyView()->verticalScrollBar()->maximum(), 0);
}

TEST_F(DialogFrameTest, TallBodyScrollsUnderAFixedHeaderAt560) {
  auto* frame = open(1500, 420);
  EXPECT_EQ(frame->card()->height(), 560);
  EXPECT_EQ(frame->card()->width(), 420);
  QScrollBar* bar = frame->bodyView()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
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
  bar->setValue(200);
  frame->body()->setFixedHeight(1300);
  testing_support::spin();
  EXPECT_EQ(bar->value(), 200);
  EXPECT_EQ(frame->bodyView()->verticalScrollBar(), bar);
}

TEST_F(DialogFrameTest, NarrowWindowGivesTheWindowsWidth) {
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
  ASSERT_NE(QelModalRoute::of(below), nullptr);
  EXPECT_FALSE(QelModalRoute::of(below)->popped());

  // A click inside the card leaves the dialog; one on the barrier dismisses it with no value.
  QTest::mouseClick(below->card(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(results.size(), 1u);
  QTest::mouseClick(below, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1].isValid());
}

TEST_F(DialogFrameTest, TitleIsPlainText) {
  auto* frame = open(50, 400, QStringLiteral("<b>Tab</b>"));
  auto* label = frame->header()->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), QStringLiteral("<b>Tab</b>"));
  EXPECT_EQ(frame->closeButton()->toolTip(), QStringLiteral("Đóng"));
}

// ---- toast ----

using ToastTest = OverlayFixture;

TEST_F(ToastTest, SlidesInStaysTwoSecondsAndSlidesOut) {
  QelToast::show(window.get(), QStringLiteral("Đã áp dụng."));
  QPointer<QelToastView> t = QelToast::current();
  ASSERT_TRUE(t);
  EXPECT_LT(t->geometry().top(), 52) << "starts above its place";
  clock.advance(192);
  EXPECT_LT(t->value(), 1);
  clock.advance(16);
  EXPECT_DOUBLE_EQ(t->value(), 1);
  EXPECT_EQ(t->geometry(), t->restingRect());
  EXPECT_EQ(t->geometry().top(), 52);
  EXPECT_EQ(t->geometry().center().x(), window->rect().center().x());

  clock.advance(2000 - 208 - 1);
  EXPECT_FALSE(t->hiding());
  clock.advance(1);
  EXPECT_TRUE(t->hiding());
  clock.advance(144);
  EXPECT_EQ(QelToast::current(), t.data());
  clock.advance(16);
  EXPECT_EQ(QelToast::current(), nullptr);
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
  ASSERT_GT(at, 0.4);
  auto* close = t->findChild<QWidget*>(QStringLiteral("qel-toast-close"));
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->accessibleName(), QStringLiteral("Đóng"));
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_TRUE(t->hiding());
  clock.advance(16);
  EXPECT_LT(t->value(), at);
  EXPECT_GT(t->value(), 0.2);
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
  const Case cases[] = {{-30, true}, {-12, true}, {-9, false}, {-5, false}, {30, false}, {0, false}};
  for (const Case& c : cases) {
    QelToast::show(window.get(), QStringLiteral("x"));
    QelToastView* t = QelToast::current();
    clock.advance(208);
    QTest::mousePress(t, Qt::LeftButton, {}, QPoint(20, 20));
    clock.advance(100);
    QTest::mouseRelease(t, Qt::LeftButton, {}, QPoint(20, 20 + c.dy));
    EXPECT_EQ(t->hiding(), c.hides) << c.dy;
    QelToast::removeNow();
  }
}

TEST_F(ToastTest, NoContextShowsNothing) {
  QelToast::show(nullptr, QStringLiteral("x"));
  EXPECT_EQ(QelToast::current(), nullptr);
}

TEST_F(ToastTest, TextIsCutToFourLinesAndShownAsPlainText) {
  const QFont font = QelToastView::textFont();
  EXPECT_EQ(QelToastView::layoutLines(QStringLiteral("1\n2\n3\n4\n5\n6"), font, 400, 4),
            (QStringList{"1", "2", "3", QStringLiteral("4…")}));
  EXPECT_EQ(QelToastView::layoutLines(QStringLiteral("1\n2\n3\n4"), font, 400, 4), (QStringList{"1", "2", "3", "4"}));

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
  EXPECT_LE(t->restingRect().right() + 1, 300 - 16);
}

}  // namespace
}  // namespace app::ui
