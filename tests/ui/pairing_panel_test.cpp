// The pairing-code panel on a manual clock (typing, countdown, outcomes, closing once), its dialog
// form with odd device names, and the prompt watcher on a real controller with emulated devices.
#include "app/ui/connection/pairing/pairing_code_panel.h"
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"

#include "app/common/ui_language.h"
#include "app/l10n/bidi.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/motion/core/qel_motion.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/ui/window_keys.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

namespace {

using app::CloseNotifier;
using app::PairCodeEntryPanel;
using app::PairEntryOutcome;
using app::PairEntryResult;
using testing_support::spin;

// Runs posted work, deferred deletes included.
using testing_support::settle;
using testing_support::English;

// The submit action: records the codes and answers at once or when released.
struct Judge {
  // The gate and the code list are shared pointers, so a submit call that is still suspended keeps
  // its own hold on both.
  std::shared_ptr<CloseNotifier> gate = std::make_shared<CloseNotifier>();
  // fn() captures the addresses of this field and of hold, so a test can change either after the
  // panel is open. The Judge must therefore stay in place for as long as its actions can run.
  PairEntryResult answer{0, PairEntryOutcome::ok};
  bool hold = false;
  std::shared_ptr<QStringList> codes = std::make_shared<QStringList>();

  std::function<QCoro::Task<PairEntryResult>(QString)> fn() {
    // The captures live in the closure, not in the coroutine frame. Whoever stores this function
    // must keep it alive until a held call has resumed and read the answer.
    return [gate = gate, codes = codes, answer = &answer, hold = &hold](QString code) -> QCoro::Task<PairEntryResult> {
      codes->append(code);
      // A held call records its code first and then suspends, so a test can check that the code
      // arrived while the panel still waits for the outcome.
      if (*hold) co_await qCoro(gate.get(), &CloseNotifier::changed);
      co_return *answer;
    };
  }
  // Flips the value instead of setting it to true, so that one Judge can release several held
  // codes in turn, each by a real change.
  void release() { gate->set(!gate->value()); }
};

// Fixture for the panel and its dialog form. The panel reads its deadline and delays from the
// manual clock, so time moves only through advance(). The callbacks do nothing but count, which
// lets a test tell the closing itself from the action that follows it.
class PairPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    // Both motion settings are global. They are set before any widget exists and put back in
    // TearDown, so that they don't leak into other tests.
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
    window = std::make_unique<QWidget>();
    window->resize(480, 640);
    window->show();
  }
  void TearDown() override {
    // The window and the panels still on it go first, and settle() runs their deferred deletes
    // while the manual clock is still installed. Only then is the clock taken away, because it
    // dies with this fixture.
    window.reset();
    settle();
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
  }

  // A panel on the window whose deadline is ms ahead; the actions count their runs.
  PairCodeEntryPanel* open(qint64 ms, bool framed = false) {
    app::PairCodeEntryArgs a;
    a.onClose = [this] { ++closes; };
    a.framed = framed;
    a.name = QStringLiteral("Tab");
    a.routeName = QStringLiteral("Wi-Fi");
    // The deadline is an absolute wall time on the manual clock. A negative ms gives a panel whose
    // deadline has already passed.
    a.expiresAtMs = clock.wallMs() + ms;
    a.onSubmit = judge.fn();
    a.onCancel = [this] { ++cancels; };
    a.onExpired = [this] { ++expiries; };
    a.onBlock = [this] { ++blocks; };
    // The same signal serves every panel of a test, so a test that opens several has to set it
    // back to false before the next one.
    a.closeSignal = closeSignal;
    a.clock = &clock;
    // The window is the parent: a panel that a test doesn't delete goes with the window in
    // TearDown.
    auto* p = new PairCodeEntryPanel(std::move(a), window.get());
    p->show();
    return p;
  }
  // The parts are found by object name, so these names are part of what the tests rely on. A
  // missing part gives null.
  static QLineEdit* input(QWidget* p) { return p->findChild<QLineEdit*>(QStringLiteral("pair-code-input")); }
  static app::ui::QelButton* button(QWidget* p, const char* name) {
    return p->findChild<app::ui::QelButton*>(QLatin1String(name));
  }
  void advance(qint64 ms) {
    // Moving the clock may only post work, so the queue is run afterwards and the checks see the
    // finished state.
    clock.advance(ms);
    settle();
  }
  // The sum of the three actions that may follow a close. Zero means that the panel closed without
  // cancelling, expiring or blocking.
  int followUps() const { return cancels + expiries + blocks; }

  English english;
  testing_support::ManualClock clock;
  std::unique_ptr<QWidget> window;
  std::shared_ptr<CloseNotifier> closeSignal = std::make_shared<CloseNotifier>();
  Judge judge;
  int closes = 0, cancels = 0, expiries = 0, blocks = 0;
};

// The digits are picked from anywhere in the text and the rest is dropped: "12a3-45 678" holds
// eight digits and gives 123456. Full-width and Arabic digits don't count, so "９８7 ٣x" leaves just
// 7. Typing and pasting must agree, as the first two cases show.
TEST_F(PairPanelTest, KeepsOnlyTheFirstSixDigitsOfWhatIsTypedOrPasted) {
  struct Case {
    const char* input;
    bool paste;
    const char* code;
  } cases[] = {
      {"12a3-45 678", false, "123456"}, {"12a3-45 678", true, "123456"}, {"９８7 ٣x", true, "7"},
      {"1234567", false, "123456"},     {"<b>1</b>\n2", true, "12"},     {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto* p = open(60'000);
    QLineEdit* in = input(p);
    if (c.paste) {
      QGuiApplication::clipboard()->setText(QString::fromUtf8(c.input));
      // The keys go to the window and not to the input, which also checks that a newly opened
      // panel has taken the focus.
      ui_test::keyInto(window.get(), Qt::Key_V, Qt::ControlModifier);
    } else {
      ui_test::typeInto(window.get(), QString::fromUtf8(c.input));
    }
    EXPECT_EQ(p->code(), QString::fromUtf8(c.code));
    // The text is rewritten while it is filtered, so the cursor has to end up behind the last kept
    // digit or the next key would land in the middle.
    EXPECT_EQ(in->cursorPosition(), p->code().size());
    EXPECT_EQ(button(p, "pair-submit")->isEnabled(), p->code().size() == 6);
    // The kit's button: a Pair that cannot be used is drawn faded.
    EXPECT_EQ(button(p, "pair-submit")->paintOpacity() < 1, p->code().size() != 6);
    // Deleted at once instead of at the end, so that the next case's keys can't reach this panel.
    delete p;
  }
  EXPECT_EQ(PairCodeEntryPanel::sixDigits(QStringLiteral("12a3-45 678")), QStringLiteral("123456"));
}

TEST_F(PairPanelTest, EnterSubmitsOnlySixDigitsAndBlocksTheButtonsWhileChecking) {
  // Holding the answer keeps the panel in its checking state for as long as the test needs to look
  // at it.
  judge.hold = true;
  judge.answer = {3, PairEntryOutcome::wrong};
  auto* p = open(60'000);
  QLineEdit* in = input(p);
  ui_test::typeInto(window.get(), QStringLiteral("12345"));
  // Five digits: Enter must neither call the submit action nor start checking.
  ui_test::keyInto(window.get(), Qt::Key_Return);
  EXPECT_TRUE(judge.codes->isEmpty());
  EXPECT_FALSE(p->checking());

  ui_test::typeInto(window.get(), QStringLiteral("6"));
  ui_test::keyInto(window.get(), Qt::Key_Return);
  EXPECT_EQ(*judge.codes, QStringList{QStringLiteral("123456")});
  EXPECT_TRUE(p->checking());
  EXPECT_EQ(p->statusText(), QStringLiteral("Checking…"));
  for (const char* b : {"pair-block", "pair-cancel", "pair-submit"}) EXPECT_FALSE(button(p, b)->isEnabled()) << b;
  EXPECT_FALSE(in->isEnabled());
  // Both ways to act during the check are tried, a click on a disabled button and a second Enter.
  // The code list must still have one entry, and the click must not close the panel.
  QTest::mouseClick(button(p, "pair-cancel"), Qt::LeftButton);
  ui_test::keyInto(window.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(judge.codes->size(), 1);
  EXPECT_FALSE(p->closed());

  // A wrong code: the input empties, the boxes turn red, the attempts left stay above the countdown.
  judge.release();
  settle();
  EXPECT_FALSE(p->checking());
  EXPECT_FALSE(p->closed());
  EXPECT_EQ(p->code(), QString());
  EXPECT_EQ(p->attemptsLeft(), 3);
  EXPECT_TRUE(p->showsWrong());
  // The countdown still says 60s because the manual clock hasn't moved since the panel opened.
  EXPECT_EQ(p->statusText(), QStringLiteral("Wrong code — 3 attempts left\nExpires in 60s"));
  // The input was disabled during the check, which takes the focus away from it. It has to get the
  // focus back, or the user would have to click before trying again.
  EXPECT_EQ(window->focusWidget(), in);
  EXPECT_TRUE(button(p, "pair-cancel")->isEnabled());
  const QImage boxes = p->findChild<QLineEdit*>()->parentWidget()->grab().toImage();
  // Three pixels in at half height lies on the left edge of the first box. The limits on red and
  // green accept any clearly red shade, so a small theme change doesn't break the test.
  const QColor edge = boxes.pixelColor(3, boxes.height() / 2);
  EXPECT_GT(edge.red(), 150);
  EXPECT_LT(edge.green(), 100);

  ui_test::typeInto(window.get(), QStringLiteral("1"));
  EXPECT_FALSE(p->showsWrong());
  // Boxes count from 0: with one digit typed, box 1 is the next to fill.
  EXPECT_EQ(p->activeBox(), 1);
  EXPECT_EQ(followUps() + closes, 0);
}

// The answer comes without a suspension, so the panel is already closed when the click returns.
// The cancel click and the close signal are two more ways to close, and neither may run onClose
// again or start an action.
TEST_F(PairPanelTest, AnOkOutcomeClosesOnceWithoutFollowUp) {
  judge.answer = {0, PairEntryOutcome::ok};
  auto* p = open(60'000);
  ui_test::typeInto(window.get(), QStringLiteral("123456"));
  QTest::mouseClick(button(p, "pair-submit"), Qt::LeftButton);
  EXPECT_TRUE(p->closed());
  settle();
  QTest::mouseClick(button(p, "pair-cancel"), Qt::LeftButton);
  closeSignal->set(true);
  settle();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(followUps(), 0);
  delete p;
}

// A failed code says why before the panel goes: the last attempt used, or the pairing ended
// elsewhere. The prompt ends at the same moment; its close signal, before or after the outcome,
// does not cut the reason short.
TEST_F(PairPanelTest, AFailedCodeSaysWhyBeforeThePanelCloses) {
  struct Case {
    bool noAttemptsLeft;
    bool signalFirst;
    const char* reason;
  } cases[] = {
      {true, false, "Too many wrong codes — pairing stopped."},
      {true, true, "Too many wrong codes — pairing stopped."},
      {false, true, "Pairing stopped — the device no longer waits for a code."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The counters and the signal outlive each panel. Without this reset the second case would
    // open with a signal that is already true and with closes at 1.
    closes = 0;
    closeSignal->set(false);
    judge.hold = true;
    // The attempts are 0 in every case. The third value alone decides between the two reasons.
    judge.answer = {0, PairEntryOutcome::failed, c.noAttemptsLeft};
    auto* p = open(60'000);
    ui_test::typeInto(window.get(), QStringLiteral("123456"));
    ui_test::keyInto(window.get(), Qt::Key_Return);
    ASSERT_TRUE(p->checking());
    // With the signal first, the panel must keep waiting for the outcome, since closing now would
    // lose the reason.
    if (c.signalFirst) closeSignal->set(true);
    settle();
    EXPECT_FALSE(p->closed());
    judge.release();
    settle();
    // In the first case this is the signal arriving after the outcome. In the others it is already
    // true and changes nothing.
    closeSignal->set(true);
    settle();
    // Fatal, because the lines below look at the labels and buttons of a panel that must still be
    // showing its reason.
    ASSERT_FALSE(p->closed());
    EXPECT_TRUE(p->failed());
    EXPECT_EQ(p->statusText(), QString::fromUtf8(c.reason));
    auto* line = p->findChild<QLabel*>(QStringLiteral("pair-failed"));
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), QString::fromUtf8(c.reason));
    EXPECT_FALSE(input(p)->isEnabled());
    for (const char* b : {"pair-submit", "pair-cancel", "pair-block"}) EXPECT_FALSE(button(p, b)->isEnabled()) << b;
    // One millisecond short of the delay and then the last one, so both a shorter and a longer
    // delay fail here.
    advance(PairCodeEntryPanel::kFailedCloseMs - 1);
    EXPECT_FALSE(p->closed());
    advance(1);
    EXPECT_TRUE(p->closed());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(followUps(), 0);
    delete p;
  }
}

// The pairing ended while a code was judged and no outcome ever comes: the panel still goes.
TEST_F(PairPanelTest, ACloseSignalDuringAnUnansweredCodeClosesAfterAWhile) {
  judge.hold = true;
  auto* p = open(60'000);
  ui_test::typeInto(window.get(), QStringLiteral("123456"));
  ui_test::keyInto(window.get(), Qt::Key_Return);
  closeSignal->set(true);
  // The clock hasn't moved since the code was sent, so the wait is measured from the close signal.
  // The panel holds out for the full kOutcomeWaitMs in case the outcome still brings a reason.
  advance(PairCodeEntryPanel::kOutcomeWaitMs - 1);
  EXPECT_FALSE(p->closed());
  advance(1);
  EXPECT_TRUE(p->closed());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(followUps(), 0);
  // A late answer changes nothing.
  judge.release();
  settle();
  EXPECT_EQ(closes, 1);
  delete p;
}

// Seconds are rounded up: 90.4 s left shows 91, 89.4 s shows 90 and 0.4 s still shows 1. The panel
// thus doesn't show 0 while a code could still be entered.
TEST_F(PairPanelTest, CountdownRoundsUpAndExpiryClosesOneAndAHalfSecondsLater) {
  auto* p = open(90'400);
  EXPECT_EQ(p->secondsLeft(), 91);
  EXPECT_EQ(p->statusText(), QStringLiteral("Expires in 91s"));
  advance(1'000);
  EXPECT_EQ(p->secondsLeft(), 90);
  advance(89'000);  // 0.4 s before the deadline
  EXPECT_EQ(p->secondsLeft(), 1);
  EXPECT_FALSE(p->expired());
  // A complete code that is typed but not submitted. Expiry must not send it, which the empty code
  // list at the end confirms.
  ui_test::typeInto(window.get(), QStringLiteral("123456"));
  // The clock now stands at 91.0 s, 0.6 s past the deadline.
  advance(1'000);
  EXPECT_TRUE(p->expired());
  EXPECT_EQ(p->secondsLeft(), 0);
  EXPECT_EQ(p->statusText(), QStringLiteral("⏱ Code expired"));
  EXPECT_FALSE(input(p)->isEnabled());
  EXPECT_FALSE(button(p, "pair-submit")->isEnabled());
  EXPECT_FALSE(p->closed());
  // The 1.5 s run from the moment the expiry was noticed, at 91.0 s, and not from the deadline at
  // 90.4 s. Counted from the deadline, the panel would have closed at 91.9 s, before this step
  // ends at 92.499 s.
  advance(1'499);
  EXPECT_EQ(closes, 0);
  advance(1);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(expiries, 1);
  advance(10'000);
  // Two is one close plus one expiry action. Ten more seconds must not repeat either.
  EXPECT_EQ(closes + followUps(), 2);
  EXPECT_TRUE(judge.codes->isEmpty());
}

TEST_F(PairPanelTest, CloseSignalPreemptsTheDelayedExpiryAndLaterCloses) {
  auto* p = open(-5);  // already past: expired at once
  EXPECT_TRUE(p->expired());
  EXPECT_EQ(p->statusText(), QStringLiteral("⏱ Code expired"));
  // 700 ms is inside the 1.5 s between expiry and closing, so the delayed close is still pending
  // when the signal arrives.
  advance(700);
  closeSignal->set(true);
  EXPECT_TRUE(p->closed());
  settle();
  EXPECT_EQ(closes, 1);
  // Goes well past the moment the delayed expiry was due. It must have been dropped, as
  // followUps() stays 0.
  advance(5'000);
  // Back to false first, so that the next line is a real change and not a repeated value.
  closeSignal->set(false);
  closeSignal->set(true);
  QTest::mouseClick(button(p, "pair-cancel"), Qt::LeftButton);
  QTest::mouseClick(button(p, "pair-block"), Qt::LeftButton);
  settle();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(followUps(), 0);
}

TEST_F(PairPanelTest, CancelAndBlockRunTheirActionAfterClose) {
  struct Case {
    const char* button;
    // Points at the fixture's counter for this button, so one loop can check that the right action
    // ran and, through followUps(), that no other did.
    int* counter;
  } cases[] = {{"pair-cancel", &cancels}, {"pair-block", &blocks}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // The counters are shared by both rounds. expiries needs no reset, as the clock stays 60 s
    // short of the deadline.
    closes = cancels = blocks = 0;
    auto* p = open(60'000);
    QTest::mouseClick(button(p, c.button), Qt::LeftButton);
    EXPECT_EQ(closes, 0);  // after the current frame
    settle();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(*c.counter, 1);
    EXPECT_EQ(followUps(), 1);
    delete p;
  }
}

TEST_F(PairPanelTest, DialogExpiryFallsBackToCancelAndTheBarrierIgnoresClicks) {
  int cancel = 0, gone = 0;
  // No onExpired is set here, which is what makes the expiry run onCancel.
  app::PairCodeDialogArgs a;
  a.closeSignal = closeSignal;
  a.expiresAtMs = clock.wallMs() + 2'000;
  a.onCancel = [&] { ++cancel; };
  a.onSubmit = judge.fn();
  a.name = QStringLiteral("Tab");
  a.routeName = QStringLiteral("USB");
  a.onGone = [&] { ++gone; };
  a.clock = &clock;
  // A QPointer, because the dialog deletes itself and the test has to see that it is gone.
  QPointer<QWidget> dialog = app::showPairCodeEntryDialog(window.get(), std::move(a));
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->geometry(), window->rect());
  // The dialog covers the whole window, so a point near its corner hits the barrier beside the
  // card.
  QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
  settle();
  EXPECT_TRUE(dialog && dialog->isVisible());
  // Two steps, because the closing delay starts when the expiry is noticed: the first reaches the
  // deadline, the second covers the 1.5 s that follow.
  advance(2'000);
  advance(1'500);
  EXPECT_EQ(cancel, 1);
  EXPECT_EQ(gone, 1);
  EXPECT_FALSE(dialog);
}

// The dialog keeps the keyboard: what is typed reaches its input, and Tab and Space never reach
// the window behind it, also while a code is being judged.
TEST_F(PairPanelTest, DialogKeepsTheKeyboardFromTheWindowBehind) {
  int behindClicks = 0;
  // Stands for the mode tabs behind: Space presses it.
  auto* behind = new QPushButton(QStringLiteral("Behind"), window.get());
  QObject::connect(behind, &QPushButton::clicked, [&] { ++behindClicks; });
  behind->show();
  behind->setFocus();
  // If the button behind didn't have the focus to begin with, the test could pass without the
  // dialog ever taking it.
  ASSERT_EQ(window->focusWidget(), behind);
  judge.hold = true;
  judge.answer = {2, PairEntryOutcome::wrong};
  app::PairCodeDialogArgs a;
  a.expiresAtMs = clock.wallMs() + 60'000;
  a.onSubmit = judge.fn();
  a.name = QStringLiteral("Tab");
  a.routeName = QStringLiteral("Wi-Fi");
  a.clock = &clock;
  QPointer<QWidget> dialog = app::showPairCodeEntryDialog(window.get(), std::move(a));
  settle();
  auto* panel = dialog->findChild<PairCodeEntryPanel*>();
  ASSERT_TRUE(panel);
  // Walks the focus four stops forward and four back and presses Space at each. If the focus slips
  // out of the dialog at any stop, Space clicks the button behind and behindClicks shows it.
  const auto pressAround = [&] {
    // Space first (where the focus was), then every stop that Tab and Shift+Tab reach.
    ui_test::keyInto(window.get(), Qt::Key_Space);
    for (int i = 0; i < 8; ++i) {
      ui_test::keyInto(window.get(), i < 4 ? Qt::Key_Tab : Qt::Key_Backtab);
      ui_test::keyInto(window.get(), Qt::Key_Space);
    }
    settle();
  };
  pressAround();
  ui_test::typeInto(window.get(), QStringLiteral("123456"));
  EXPECT_EQ(panel->code(), QStringLiteral("123456"));
  ui_test::keyInto(window.get(), Qt::Key_Return);
  ASSERT_TRUE(panel->checking());
  // This is the harder round: with its input disabled the dialog loses the usual holder of the
  // focus, and Qt would otherwise move on to the next widget that accepts it.
  pressAround();  // the input is disabled meanwhile
  judge.release();
  settle();
  EXPECT_EQ(panel->attemptsLeft(), 2);
  ui_test::typeInto(window.get(), QStringLiteral("65"));
  EXPECT_EQ(panel->code(), QStringLiteral("65"));
  EXPECT_EQ(behindClicks, 0);
  // No click is not enough. The focus itself must not have gone back to the button while the
  // dialog is up.
  EXPECT_NE(window->focusWidget(), behind);
  delete dialog;
}

// Odd device names are shown as plain text, cleaned and cut, and the card stays inside the window.
TEST_F(PairPanelTest, OddDeviceNamesAreShownSafelyInsideTheWindow) {
  struct Case {
    const char* label;
    // A QString and not a char pointer, because the control case has a NUL inside, where a C
    // string would end.
    QString name;
  } cases[] = {
      {"empty", QString()},
      {"long", QString(10'000, QLatin1Char('W'))},
      {"long words", QStringLiteral("ab ").repeated(3'000)},
      {"rtl override", QStringLiteral("Tab\u202Egnp.exe")},
      {"control", QStringLiteral("Ta\u0000b\u0007\u001b[31m\r\nX")},
      {"markup", QStringLiteral("<b>Bold</b><img src=x>")},
  };
  // Narrower than the fixture's default, so that a card which grows with the name would stick out.
  window->resize(420, 600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    app::PairCodeDialogArgs a;
    a.expiresAtMs = clock.wallMs() + 60'000;
    a.onSubmit = judge.fn();
    a.name = c.name;
    a.deviceId = QStringLiteral("dev-0123456789abcdef");
    a.routeName = QStringLiteral("Wi-Fi");
    a.clock = &clock;
    QPointer<QWidget> dialog = app::showPairCodeEntryDialog(window.get(), std::move(a));
    settle();
    auto* panel = dialog->findChild<PairCodeEntryPanel*>();
    auto* subtitle = dialog->findChild<QLabel*>(QStringLiteral("pair-subtitle"));
    ASSERT_TRUE(panel && subtitle);
    EXPECT_EQ(subtitle->textFormat(), Qt::PlainText);
    // The isolates put around the name are format characters themselves. They are taken out first,
    // so that the category checks below look at what is left of the name.
    const QString text = testing_support::withoutIsolates(subtitle->text());
    // The long names have 10,000 and 9,000 characters, so this limit holds only if the name is
    // cut.
    EXPECT_LT(text.size(), 120);
    for (const QChar ch : text) {
      EXPECT_NE(ch.category(), QChar::Other_Control) << int(ch.unicode());
      EXPECT_NE(ch.category(), QChar::Other_Format) << int(ch.unicode());
    }
    // The closing quote and the sentence after it must survive, so the cut has to be made in the
    // name and not in the finished text.
    EXPECT_TRUE(text.endsWith(QStringLiteral("\u201D wants to connect over Wi-Fi")));
    if (c.name.isEmpty()) {
      // With no name to show, the subtitle falls back on the start of the device id.
      EXPECT_TRUE(text.contains(QStringLiteral("dev-")));
    }
    if (c.name.startsWith(QLatin1Char('<'))) {
      // Markup stays readable as typed. Stripping the tags would hide what the device really calls
      // itself.
      EXPECT_TRUE(text.contains(QStringLiteral("<b>Bold</b>")));
    }
    const QRect card(panel->mapTo(window.get(), QPoint(0, 0)), panel->size());
    EXPECT_TRUE(window->rect().contains(card)) << card.x() << "," << card.y() << " " << card.width();
    const QRect sub(subtitle->mapTo(panel, QPoint(0, 0)), subtitle->size());
    EXPECT_TRUE(panel->rect().contains(sub));
    // The label being inside the card isn't enough: if the text needed more width than the card
    // has, it would be clipped.
    EXPECT_LE(subtitle->sizeHint().width(), panel->width());
    delete dialog;
  }
}

// The watcher on a real controller: emulated devices ask to pair over loopback.
class PairPrompterTest : public e2e::ControllerE2E {
 protected:
  void SetUp() override {
    // The base class comes first, because the prompter below is given the controller that it sets
    // up.
    e2e::ControllerE2E::SetUp();
    app::QelMotion::setReduced(true);
    window = std::make_unique<QWidget>();
    window->resize(800, 640);
    // The callback reads windowOpen each time it is asked, so a test can flip the flag later. The
    // prompter isn't told of the change until onWindowOpenChanged() is called.
    prompter = new app::PairPrompter(c.get(), new QWidget, [this] { return windowOpen; }, window.get());
    window->show();
    settle();
  }
  void TearDown() override {
    // The window and the dialogs on it go before the base class takes down the controller that the
    // prompter watches.
    window.reset();
    settle();
    app::QelMotion::setReduced(false);
    e2e::ControllerE2E::TearDown();
  }

  QList<QWidget*> dialogs() const {
    // Posted work runs first, so a dialog that is just being opened or deleted is counted
    // correctly. It also means that each poll of this function inside runUntil moves the events
    // on.
    settle();
    return window->findChildren<QWidget*>(QStringLiteral("pair-code-dialog"));
  }
  PairCodeEntryPanel* panel() const {
    const auto d = dialogs();
    // Null for no dialog and for more than one, so waiting for a non-null panel also checks that
    // there is exactly one.
    return d.size() == 1 ? d.front()->findChild<PairCodeEntryPanel*>() : nullptr;
  }
  void typeAndPair(const QString& code) {
    PairCodeEntryPanel* p = panel();
    // A fatal check leaves just this helper and not the test that called it, so the caller's next
    // check still runs.
    ASSERT_TRUE(p);
    ui_test::typeInto(window.get(), code);
    QTest::mouseClick(p->findChild<app::ui::QelButton*>(QStringLiteral("pair-submit")), Qt::LeftButton);
  }

  English english;
  std::unique_ptr<QWidget> window;
  app::PairPrompter* prompter = nullptr;
  bool windowOpen = false;
};

TEST_F(PairPrompterTest, TypedCodePairsTheDeviceAndAWrongCodeShowsTheAttemptsLeft) {
  e2e::DeviceOptions o;
  o.code = "482913";
  e2e::DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return dev.pairRequested() && panel() != nullptr; }));
  EXPECT_TRUE(app::PairPrompter::pairCodeDialogOpen());
  EXPECT_EQ(testing_support::withoutIsolates(panel()->findChild<QLabel*>(QStringLiteral("pair-subtitle"))->text()),
            QStringLiteral("\u201CEmu Tab\u201D wants to connect over Wi-Fi"));
  EXPECT_EQ(panel()->secondsLeft(), 120);

  // Kept to prove below that the wrong code didn't replace the dialog with a new one.
  PairCodeEntryPanel* first = panel();
  // The separators are dropped on the way in, so this sends 111111. The right code below is typed
  // with a space for the same reason.
  typeAndPair(QStringLiteral("11-11 11"));
  ASSERT_TRUE(testing_support::runUntil([&] { return first->attemptsLeft().has_value(); }));
  EXPECT_EQ(first->statusText(), QStringLiteral("Wrong code — 4 attempts left\nExpires in 120s"));
  // The republished prompt keeps the same dialog.
  EXPECT_EQ(dialogs().size(), 1);
  EXPECT_EQ(panel(), first);

  typeAndPair(QStringLiteral("482 913"));
  ASSERT_TRUE(testing_support::runUntil([&] { return dev.authenticated() && c->isConnected(e2e::qs(dev.id())); }));
  ASSERT_TRUE(testing_support::runUntil([&] { return dialogs().isEmpty(); }));
  EXPECT_FALSE(app::PairPrompter::pairCodeDialogOpen());
  EXPECT_TRUE(dev.paired());
  // The code is a secret between the two devices, so neither the controller's log nor the native
  // lines may contain it.
  for (const QString& l : c->logs()) EXPECT_FALSE(l.contains(QStringLiteral("482913"))) << l.toStdString();
  for (const QString& l : nativeLines) EXPECT_FALSE(l.contains(QStringLiteral("482913"))) << l.toStdString();
}

// The fifth wrong code ends the pairing: the dialog says so before it goes, and the tablet is
// refused for its attempts.
TEST_F(PairPrompterTest, FiveWrongCodesSayWhyBeforeTheDialogCloses) {
  e2e::DeviceOptions o;
  o.code = "482913";
  e2e::DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return dev.pairRequested() && panel() != nullptr; }));
  PairCodeEntryPanel* p = panel();
  // Four wrong codes count down 4, 3, 2, 1 and leave the pairing open. The fifth, sent after the
  // loop, ends it.
  for (int left = 4; left >= 1; --left) {
    typeAndPair(QStringLiteral("111111"));
    // Also waits until checking is over, because the input is disabled until then and the next
    // code would be lost.
    ASSERT_TRUE(testing_support::runUntil([&] { return p->attemptsLeft() == left && !p->checking(); }));
  }
  // From here on the panel may be deleted during a wait. The QPointer turns that into a readable
  // failure instead of a dangling pointer.
  QPointer<PairCodeEntryPanel> last(p);
  typeAndPair(QStringLiteral("111111"));
  ASSERT_TRUE(testing_support::runUntil([&] { return !last || last->failed(); }));
  ASSERT_TRUE(last) << "the dialog closed without a word";
  EXPECT_EQ(last->statusText(), QStringLiteral("Too many wrong codes — pairing stopped."));
  ASSERT_TRUE(testing_support::runUntil([&] { return dev.authFail().has_value(); }));
  EXPECT_EQ(*dev.authFail(), "attempts");
  // The controller's prompt is already over while the dialog still stands: the panel and not the
  // prompt decides how long the reason is shown.
  EXPECT_FALSE(c->pairingPrompt().has_value());
  EXPECT_EQ(dialogs().size(), 1) << "the reason stays on screen a moment";
  advance(PairCodeEntryPanel::kFailedCloseMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return dialogs().isEmpty(); }));
  EXPECT_FALSE(app::PairPrompter::pairCodeDialogOpen());
}

TEST_F(PairPrompterTest, OneDialogPerRequestAndItClosesWhenThePromptEnds) {
  e2e::DeviceOptions a;
  a.name = "Tab A";
  e2e::DeviceEmulator devA(a);
  ASSERT_TRUE(devA.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return panel() != nullptr; }));
  // The watcher hears this signal for any change. It has to recognise the prompt that it already
  // shows and not open another dialog.
  for (int i = 0; i < 3; ++i) Q_EMIT c->changed();
  EXPECT_EQ(dialogs().size(), 1);

  // The device goes away: the dialog closes with no action and is not shown again.
  devA.disconnect();
  ASSERT_TRUE(testing_support::runUntil([&] { return !c->pairingPrompt() && dialogs().isEmpty(); }));
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
  EXPECT_FALSE(app::PairPrompter::pairCodeDialogOpen());

  // The next request gets its own dialog, never a second one on top.
  e2e::DeviceOptions b;
  // A name with markup, to check on the real path that the subtitle shows it literally.
  b.name = "<b>Tab B</b>";
  e2e::DeviceEmulator devB(b);
  ASSERT_TRUE(devB.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return c->pairingPrompt().has_value() && panel() != nullptr; }));
  EXPECT_EQ(dialogs().size(), 1);
  EXPECT_EQ(testing_support::withoutIsolates(panel()->findChild<QLabel*>(QStringLiteral("pair-subtitle"))->text()),
            QStringLiteral("\u201C<b>Tab B</b>\u201D wants to connect over Wi-Fi"));

  // Cancel ends the pairing; the dialog is not reopened.
  QTest::mouseClick(panel()->findChild<app::ui::QelButton*>(QStringLiteral("pair-cancel")), Qt::LeftButton);
  ASSERT_TRUE(testing_support::runUntil([&] { return !c->pairingPrompt() && dialogs().isEmpty(); }));
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
}

// The screen is built anew (a theme or language change): its new prompter shows the pending
// prompt, and the old prompter's dialog does not stay behind it.
TEST_F(PairPrompterTest, ARebuiltScreenShowsThePendingPromptOnce) {
  e2e::DeviceEmulator dev;
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return c->pairingPrompt().has_value() && panel() != nullptr; }));
  // The old prompter goes before the new one is made, and its dialog has to go with it. Otherwise
  // the count below would be 2.
  delete prompter;
  prompter = new app::PairPrompter(c.get(), new QWidget, [this] { return windowOpen; }, window.get());
  settle();
  EXPECT_EQ(dialogs().size(), 1);
  EXPECT_TRUE(app::PairPrompter::pairCodeDialogOpen());
  // Taking the old dialog down must not count as a cancel, or the device would lose its pairing
  // because of a theme change.
  EXPECT_TRUE(c->pairingPrompt().has_value()) << "the prompt is not answered";
}

TEST_F(PairPrompterTest, PromptWhileTheConnectionWindowIsOpenWaitsUntilItCloses) {
  // Set before the device connects, so the prompt arrives while the connection window counts as
  // open.
  windowOpen = true;
  e2e::DeviceEmulator dev;
  ASSERT_TRUE(dev.connectTo(port()));
  // Waits for both sides, so that the missing dialog below means held back and not merely late.
  ASSERT_TRUE(testing_support::runUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
  EXPECT_FALSE(app::PairPrompter::pairCodeDialogOpen());
  windowOpen = false;
  // The flag alone changes nothing. This call makes the prompter ask again and show the prompt
  // that has been waiting.
  prompter->onWindowOpenChanged();
  EXPECT_EQ(dialogs().size(), 1);
  EXPECT_TRUE(app::PairPrompter::pairCodeDialogOpen());
}

}  // namespace

// A device that connects is announced on the desktop only while the main window is out of sight.
TEST_F(PairPrompterTest, AConnectionIsAnnouncedOnlyWhileTheWindowIsHiddenOrMinimised) {
  struct Shown {
    QString title, body;
    bool silent;
  };
  QList<Shown> shown;
  prompter->setNotify([&](const QString& t, const QString& b, bool s) {
    shown.append({t, b, s});
    return false;  // a failing service changes nothing
  });
  const struct {
    const char* label;
    std::function<void()> place;
    bool announced;
  } cases[] = {
      {"visible", [&] { window->showNormal(); }, false},
      {"hidden", [&] { window->hide(); }, true},
      {"minimised", [&] { window->showMinimized(); }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    k.place();
    shown.clear();
    // A new key and a new name in each round make it a different device, so a round can't be
    // silenced because an earlier one was already announced.
    e2e::DeviceEmulator dev(e2e::remembered(emu::SigningKey::generate(), std::string("Tab ") + k.label));
    connectRemembered(dev);
    settle();
    ASSERT_EQ(shown.size(), k.announced ? 1 : 0);
    if (k.announced) {
      EXPECT_EQ(shown[0].title, QStringLiteral("QEL"));
      // The device name is wrapped in isolates, so the comparison has to wrap it too. Only the
      // start is checked, which leaves the rest of the wording free.
      EXPECT_TRUE(shown[0].body.startsWith(app::isolated(QStringLiteral("Tab ") + k.label))) << shown[0].body.toStdString();
      EXPECT_TRUE(shown[0].silent);
    }
    // Repeated change signals do not announce it again.
    Q_EMIT c->changed();
    EXPECT_EQ(shown.size(), k.announced ? 1 : 0);
  }
}
