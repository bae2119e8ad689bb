// The close dialog, the stream switch question and the outdated-device notice: their answers,
// the countdown on a manual clock, closing by the dismiss signal, the keyboard kept inside,
// outside names shown plain and inside the card, and screenshots in both themes and languages.
#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/surfaces/dialog_card.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/dialogs/close_dialog.h"
#include "app/ui/shell/dialogs/dialog_marks.h"
#include "app/ui/shell/dialogs/stream_switch_dialog.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/screenshots.h"
#include "tests/ui/window_keys.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace app::ui {
namespace {

using testing_support::settle;
using testing_support::spin;
using Answer = std::pair<bool, bool>;

// Holds one window with a focused text field in it. A test starts a dialog's coroutine over that
// window, then finds the live dialog through the routes among the window's children, so nothing
// has to hand a dialog pointer back.
class DialogsFixture : public ::testing::Test {
 protected:
  // Theme, language and motion are global state, so they are put into known values before the
  // first widget is built. A test that switches them relies on this and on TearDown to keep the
  // next one independent.
  void SetUp() override {
    testing_support::qtApp();
    testing_support::useBundledFonts();
    QelColors::use(false);
    S::english = false;
    QelMotion::setReduced(true);
    // Only a pointer to the fixture's own clock is handed over, so TearDown has to take it back
    // before the fixture dies.
    QelMotion::setClock(&clock);
    window = std::make_unique<QWidget>();
    window->resize(1000, 800);
    behind = new QLineEdit(window.get());
    behind->setObjectName(QStringLiteral("behind"));
    behind->setGeometry(10, 10, 200, 30);
    window->show();
    // The field starts with the focus, so a dialog that failed to take the keyboard would leave
    // typed keys landing here.
    behind->setFocus();
    spin();
  }
  void TearDown() override {
    // The window goes first, while the manual clock is still installed, and settle then runs what
    // its destruction left pending. Clearing the clock earlier would let that work run without it.
    // The raw pointer behind dangles from here on.
    window.reset();
    settle();
    QelMotion::setClock(nullptr);
    QelMotion::setReduced(false);
    QelColors::use(false);
    S::english = false;
  }

  // Starts a dialog's task; done turns true when it completes.
  void start(QCoro::Task<void> task) {
    // A new flag for each start, shared with the coroutine: a task from an earlier start that ends
    // late sets its own flag, not the one the test is reading now.
    done = std::make_shared<bool>(false);
    // The task and the flag are passed as parameters, not captured. Parameters are moved into the
    // coroutine frame, while captures live in the lambda object, which is gone after this
    // statement even if the coroutine is still suspended.
    spawn([](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
      co_await std::move(t);
      *d = true;
    }(std::move(task), done));
    // Lets the dialog appear before start returns, so callers can look it up at once.
    spin();
  }
  // Routes still open over the window. A popped route can still be a child of the window for a
  // while, so being a child is not enough to count as open.
  std::vector<QelModalRoute*> routes() const {
    std::vector<QelModalRoute*> out;
    for (auto* r : window->findChildren<QelModalRoute*>(Qt::FindDirectChildrenOnly))
      if (!r->popped()) out.push_back(r);
    return out;
  }
  // Finds the dialog by the type of its route's content. Null means no open route holds a T, which
  // is how the tests see that a dialog has closed.
  template <typename T>
  T* shown() const {
    for (auto* r : routes())
      if (auto* d = qobject_cast<T*>(r->content())) return d;
    return nullptr;
  }
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  static void tap(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    spin();
  }
  void tapBarrier() {
    ASSERT_FALSE(routes().empty());
    // The click goes straight to the route at a point near its corner, which must stay clear of
    // the card to count as a click on the barrier.
    QTest::mouseClick(routes().front(), Qt::LeftButton, {}, QPoint(4, 4));
    spin();
  }
  // Tab pressed through the window many times never reaches the field behind the dialog, and the
  // focus cycles among the dialog's own widgets.
  void expectTabStaysInside(QWidget* dialog, int wantStops) {
    // Collects the distinct widgets that took the focus. Eight presses go round more than twice
    // for a dialog with three stops, so both the wrap and a missing stop show up; wantStops must
    // not exceed eight.
    std::vector<QWidget*> stops;
    for (int i = 0; i < 8; ++i) {
      ui_test::keyInto(window.get(), Qt::Key_Tab);
      QWidget* f = QApplication::focusWidget();
      ASSERT_NE(f, behind);
      // The route itself is accepted as a holder of the focus, so a dialog in which nothing takes
      // Tab counts as one stop.
      ASSERT_TRUE(f && (f == dialog || dialog->isAncestorOf(f) || QelModalRoute::of(dialog) == f));
      if (std::find(stops.begin(), stops.end(), f) == stops.end()) stops.push_back(f);
    }
    // One step backwards as well, since leaving in the reverse direction is a separate way out.
    ui_test::keyInto(window.get(), Qt::Key_Backtab);
    EXPECT_NE(QApplication::focusWidget(), behind);
    EXPECT_EQ(static_cast<int>(stops.size()), wantStops);
    // Typing lands nowhere behind it.
    ui_test::typeInto(window.get(), QStringLiteral("ab"));
    EXPECT_TRUE(behind->text().isEmpty());
  }

  // Declared before window, so it is destroyed after it; widgets holding its address never outlive
  // it.
  testing_support::ManualClock clock;
  std::unique_ptr<QWidget> window;
  QLineEdit* behind = nullptr;
  // Null until the first start, and replaced by each later one.
  std::shared_ptr<bool> done;
};

// ---- close dialog ----

class CloseDialogTest : public DialogsFixture {
 protected:
  // Each opening gets its own answer list, and the callback holds it by shared pointer. A late
  // answer from an earlier dialog therefore cannot be counted for the current one.
  void open() {
    answers = std::make_shared<std::vector<Answer>>();
    auto sink = answers;
    start(showCloseDialog(window.get(), [sink, this](bool toTray, bool remember) {
      // The dialog has closed itself before its choice runs.
      closedFirst = routes().empty();
      sink->push_back({toTray, remember});
    }));
  }
  CloseDialog* dialog() const { return shown<CloseDialog>(); }

  std::shared_ptr<std::vector<Answer>> answers;
  // Written when an answer arrives and not reset by open, so it says something only after a check
  // that this opening did get an answer.
  bool closedFirst = false;
};

// Runs each row on the same window, one dialog after another, so a choice left over from the row
// before would show in the fresh-state checks. An Answer is {to tray, remember}.
TEST_F(CloseDialogTest, ChoicesComeOnlyFromConfirmAndStartFreshEachTime) {
  enum class End { confirm, cancel, barrier };
  struct Case {
    const char* what;
    std::vector<const char*> taps;  // object names tapped before the end
    End end;
    // Empty means the callback must not run at all, which differs from an answer of {false,
    // false}.
    std::optional<Answer> want;
  };
  // The pair starts at {true, false}. Tapping exit and remember makes it {false, true}; exit and
  // then tray ends on tray, as the last tap wins; remember tapped twice returns to false.
  const Case cases[] = {
      {"untouched", {}, End::confirm, Answer{true, false}},
      {"quit, remembered", {"close-opt-exit", "remember"}, End::confirm, Answer{false, true}},
      {"tray, remembered", {"close-opt-exit", "close-opt-tray", "remember"}, End::confirm, Answer{true, true}},
      {"remember tapped twice", {"remember", "remember"}, End::confirm, Answer{true, false}},
      {"quit, then cancel", {"close-opt-exit", "remember"}, End::cancel, std::nullopt},
      {"barrier", {"remember"}, End::barrier, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    open();
    CloseDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    // Every opening starts from the tray option, not remembered.
    EXPECT_TRUE(d->toTray());
    EXPECT_TRUE(d->trayOption()->selected());
    EXPECT_FALSE(d->exitOption()->selected());
    EXPECT_FALSE(d->remember());
    for (const char* name : tc.taps) {
      // "remember" is a keyword of this table that leads to the row's accessor; the other entries
      // are looked up as object names.
      if (QString::fromLatin1(name) == QLatin1String("remember"))
        tap(d->rememberRow());
      else
        tap(d->findChild<QWidget*>(QString::fromLatin1(name)));
    }
    // The widgets' own marks are compared with the dialog's state, so a tap that changes one
    // without the other fails here.
    EXPECT_EQ(d->trayOption()->selected(), d->toTray());
    EXPECT_EQ(d->exitOption()->selected(), !d->toTray());
    EXPECT_EQ(d->rememberRow()->box()->ticked(), d->remember());
    switch (tc.end) {
      case End::confirm: tap(d->confirmButton()); break;
      case End::cancel: tap(d->cancelButton()); break;
      case End::barrier: tapBarrier(); break;
    }
    // The task ends only after the closing has run, so done is read after settling.
    settle();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(routes().empty());
    if (tc.want) {
      // ASSERT, not EXPECT, because front() on an empty vector is undefined.
      ASSERT_EQ(answers->size(), 1u);
      EXPECT_EQ(answers->front(), *tc.want);
      EXPECT_TRUE(closedFirst);
    } else {
      EXPECT_TRUE(answers->empty());
    }
  }
}

TEST_F(CloseDialogTest, ConfirmTwiceGivesOneChoiceAndAClickOnTheCardKeepsItOpen) {
  open();
  CloseDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  // A click on the card's own edge area must not fall through to the barrier, which would close
  // the dialog.
  QTest::mouseClick(d->card()->card(), Qt::LeftButton, {}, QPoint(6, 6));
  spin();
  ASSERT_EQ(dialog(), d);
  QelButton* confirm = d->confirmButton();
  // Clicks directly instead of through tap, which would run the event loop in between. The second
  // click must arrive while the first is still being handled, and must not add a second answer.
  QTest::mouseClick(confirm, Qt::LeftButton, {}, confirm->rect().center());
  QTest::mouseClick(confirm, Qt::LeftButton, {}, confirm->rect().center());
  settle();
  EXPECT_EQ(answers->size(), 1u);
}

TEST_F(CloseDialogTest, KeyboardStaysInsideAndWorksTheOptions) {
  open();
  CloseDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  expectTabStaysInside(d, 3);  // the two options and the remember row
  // The Tab walk leaves the focus wherever it ended, so each option is focused explicitly before
  // Space is sent through the window.
  d->exitOption()->setFocus();
  ui_test::keyInto(window.get(), Qt::Key_Space);
  EXPECT_FALSE(d->toTray());
  d->rememberRow()->setFocus();
  ui_test::keyInto(window.get(), Qt::Key_Space);
  EXPECT_TRUE(d->remember());
  EXPECT_EQ(d->rememberRow()->text()->toolTip(), QStringLiteral("Đổi lại trong Cài đặt chung"));
}

// ---- stream switch ----

StreamSwitchPrompt promptOf(const testing_support::ManualClock& clock, qint64 inMs,
                            const QString& requester = QStringLiteral("Tab B"),
                            StreamFunction function = StreamFunction::screen) {
  StreamSwitchPrompt p;
  // The id follows the name, so "Tab B" gives "id-Tab B" and another requester makes a different
  // request. A test that overwrites only requesterName keeps this id.
  p.requesterId = QStringLiteral("id-") + requester;
  p.requesterName = requester;
  p.holderId = QStringLiteral("id-a");
  p.holderName = QStringLiteral("Tab A");
  p.function = function;
  // The deadline is an absolute time on the manual clock's wall time, so the dialog must be given
  // the same clock. A negative inMs gives a deadline already past.
  p.deadline = QDateTime::fromMSecsSinceEpoch(clock.wallMs() + inMs);
  return p;
}

class StreamSwitchTest : public DialogsFixture {
 protected:
  // Like the close dialog's open, with a dismiss signal the test can set to end the prompt from
  // outside. The window is the signal's parent, so it goes with the window at the latest.
  void open(const StreamSwitchPrompt& prompt) {
    answers = std::make_shared<std::vector<Answer>>();
    auto sink = answers;
    dismiss = new DismissSignal(window.get());
    start(showStreamSwitchDialog(
        window.get(), dismiss,
        [sink, this](bool allow, bool dontAsk) {
          closedFirst = routes().empty();
          sink->push_back({allow, dontAsk});
        },
        prompt, &clock));
  }
  StreamSwitchDialog* dialog() const { return shown<StreamSwitchDialog>(); }

  std::shared_ptr<std::vector<Answer>> answers;
  // A QPointer, so it turns null when the signal is destroyed instead of dangling.
  QPointer<DismissSignal> dismiss;
  bool closedFirst = false;
};

// Part seconds round up: 29'200 ms shows 30, and one second later 28'200 ms shows 29. 900 ms shows
// 1, then the deadline is 100 ms past and it shows 0. Past deadlines stay at 0 and never go
// negative.
TEST_F(StreamSwitchTest, CountdownRoundsUpOnTheClockOfTheDeadline) {
  struct Case {
    qint64 inMs;
    int first;
    int afterOneSecond;
  };
  for (const Case tc : {Case{30'000, 30, 29}, Case{29'200, 30, 29}, Case{900, 1, 0}, Case{0, 0, 0}, Case{-5'000, 0, 0}}) {
    SCOPED_TRACE(tc.inMs);
    open(promptOf(clock, tc.inMs));
    StreamSwitchDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->secondsLeft(), tc.first);
    EXPECT_EQ(d->countdownText(), QStringLiteral("Tự huỷ sau %1s").arg(tc.first));
    clock.advance(1000);
    EXPECT_EQ(d->secondsLeft(), tc.afterOneSecond);
    // Reaching 0 does nothing by itself: the caller closes it.
    clock.advance(40'000);
    // 41 seconds have passed by now, beyond the longest deadline of 30, and the same dialog must
    // still be open.
    EXPECT_EQ(dialog(), d);
    EXPECT_EQ(d->secondsLeft(), 0);
    dismiss->set(true);
    settle();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(answers->empty());
  }
  // An invalid date has no time left, so it counts as 0.
  EXPECT_EQ(StreamSwitchDialog::secondsUntil(QDateTime(), 0), 0);
}

// Unlike in the close dialog, a click on the barrier must not end this one. Only a button or the
// dismiss signal does, and dismissing gives no answer.
TEST_F(StreamSwitchTest, BarrierKeepsItAndDismissClosesWithoutAnAnswer) {
  open(promptOf(clock, 30'000));
  StreamSwitchDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  tapBarrier();
  EXPECT_EQ(dialog(), d);
  EXPECT_FALSE(*done);
  dismiss->set(true);
  spin();
  // The route leaves the open list after one spin, but the task is only expected to be complete
  // after settling.
  EXPECT_EQ(dialog(), nullptr);
  settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(answers->empty());
  // A dismiss signal already set opens nothing.
  auto* ended = new DismissSignal(window.get());
  ended->set(true);
  bool answered = false;
  start(showStreamSwitchDialog(window.get(), ended, [&](bool, bool) { answered = true; }, promptOf(clock, 30'000),
                               &clock));
  // No settle is needed: with the signal set beforehand, the task completes within the spin inside
  // start.
  EXPECT_TRUE(*done);
  EXPECT_TRUE(routes().empty());
  EXPECT_FALSE(answered);
}

// The first press decides. A second press or a dismissal that follows before the event loop runs
// neither adds an answer nor takes it back. Cancel is an answer here, {false, true} with the box
// ticked, while in the close dialog it reports nothing.
TEST_F(StreamSwitchTest, OneAnswerAfterItClosedWhateverComesFirst) {
  struct Case {
    const char* what;
    bool tickDontAsk;
    bool pressSwitch;
    int presses;
    bool dismissAfter;
    Answer want;
  };
  const Case cases[] = {
      {"don't ask, then Cancel", true, false, 1, false, {false, true}},
      {"Switch twice quickly", false, true, 2, false, {true, false}},
      {"Switch, then the prompt ends", false, true, 1, true, {true, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    open(promptOf(clock, 30'000));
    StreamSwitchDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->dontAsk());
    if (tc.tickDontAsk) {
      tap(d->dontAskRow());
      EXPECT_TRUE(d->dontAskRow()->box()->ticked());
    }
    QelButton* b = tc.pressSwitch ? d->switchButton() : d->cancelButton();
    // No spin between the presses, so the second one comes before the first has been fully worked
    // off.
    for (int i = 0; i < tc.presses; ++i) QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    if (tc.dismissAfter) dismiss->set(true);
    settle();
    EXPECT_TRUE(*done);
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ(answers->front(), tc.want);
    EXPECT_TRUE(closedFirst);
  }
}

// An update is taken only if it belongs to the request on show. A new holder for the same
// requester rewrites the stop line; a prompt with another requester id is ignored, or the user
// could accept something other than what was asked.
TEST_F(StreamSwitchTest, UpdatedPromptChangesTheHolderOnlyForTheSameRequest) {
  StreamSwitchPrompt p = promptOf(clock, 30'000);
  open(p);
  StreamSwitchDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  // Isolate characters are removed before comparing, so the check is on the visible wording alone.
  EXPECT_EQ(testing_support::withoutIsolates(d->askLine()->text()), QStringLiteral("\u201CTab B\u201D muốn dùng màn hình."));
  EXPECT_EQ(testing_support::withoutIsolates(d->stopLine()->text()), QStringLiteral("Đồng ý sẽ ngắt màn hình đang stream trên \u201CTab A\u201D."));
  StreamSwitchPrompt moved = p;
  moved.holderId = QStringLiteral("id-c");
  moved.holderName = QStringLiteral("Tab C");
  dismiss->updatePrompt(moved);
  EXPECT_EQ(testing_support::withoutIsolates(d->stopLine()->text()), QStringLiteral("Đồng ý sẽ ngắt màn hình đang stream trên \u201CTab C\u201D."));
  StreamSwitchPrompt other = promptOf(clock, 30'000, QStringLiteral("Tab D"), StreamFunction::camera);
  dismiss->updatePrompt(other);
  // Both fields are checked: the requester is still the first one, and the holder is the one from
  // the accepted update.
  EXPECT_EQ(d->prompt().requesterId, p.requesterId);
  EXPECT_EQ(d->prompt().holderName, QStringLiteral("Tab C"));
}

// The style is asked for again after each language switch, so the name must follow the global flag
// on every call. The loop ends in English, which is the language the dialog below is then built
// in.
TEST_F(StreamSwitchTest, FunctionStylesAndTextsInBothLanguages) {
  struct Case {
    StreamFunction f;
    const char* icon;
    const char* vi;
    const char* en;
  };
  for (const Case tc : {Case{StreamFunction::screen, "monitor", "màn hình", "screen"},
                        Case{StreamFunction::camera, "video", "camera", "camera"},
                        Case{StreamFunction::audio, "vol", "loa", "speaker"},
                        Case{StreamFunction::mic, "mic", "mic", "mic"}}) {
    S::english = false;
    EXPECT_EQ(streamFunctionStyle(tc.f).icon, QString::fromLatin1(tc.icon));
    // The icon is only a name, so it must also resolve to a real glyph.
    EXPECT_TRUE(QelGlyphs::glyph(streamFunctionStyle(tc.f).icon)) << tc.icon;
    EXPECT_EQ(streamFunctionStyle(tc.f).name, QString::fromUtf8(tc.vi));
    S::english = true;
    EXPECT_EQ(streamFunctionStyle(tc.f).name, QString::fromLatin1(tc.en));
  }
  open(promptOf(clock, 30'000, QStringLiteral("Tab B"), StreamFunction::audio));
  StreamSwitchDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(testing_support::withoutIsolates(d->askLine()->text()), QStringLiteral("\u201CTab B\u201D wants to use the speaker."));
  EXPECT_EQ(testing_support::withoutIsolates(d->stopLine()->text()), QStringLiteral("Accepting stops the speaker streaming on \u201CTab A\u201D."));
  EXPECT_EQ(d->countdownText(), QStringLiteral("Auto-cancels in 30s"));
  EXPECT_EQ(d->switchButton()->label(), QStringLiteral("Switch"));
  EXPECT_EQ(d->cancelButton()->label(), QStringLiteral("Cancel"));
}

TEST_F(StreamSwitchTest, KeyboardStaysInside) {
  open(promptOf(clock, 30'000));
  StreamSwitchDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  expectTabStaysInside(d, 1);  // the don't-ask row
  // With a single Tab stop the focus is already on the row, so Space ticks it without focusing it
  // first.
  ui_test::keyInto(window.get(), Qt::Key_Space);
  EXPECT_TRUE(d->dontAsk());
}

// ---- outdated device ----

class OutdatedTest : public DialogsFixture {};

// The notice has no answer to report, so a finished task and an empty route list are the whole
// result of either way out.
TEST_F(OutdatedTest, NoticeClosesByOkOrBarrier) {
  for (bool byOk : {true, false}) {
    SCOPED_TRACE(byOk);
    start(showOutdatedDeviceDialog(window.get(), QStringLiteral("Tab Cũ")));
    auto* d = shown<OutdatedDeviceDialog>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->card()->titleLabel()->text(), QStringLiteral("Cần cập nhật QEL"));
    EXPECT_EQ(testing_support::withoutIsolates(d->card()->messageLabel()->text()),
              QStringLiteral("\u201CTab Cũ\u201D đang chạy bản QEL cũ, không nối được với bản trên máy tính này. Cập "
                             "nhật QEL trên máy tính bảng đó (Google Play) rồi nối lại."));
    EXPECT_EQ(d->okButton()->label(), QStringLiteral("Đã hiểu"));
    QTest::mouseClick(d->card()->card(), Qt::LeftButton, {}, QPoint(6, 6));
    spin();
    ASSERT_EQ(shown<OutdatedDeviceDialog>(), d);
    if (byOk)
      tap(d->okButton());
    else
      tapBarrier();
    settle();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(routes().empty());
  }
  // Switched only once both dialogs have closed; message builds its text from the flag at the time
  // of the call.
  S::english = true;
  EXPECT_EQ(testing_support::withoutIsolates(OutdatedDeviceDialog::message(QStringLiteral("X"))),
            QStringLiteral("\u201CX\u201D runs an older QEL that cannot connect to this PC. Update QEL on that tablet "
                           "(Google Play), then connect again."));
  start(showOutdatedDeviceDialog(window.get(), QStringLiteral("Tab")));
  expectTabStaysInside(shown<OutdatedDeviceDialog>(), 1);  // nothing takes Tab: the layer keeps it
}

// ---- outside names ----

// Every label of the view is plain text and lies inside frame; no line of an elided text is wider
// than its box.
void expectPlainInside(QWidget* view, QWidget* frame) {
  // frame must be an ancestor of the labels checked, since their positions are mapped up to it.
  testing_support::expectTextsInside(view, frame);
  const QRect area = frame->rect();
  for (auto* l : view->findChildren<QLabel*>()) {
    // Visibility is asked relative to the view, so labels the dialog hides on purpose are left
    // out.
    if (!l->isVisibleTo(view)) continue;
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
    const QRect r(l->mapTo(frame, QPoint(0, 0)), l->size());
    // Only the first 80 characters go into the failure message, because a tested name can be
    // 10'000 long.
    EXPECT_TRUE(area.contains(r)) << l->text().left(80).toStdString();
    // A label whose minimum width exceeds the frame could push the card wider, even if it happens
    // to fit at the moment.
    EXPECT_LE(l->minimumSizeHint().width(), frame->width());
  }
}

// Returns the control and format characters still in the text, so an empty result means none is
// left. Isolates are format characters themselves, so they are taken out first. A line break
// counts as a control character and must be gone too.
QString noControls(const QString& s) {
  QString out;
  for (const QChar ch : testing_support::withoutIsolates(s))
    if (ch.category() == QChar::Other_Format || ch.category() == QChar::Other_Control) out += ch;
  return out;
}

// Each name goes through the stream switch and the outdated notice in turn: an empty one, a very
// long one, one with direction overrides, and one with markup and a line break.
TEST_F(StreamSwitchTest, OddNamesStayPlainCutAndInsideTheCard) {
  const QString names[] = {QString(), QString(10'000, QLatin1Char('W')),
                           QStringLiteral("\u202Eevil\u202C Tab \u2066x\u2069"),
                           QStringLiteral("<b>bold</b> <a href='x'>link</a>\nline")};
  int n = 0;
  for (const QString& name : names) {
    SCOPED_TRACE(name.left(40).toStdString());
    // Screenshots are numbered, odd_name_0 to odd_name_3, because these names would not do as file
    // names.
    const QByteArray shot = "odd_name_" + QByteArray::number(n++);
    // Only the names are replaced below, so the requester id stays "id-Tab B" and can be looked
    // for when the name is empty.
    StreamSwitchPrompt p = promptOf(clock, 30'000);
    p.requesterName = name;
    p.holderName = name;
    open(p);
    StreamSwitchDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    settle();
    expectPlainInside(d, d->card());
    EXPECT_TRUE(noControls(d->askLine()->text()).isEmpty());
    EXPECT_TRUE(noControls(d->stopLine()->text()).isEmpty());
    // The 10'000 letter name must be shortened in the label's text itself, not just clipped when
    // painted.
    EXPECT_LT(d->askLine()->text().size(), 200);
    if (name.isEmpty()) {
      EXPECT_TRUE(d->askLine()->text().contains(QStringLiteral("id-Tab B")));  // the id stands in
    }
    if (name.startsWith(QLatin1Char('<'))) {
      EXPECT_TRUE(d->askLine()->text().contains(QStringLiteral("<b>bold</b>")));  // shown as it is, not as markup
    }
    EXPECT_LE(d->card()->geometry().bottom(), window->height());
    testing_support::shoot(window.get(), QStringLiteral("stream_switch"), shot.constData(), false);
    // The first dialog is ended by its signal before the notice opens, so the second screenshot
    // shows the notice alone.
    dismiss->set(true);
    settle();

    start(showOutdatedDeviceDialog(window.get(), name));
    auto* o = shown<OutdatedDeviceDialog>();
    ASSERT_NE(o, nullptr);
    settle();
    expectPlainInside(o, o->card()->card());
    EXPECT_TRUE(noControls(o->card()->messageLabel()->text()).isEmpty());
    testing_support::shoot(window.get(), QStringLiteral("outdated"), shot.constData(), false);
    tap(o->okButton());
    settle();
  }
}

// ---- screenshots ----

TEST_F(DialogsFixture, ScreenshotsInBothThemesAndLanguages) {
  window->resize(880, 720);
  for (bool english : {false, true}) {
    for (bool light : {true, false}) {
      // Language and theme are set before the dialogs are created, so each one is built from them.
      S::english = english;
      QelColors::use(light);
      const QString lang = english ? QStringLiteral("en") : QStringLiteral("vi");

      // An empty callback will do, since the dialog is closed by the barrier, which makes no
      // choice.
      start(showCloseDialog(window.get(), {}));
      auto* c = shown<CloseDialog>();
      ASSERT_NE(c, nullptr);
      // Ticked so that the picture shows the row in its selected state.
      tap(c->rememberRow());
      settle();
      expectPlainInside(c, c->card()->card());
      testing_support::shoot(window.get(), QStringLiteral("close_") + lang, "dialog", light);
      tapBarrier();
      settle();

      StreamSwitchPrompt p = promptOf(clock, 30'000, QStringLiteral("Galaxy Tab S9 của Minh"));
      p.holderName = QStringLiteral("Xiaomi Pad 6");
      auto* dismiss = new DismissSignal(window.get());
      start(showStreamSwitchDialog(window.get(), dismiss, {}, p, &clock));
      auto* s = shown<StreamSwitchDialog>();
      ASSERT_NE(s, nullptr);
      settle();
      expectPlainInside(s, s->card());
      testing_support::shoot(window.get(), QStringLiteral("stream_switch_") + lang, "dialog", light);
      // The barrier does not close this dialog, so the signal has to, or it would still cover the
      // window in the next picture.
      dismiss->set(true);
      settle();

      start(showOutdatedDeviceDialog(window.get(), QStringLiteral("Lenovo Tab M10")));
      auto* o = shown<OutdatedDeviceDialog>();
      ASSERT_NE(o, nullptr);
      settle();
      expectPlainInside(o, o->card()->card());
      testing_support::shoot(window.get(), QStringLiteral("outdated_") + lang, "dialog", light);
      tapBarrier();
      settle();
    }
  }
}

}  // namespace
}  // namespace app::ui
