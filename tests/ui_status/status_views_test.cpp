// The status bar's texts, the throughput card's table against a meter on the manual clock, the
// log card, and both overlays placed over the host screen's workspace.
#include "app/common/ui_language.h"
#include "app/controller/camera/camera_stream.h"
#include "app/services/links/throughput_meter.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/transitions/qel_jump_text.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/status/log_overlay.h"
#include "app/ui/shell/status/status_bar.h"
#include "app/ui/shell/status/throughput_overlay.h"
#include "app/ui/shell/status/workspace_overlays.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/controller/device_links_fixture.h"

#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// gtest finds PrintTo through argument-dependent lookup, and QString lives in the global
// namespace, so this overload has to stay outside app::ui. With it a failed comparison prints the
// text in quotes.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace app::ui {
namespace {

using testing_support::spin;

// Holds the process-wide language flag at a value for one scope. Guards can be nested: each puts
// back the value it found, so leaving the inner scope brings back the outer one's language.
struct Language {
  // The member initialiser reads the flag before the body overwrites it, so was keeps the earlier
  // value.
  explicit Language(bool english) : was(app::S::english) { app::S::english = english; }
  ~Language() { app::S::english = was; }
  bool was;
};

// The ASSERT returns from click() only. After a null widget the calling test is marked as failed
// but goes on with its next statement.
void click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  spin();
}

// ---- the status bar ----

TEST(QelStatusBarTest, DeviceTextInBothLanguages) {
  // This is a plain TEST with no fixture behind it, and a QWidget must not be made before the
  // application object exists.
  testing_support::qtApp();
  struct Case {
    int devices;
    bool english;
    const char* text;
  };
  // Zero has a text of its own. One and three devices tell the English singular from the plural,
  // while the Vietnamese noun stays the same for both.
  for (const Case& c : std::vector<Case>{{0, false, "Chưa kết nối"},
                                         {0, true, "Not connected"},
                                         {1, true, "1 device"},
                                         {1, false, "1 thiết bị"},
                                         {3, true, "3 devices"},
                                         {3, false, "3 thiết bị"}}) {
    // Declared before the bar, so the bar is built and filled in this case's language and
    // destroyed before the flag goes back.
    Language lang(c.english);
    QelStatusBar bar({}, {});
    QelStatusValues v;
    v.devices = c.devices;
    bar.setValues(v);
    EXPECT_EQ(bar.deviceLabel(), QString::fromUtf8(c.text)) << c.devices << (c.english ? " en" : " vi");
    // The dot only tells none from some: one and three devices give the same accent colour.
    EXPECT_EQ(bar.dotColour(), c.devices > 0 ? QelColors::accent() : QelColors::textMuted());
  }
}

class StatusFixture : public ::testing::Test {
 protected:
  // Animations run on the fixture's manual clock, so time moves only when a test advances it. A
  // test that wants to see a jump turns reduced motion off again itself.
  void SetUp() override {
    QelMotion::setClock(&fx.clock);
    QelMotion::setReduced(true);
  }
  // The window goes first, while the motion clock is still in place. The clock pointer is then
  // cleared here because fx, which owns the clock, is destroyed only after TearDown.
  void TearDown() override {
    window.reset();
    spin();
    QelMotion::setReduced(false);
    QelMotion::setClock(nullptr);
  }
  // The window owns the shell as its Qt parent, so shell dangles once window is reset or replaced.
  // Fetch bars and overlays again after each call.
  void openShell(QSize size = {1200, 820}) {
    window = std::make_unique<QWidget>();
    window->resize(size);
    // No layout connects the two here, so the shell gets the window's size by hand.
    shell = new HostShell(*fx.c, window.get());
    shell->resize(window->size());
    window->show();
    spin();
  }
  // Emits the controller's signal by hand, for state that a test has written straight into a
  // service, as with the camera modes.
  void changed() {
    emit fx.c->changed();
    spin();
  }
  // Widgets with different parents can only be compared in one coordinate system. mapTo() requires
  // that the shell is an ancestor of w.
  QRect inShell(QWidget* w) const { return QRect(w->mapTo(shell, QPoint(0, 0)), w->size()); }

  links_test::ControllerFixture fx;
  std::unique_ptr<QWidget> window;
  HostShell* shell = nullptr;
};

TEST_F(StatusFixture, MissingFiguresShowADashAndTheCameraSizeStandsInForTheResolution) {
  Language lang(true);
  openShell();
  QelStatusBar* bar = shell->statusBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->deviceLabel(), "Not connected");
  EXPECT_EQ(bar->fpsText(), "—");
  EXPECT_EQ(bar->latencyText(), "—");
  EXPECT_EQ(bar->resolutionText(), "—");

  // Only the camera runs: no screen figures, the camera's size as the resolution.
  ASSERT_TRUE(fx.ctx().sessions->registerSession("A", "Tab A", "127.0.0.1"));
  // The camera's rate of 30 is set as well, to show that it does not leak into the frame rate
  // text. That one stays a dash, while 1920 and 1080 do reach the resolution.
  CameraStreamModes modes;
  modes.w = 1920;
  modes.h = 1080;
  modes.fps = 30;
  fx.ctx().camStream->cameraModes = modes;
  changed();
  EXPECT_EQ(bar->deviceLabel(), "1 device");
  EXPECT_EQ(bar->fpsText(), "—");
  EXPECT_EQ(bar->latencyText(), "—");
  EXPECT_EQ(bar->resolutionText(), "1920×1080");

  // The bar sits 8 below the workspace area, at the right of the column.
  const QRect area = inShell(shell->workspace());
  const QRect pill = inShell(bar);
  // QRect::bottom() is the last row inside the rectangle, so the 1 steps to the first row below it
  // and the 8 is the gap. An area with top 0 and height 100 has bottom 99 and puts the bar at 108.
  EXPECT_EQ(pill.top(), area.bottom() + 1 + 8);
  EXPECT_EQ(pill.right(), area.right());
  EXPECT_EQ(pill.height(), QelStatusBar::kHeight);
}

TEST_F(StatusFixture, FiguresUpdateInPlaceAndOnlyLatencyAndResolutionJump) {
  // SetUp turned reduced motion on, and with it there would be no jump to observe.
  QelMotion::setReduced(false);
  QelStatusBar bar({}, {});
  bar.resize(600, QelStatusBar::kHeight);
  bar.show();
  auto* fps = bar.findChild<QLabel*>(QStringLiteral("status-fps"));
  auto* latency = bar.findChild<QelJumpText*>(QStringLiteral("status-latency"));
  auto* resolution = bar.findChild<QelJumpText*>(QStringLiteral("status-resolution"));
  ASSERT_TRUE(fps && latency && resolution);
  QelStatusValues v;
  v.devices = 1;
  v.fps = 58;
  v.latencyMs = 12;
  v.resolution = QStringLiteral("2560×1600");
  bar.setValues(v);
  // Lets the first jump run out, so that the second setValues() starts from settled texts.
  fx.clock.advance(1000);
  EXPECT_EQ(fps->text(), "58");
  EXPECT_EQ(latency->shownText(), "12 ms");
  EXPECT_EQ(resolution->shownText(), "2560×1600");

  v.fps = 60;
  v.latencyMs = 34;
  v.resolution = QStringLiteral("1280×800");
  bar.setValues(v);
  // Same widgets; the frame rate is there at once, the other two reach their value after the jump.
  EXPECT_EQ(bar.findChild<QLabel*>(QStringLiteral("status-fps")), fps);
  EXPECT_EQ(fps->text(), "60");
  // text() is the new value at once, while shownText() is what the animation currently draws.
  EXPECT_EQ(latency->text(), "34 ms");
  // Part of the way through the jump the digits are not predictable, so only the length is
  // checked: "34 ms" has five characters.
  fx.clock.advance(40);
  EXPECT_EQ(latency->shownText().size(), 5) << "scrambled digits, same shape";
  // Together with the 40 before, this is 240 ms after the change, by which time both jumps must
  // have ended.
  fx.clock.advance(200);
  EXPECT_EQ(latency->shownText(), "34 ms");
  EXPECT_EQ(resolution->shownText(), "1280×800");
}

TEST_F(StatusFixture, TheSwitchesCallTheirActionsAndFollowTheFlags) {
  Language lang(false);
  openShell();
  QelStatusBar* bar = shell->statusBar();
  EXPECT_EQ(bar->logSwitch()->toolTip(), "Hiện log dev");
  EXPECT_EQ(bar->meterSwitch()->toolTip(), "Đo băng thông I/O");
  EXPECT_EQ(bar->logSwitch()->colour(), QelColors::textMuted());
  EXPECT_EQ(shell->overlays()->logOverlay(), nullptr);
  EXPECT_EQ(shell->overlays()->throughputOverlay(), nullptr);

  // The click sets the flag in the controller. The switch's tooltip and colour and the overlay
  // itself are then checked as followers of that flag.
  click(bar->logSwitch());
  EXPECT_TRUE(fx.c->showLog());
  EXPECT_EQ(bar->logSwitch()->toolTip(), "Ẩn log dev");
  EXPECT_EQ(bar->logSwitch()->colour(), QelColors::accent());
  ASSERT_NE(shell->overlays()->logOverlay(), nullptr);

  click(bar->meterSwitch());
  EXPECT_TRUE(fx.c->showThroughput());
  EXPECT_EQ(bar->meterSwitch()->toolTip(), "Ẩn đo băng thông");
  ThroughputOverlay* card = shell->overlays()->throughputOverlay();
  ASSERT_NE(card, nullptr);
  ASSERT_NE(fx.c->throughputMeter(), nullptr);
  EXPECT_TRUE(fx.c->throughputMeter()->running());
  EXPECT_TRUE(card->liveDotOn());

  // The cards' own close buttons are the same switches.
  EXPECT_EQ(card->closeButton()->toolTip(), "Đóng");
  // This click takes the card away, so the checks after it ask overlays() again and no longer
  // touch card.
  click(card->closeButton());
  EXPECT_FALSE(fx.c->showThroughput());
  // The controller still has its meter after the card has closed; it is merely stopped.
  EXPECT_FALSE(fx.c->throughputMeter()->running());
  EXPECT_EQ(shell->overlays()->throughputOverlay(), nullptr);
  LogOverlay* log = shell->overlays()->logOverlay();
  EXPECT_EQ(log->closeButton()->toolTip(), "Đóng log");
  click(log->closeButton());
  EXPECT_FALSE(fx.c->showLog());
  EXPECT_EQ(shell->overlays()->logOverlay(), nullptr);
  EXPECT_EQ(bar->logSwitch()->toolTip(), "Hiện log dev");
}

TEST_F(StatusFixture, BothOverlaysOnTheLogSpansTheBottomAndTheMeterSitsOverItsRightEnd) {
  for (const QSize size : {QSize(880, 720), QSize(1200, 820)}) {
    openShell(size);
    // The flags live in the controller, which outlasts the window. In the second round they are
    // still on, and toggling without this check would switch the overlays off.
    if (!fx.c->showLog()) fx.c->toggleLog();
    if (!fx.c->showThroughput()) fx.c->toggleThroughput();
    spin();
    QWidget* area = shell->workspace();
    LogOverlay* log = shell->overlays()->logOverlay();
    ThroughputOverlay* meter = shell->overlays()->throughputOverlay();
    ASSERT_TRUE(log && meter);
    EXPECT_EQ(log->parentWidget(), area);
    EXPECT_EQ(log->geometry(), QRect(0, area->height() - log->height(), area->width(), log->height()));
    // The overlay's height includes the margin above and below its card, which is why the margin
    // counts twice.
    EXPECT_EQ(log->height(), LogOverlay::kCardHeight + 2 * LogOverlay::kMargin);
    EXPECT_EQ(meter->width(), ThroughputOverlay::kWidth);
    EXPECT_EQ(meter->geometry().right(), area->rect().right());
    EXPECT_EQ(meter->geometry().bottom(), area->rect().bottom());
    EXPECT_GT(meter->height(), 100);
    EXPECT_LT(meter->height(), area->height());
    // The meter is drawn over the log, and both over the workspace's content, also after a
    // mode change brings new content.
    const auto onTop = [&](QWidget* overlay, QPoint at) {
      // childAt() returns the innermost child at the point, often a label or button within an
      // overlay, so belonging to the overlay counts as well as being it.
      QWidget* top = area->childAt(at);
      return top == overlay || overlay->isAncestorOf(top);
    };
    // Display stands at both ends of the list, so returning to a mode seen before is checked too.
    for (const QelMode mode : {QelMode::display, QelMode::camera, QelMode::audio, QelMode::display}) {
      shell->setMode(mode);
      spin();
      EXPECT_TRUE(onTop(meter, meter->geometry().center())) << int(mode);
      // The meter covers the right end of the log, so the log is probed 40 from its left edge
      // instead of at its centre.
      EXPECT_TRUE(onTop(log, QPoint(40, log->geometry().center().y()))) << int(mode);
    }
    // The old window is gone before the next round builds its own, while the controller carries
    // on.
    window.reset();
    spin();
  }
}

// ---- the throughput card ----

class MeterFixture : public ::testing::Test {
 protected:
  MeterFixture() {
    testing_support::qtApp();
    // The lambda reports running totals, not bytes per period, and the meter works out the
    // difference between samples. It captures this, so the fixture has to outlive the meter.
    meter = std::make_unique<ThroughputMeter>(
        [this]() -> QCoro::Task<QPair<qint64, qint64>> { co_return qMakePair(tx, rx); }, clock);
  }
  // One period of the meter with these many bytes sent and received in it.
  void period(qint64 sent, qint64 received) {
    // The totals must grow before the clock moves, because the meter takes its sample when the
    // period elapses. The other order would credit the bytes to the following period.
    tx += sent;
    rx += received;
    clock.advance(ThroughputMeter::kPeriodMs);
    spin();
  }
  // Columns are the current value, minimum, average and maximum. The tests below use row 0 for
  // sent, row 1 for received and row 2 for both together.
  std::vector<QString> row(const ThroughputOverlay& card, int r) {
    return {card.text(r, 0), card.text(r, 1), card.text(r, 2), card.text(r, 3)};
  }

  // The clock and the totals are declared before the meter, so they exist when it is built and are
  // destroyed after it.
  testing_support::ManualClock clock;
  qint64 tx = 0, rx = 0;
  std::unique_ptr<ThroughputMeter> meter;
};

TEST_F(MeterFixture, BeforeAnySampleOnlyTheCurrentValuesAndAPromptShow) {
  for (const bool english : {false, true}) {
    Language lang(english);
    ThroughputOverlay card(meter.get(), {});
    const std::vector<QString> empty{"0.0", "—", "—", "—"};
    for (int r = 0; r < 3; ++r) EXPECT_EQ(row(card, r), empty) << r;
    EXPECT_EQ(card.footer(), english ? "Start a stream at the highest setting to measure…"
                                     : "Bật stream ở setting cao nhất để đo…");
    EXPECT_FALSE(card.liveDotOn());
  }
  // Running, with idle samples (below the activity floor): still nothing counted.
  ThroughputOverlay card(meter.get(), {});
  meter->start();
  period(0, 0);
  // 1000 bytes in half a second are 0.016 Mbit/s. That shows as 0.0 and stays out of minimum,
  // average and maximum.
  period(1000, 0);
  EXPECT_TRUE(card.liveDotOn());
  EXPECT_EQ(row(card, 0), (std::vector<QString>{"0.0", "—", "—", "—"}));
  EXPECT_EQ(card.footer(), "Bật stream ở setting cao nhất để đo…");
}

TEST_F(MeterFixture, SamplesFillTheTableWithOneDecimalAndThePeakIsJudgedAgainstTheCeiling) {
  ThroughputOverlay card(meter.get(), {});
  meter->start();
  period(0, 0);  // the baseline
  // 2 MB sent and 0.5 MB received in half a second: 32 and 8 Mbit/s.
  period(2'000'000, 500'000);
  EXPECT_EQ(row(card, 0), (std::vector<QString>{"32.0", "32.0", "32.0", "32.0"}));
  EXPECT_EQ(row(card, 1), (std::vector<QString>{"8.0", "8.0", "8.0", "8.0"}));
  EXPECT_EQ(row(card, 2), (std::vector<QString>{"40.0", "40.0", "40.0", "40.0"}));
  period(1'000'000, 6'250);  // 16 and 0.1
  // The average is (32 + 16) / 2 = 24, over the counted samples only; the baseline is not among
  // them.
  EXPECT_EQ(row(card, 0), (std::vector<QString>{"16.0", "16.0", "24.0", "32.0"}));
  // 6,250 bytes in half a second are 0.1 Mbit/s, and the average of 8 and 0.1 is 4.05, shown as
  // 4.0.
  EXPECT_EQ(row(card, 1), (std::vector<QString>{"0.1", "0.1", "4.0", "8.0"}));
  // The total has records of its own: (40 + 16.1) / 2 = 28.05, shown as 28.1. The averages are
  // rounded only for display, so 24.0 and 4.0 above do not add up to it.
  EXPECT_EQ(row(card, 2), (std::vector<QString>{"16.1", "16.1", "28.1", "40.0"}));
  EXPECT_EQ(card.footer(), "Đỉnh tổng 40.0 / ~300.0 Mbps (USB 2.0) ✓ còn dư");

  // 300.0 exactly is within the ceiling; 300.1 is flagged (in every language: the line is Vietnamese).
  period(18'750'000, 0);
  // 18,750,000 bytes × 8 / 0.5 s = 300 Mbit/s, exactly the ceiling.
  EXPECT_EQ(card.footer(), "Đỉnh tổng 300.0 / ~300.0 Mbps (USB 2.0) ✓ còn dư");
  auto* verdict = card.findChild<QLabel*>(QStringLiteral("throughput-verdict"));
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->palette().color(QPalette::WindowText), QelColors::accent());
  Language english(true);
  // A second card on the same meter, opened late. It shows the peak as well, since the records
  // belong to the meter and not to a card.
  ThroughputOverlay shownInEnglish(meter.get(), {});
  // 6,250 bytes more than the last period give 300.1 Mbit/s, the smallest step that one decimal
  // can show.
  period(18'756'250, 0);
  EXPECT_EQ(shownInEnglish.footer(), "Đỉnh tổng 300.1 / ~300.0 Mbps (USB 2.0) ⚠ sát/vượt trần");
  EXPECT_EQ(shownInEnglish.findChild<QLabel*>(QStringLiteral("throughput-verdict"))->palette().color(QPalette::WindowText),
            QelColors::textBody());
  EXPECT_EQ(card.text(2, 3), "300.1");

  // Reset clears every record; the next sample starts a new baseline.
  EXPECT_EQ(shownInEnglish.resetButton()->toolTip(), "Reset min/avg/max");
  // The first card's tooltip keeps the language it was built in, whereas its footer follows the
  // flag whenever it is refreshed, as the English text after the reset shows.
  EXPECT_EQ(card.resetButton()->toolTip(), "Đặt lại min/avg/max");
  // The reset is pressed on one card and checked on the other, which must empty too.
  click(shownInEnglish.resetButton());
  for (int r = 0; r < 3; ++r) EXPECT_EQ(row(card, r), (std::vector<QString>{"0.0", "—", "—", "—"})) << r;
  EXPECT_EQ(card.footer(), "Start a stream at the highest setting to measure…");
  // Counted as a sample this would be 640 Mbit/s, so the dash that follows proves it served as the
  // baseline only.
  period(40'000'000, 0);  // only the baseline again
  EXPECT_EQ(card.text(0, 3), "—");
  period(1'250'000, 0);
  EXPECT_EQ(row(card, 0), (std::vector<QString>{"20.0", "20.0", "20.0", "20.0"}));
}

TEST_F(MeterFixture, ACardWhoseMeterIsGoneStaysIdle) {
  auto card = std::make_unique<ThroughputOverlay>(meter.get(), [] {});
  meter->start();
  period(0, 0);
  // The card was given a plain pointer and outlives the meter here, so both the click and
  // liveDotOn() must cope with the meter's destruction.
  meter.reset();
  click(card->resetButton());  // no meter: nothing to reset, nothing breaks
  EXPECT_FALSE(card->liveDotOn());
}

// ---- the log card ----

TEST_F(StatusFixture, TheLogCardShowsANoteWhenEmptyAndScrollsALongLogInside) {
  Language lang(true);
  LogOverlay empty({}, {});
  EXPECT_TRUE(empty.showsEmptyNote());
  auto* note = empty.findChild<QLabel*>(QStringLiteral("log-empty"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text(), "No log yet.");
  EXPECT_TRUE(note->alignment() & Qt::AlignHCenter);

  QStringList lines;
  // arg() replaces every occurrence of %1, so the number appears twice in each line.
  for (int i = 0; i < 300; ++i) lines << QStringLiteral("[%1] dòng log số %1").arg(i);
  lines << QString(400, QLatin1Char('x'));  // no place to break: it still wraps inside the card
  QWidget host;
  host.resize(700, 400);
  auto* log = new LogOverlay(lines, {}, &host);
  // Only the width is imposed; the height is the one the overlay chose for itself.
  log->setGeometry(0, 0, 700, log->height());
  host.show();
  spin();
  EXPECT_FALSE(log->showsEmptyNote());
  EXPECT_EQ(log->height(), LogOverlay::kCardHeight + 2 * LogOverlay::kMargin);
  QelScrollView* scroll = log->scrollView();
  ASSERT_NE(scroll, nullptr);
  // scroll->height() is one past the view's last row, so the bound lets the view end flush with
  // the card but no lower.
  EXPECT_LT(scroll->mapTo(log, QPoint(0, scroll->height())).y(), LogOverlay::kMargin + LogOverlay::kCardHeight + 1);
  const int range = scroll->verticalScrollBar()->maximum();
  // The range must also exceed 500, or the scroll position set further down would be clamped.
  EXPECT_GT(range, 1000) << "300 lines scroll inside the card";
  LogLines* text = log->linesView();
  EXPECT_LE(text->mapTo(scroll->viewport(), QPoint(text->width(), 0)).x(), scroll->viewport()->width());
  EXPECT_LE(text->widestLine(), text->width());
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);

  // New lines arrive: the same widgets, the reader's position kept.
  scroll->verticalScrollBar()->setValue(500);
  log->setLines(QStringList{QStringLiteral("[new] newest first")} + lines);
  spin();
  EXPECT_EQ(log->scrollView(), scroll);
  // It is the scroll value that is kept, not the line under the reader's eye: the new line goes in
  // front and pushes the older ones down.
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 500);
  // The lines are joined into one text with Unicode line separators, in list order, so the old
  // first line follows directly.
  EXPECT_TRUE(log->linesView()->text().startsWith(QStringLiteral("[new] newest first") + QChar(QChar::LineSeparator) + "[0]"));
}

TEST_F(StatusFixture, TheLogOverlayFollowsTheControllersLog) {
  openShell();
  fx.c->toggleLog();
  spin();
  LogOverlay* log = shell->overlays()->logOverlay();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->lines(), fx.c->logs());
  // The line enters through the service context, so this covers the way from the log to an overlay
  // that is already open.
  fx.ctx().addLog(QStringLiteral("một dòng mới"));
  spin();
  ASSERT_EQ(shell->overlays()->logOverlay(), log) << "kept across rebuilds";
  EXPECT_EQ(log->lines(), fx.c->logs());
  ASSERT_FALSE(log->lines().isEmpty());
  // Newest lines come first. contains() leaves room for whatever addLog() puts around the text.
  EXPECT_TRUE(log->lines().first().contains("một dòng mới"));
}

}  // namespace
}  // namespace app::ui
