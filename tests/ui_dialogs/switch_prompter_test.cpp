// The connection card's prompter on a real controller: the stream switch question opens, follows
// and ends with the gate's prompt (one at a time, replaced by another request, the same prompt
// leaving it alone, closed at the deadline or when the requester goes), Switch moves the stream
// between two emulated devices, and a device too old to connect gets its notice once.
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"

#include "app/common/ui_language.h"
#include "app/link/auth/session_auth_host.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/surfaces/dialog_card.h"
#include "app/ui/kit/surfaces/elided_text.h"

#include <QLabel>
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/dialogs/dialog_marks.h"
#include "app/ui/shell/dialogs/stream_switch_dialog.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/support/qt_app.h"

#include <QTest>

#include <gtest/gtest.h>


namespace {

using app::StreamFunction;
using app::ui::OutdatedDeviceDialog;
using app::ui::QelModalRoute;
using app::ui::StreamSwitchDialog;
using testing_support::settle;

class PrompterTest : public e2e::ControllerE2E {
 protected:
  void SetUp() override {
    e2e::ControllerE2E::SetUp();
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
    host = std::make_unique<QWidget>();
    host->resize(1000, 800);
    prompter = new app::PairPrompter(c.get(), new QWidget, {}, host.get());
    prompter->setNotify([](const QString&, const QString&, bool) { return true; });
    prompter->setGeometry(0, 0, 300, 300);
    host->show();
    settle();
  }
  void TearDown() override {
    host.reset();
    settle();
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
    e2e::ControllerE2E::TearDown();
  }

  template <typename T>
  std::vector<T*> open() const {
    std::vector<T*> out;
    for (auto* r : host->findChildren<QelModalRoute*>(Qt::FindDirectChildrenOnly))
      if (!r->popped())
        if (auto* d = qobject_cast<T*>(r->content())) out.push_back(d);
    return out;
  }
  StreamSwitchDialog* question() const {
    const auto all = open<StreamSwitchDialog>();
    EXPECT_LE(all.size(), 1u);
    return all.empty() ? nullptr : all.front();
  }
  void session(const QString& id, const QString& name) {
    ASSERT_TRUE(ctx().sessions->registerSession(id, name, QStringLiteral("192.168.1.20")));
    settle();
  }
  void step(qint64 ms) {
    advance(ms);
    settle();
  }
  static void tap(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }

  testing_support::English english;
  std::unique_ptr<QWidget> host;
  app::PairPrompter* prompter = nullptr;
};

TEST_F(PrompterTest, QuestionFollowsTheGatesPrompt) {
  const QString a = QStringLiteral("dev-a"), b = QStringLiteral("dev-b"), cc = QStringLiteral("dev-c");
  session(a, QStringLiteral("Tab A"));
  session(b, QStringLiteral("Tab B"));
  session(cc, QStringLiteral("Tab C"));
  ASSERT_TRUE(c->askBeforeSwitchStream());
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, a));
  settle();

  // B asks for the screen A holds: one question, counting down on the controller's clock.
  ASSERT_EQ(ctx().switchGate->request(b, StreamFunction::screen), app::SwitchDecision::ask);
  settle();
  StreamSwitchDialog* first = question();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(testing_support::withoutIsolates(first->askLine()->text()), QStringLiteral("\u201CTab B\u201D wants to use the screen."));
  EXPECT_EQ(first->secondsLeft(), 30);
  step(1000);
  EXPECT_EQ(first->secondsLeft(), 29);

  // The same prompt again changes nothing.
  Q_EMIT c->changed();
  settle();
  EXPECT_EQ(question(), first);

  // The holder moves to C: the open question says so.
  ctx().sessions->release(StreamFunction::screen);
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, cc));
  settle();
  ASSERT_EQ(question(), first);
  EXPECT_EQ(testing_support::withoutIsolates(first->stopLine()->text()), QStringLiteral("Accepting stops the screen streaming on \u201CTab C\u201D."));

  // Another request takes the prompt's place: the shown question closes, the new one opens.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, a));
  ASSERT_EQ(ctx().switchGate->request(cc, StreamFunction::camera), app::SwitchDecision::ask);  // waits its turn
  settle();
  EXPECT_EQ(question(), first);
  const auto bPrompt = *c->streamSwitchPrompt();
  ctx().switchGate->cancelByRequester(b, StreamFunction::screen);
  settle();
  StreamSwitchDialog* second = question();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->prompt().requesterId, cc);
  EXPECT_EQ(second->prompt().function, StreamFunction::camera);
  EXPECT_EQ(second->secondsLeft(), 30);

  // An answer meant for an earlier request never lands on this one.
  app::ui::streamSwitchAnswer(c.get(), bPrompt)(true, true);
  settle();
  ASSERT_TRUE(c->streamSwitchPrompt());
  EXPECT_EQ(c->streamSwitchPrompt()->requesterId, cc);
  EXPECT_TRUE(c->askBeforeSwitchStream());
  EXPECT_EQ(question(), second);

  // At the deadline the gate refuses and the question closes with no answer.
  step(29'000);
  EXPECT_EQ(question(), second);
  EXPECT_EQ(second->secondsLeft(), 1);
  step(1000);
  EXPECT_FALSE(c->streamSwitchPrompt());
  EXPECT_EQ(question(), nullptr);
  EXPECT_TRUE(c->askBeforeSwitchStream());
  EXPECT_EQ(ctx().sessions->holder(StreamFunction::camera), a);
}

TEST_F(PrompterTest, DontAskAndCancelReachTheController) {
  const QString a = QStringLiteral("dev-a"), b = QStringLiteral("dev-b");
  session(a, QStringLiteral("Tab A"));
  session(b, QStringLiteral("Tab B"));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::mic, a));
  ASSERT_EQ(ctx().switchGate->request(b, StreamFunction::mic), app::SwitchDecision::ask);
  settle();
  StreamSwitchDialog* d = question();
  ASSERT_NE(d, nullptr);
  tap(d->dontAskRow());
  tap(d->cancelButton());
  EXPECT_EQ(question(), nullptr);
  EXPECT_FALSE(c->streamSwitchPrompt());
  EXPECT_FALSE(c->askBeforeSwitchStream());
  EXPECT_EQ(ctx().switchGate->blockRemaining(b, StreamFunction::mic), 60);
  EXPECT_EQ(ctx().sessions->holder(StreamFunction::mic), a);
  // Nothing opens again once the prompt has ended.
  Q_EMIT c->changed();
  settle();
  EXPECT_EQ(question(), nullptr);
}

TEST_F(PrompterTest, APrompterMadeWhileAQuestionIsPendingShowsItAndItsEndClosesIt) {
  const QString a = QStringLiteral("dev-a"), b = QStringLiteral("dev-b");
  session(a, QStringLiteral("Tab A"));
  session(b, QStringLiteral("Tab B"));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, a));
  ASSERT_EQ(ctx().switchGate->request(b, StreamFunction::camera), app::SwitchDecision::ask);
  settle();
  ASSERT_NE(question(), nullptr);
  delete prompter;
  settle();
  EXPECT_EQ(question(), nullptr);
  EXPECT_TRUE(c->streamSwitchPrompt());  // the request still waits
  prompter = new app::PairPrompter(c.get(), new QWidget, {}, host.get());
  EXPECT_EQ(question(), nullptr);  // not before its first frame
  settle();
  ASSERT_NE(question(), nullptr);
  EXPECT_EQ(question()->prompt().requesterId, b);
}

TEST_F(PrompterTest, SwitchMovesTheScreenBetweenTwoDevicesAndAGoneRequesterClosesIt) {
  e2e::DeviceEmulator devA(e2e::remembered(emu::SigningKey::generate(), "Tab A"));
  e2e::DeviceEmulator devB(e2e::remembered(emu::SigningKey::generate(), "Tab B"));
  connectRemembered(devA);
  connectRemembered(devB);
  const QString aId = e2e::qs(devA.id()), bId = e2e::qs(devB.id());
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, aId));
  settle();

  // B asks for the screen A holds: the question opens in the window with its countdown.
  size_t markB = devB.sealedCommands().size();
  devB.sendCommand("START_SCREEN_STREAM");
  ASSERT_TRUE(testing_support::runUntil([&] { return question() != nullptr; }));
  ASSERT_TRUE(sync(devB));
  EXPECT_EQ(sealedSince(devB, markB), std::vector<std::string>{"STREAM_WAIT:screen"});
  StreamSwitchDialog* d = question();
  EXPECT_EQ(d->prompt().requesterId, bId);
  EXPECT_EQ(testing_support::withoutIsolates(d->askLine()->text()), QStringLiteral("\u201CTab B\u201D wants to use the screen."));
  EXPECT_EQ(testing_support::withoutIsolates(d->stopLine()->text()), QStringLiteral("Accepting stops the screen streaming on \u201CTab A\u201D."));
  EXPECT_EQ(d->countdownText(), QStringLiteral("Auto-cancels in 30s"));
  step(1000);
  EXPECT_EQ(d->countdownText(), QStringLiteral("Auto-cancels in 29s"));

  // Switch: the question closes and the screen goes to B (which the emulators see).
  const size_t markA = devA.sealedCommands().size();
  markB = devB.sealedCommands().size();
  tap(d->switchButton());
  EXPECT_EQ(question(), nullptr);
  EXPECT_FALSE(c->streamSwitchPrompt());
  ASSERT_TRUE(testing_support::runUntil([&] { return devB.sealedCommands().size() > markB; }));
  ASSERT_TRUE(sync(devA));
  ASSERT_TRUE(sync(devB));
  // The screen leaves A and is started for B (without a screen caster here the start fails).
  EXPECT_EQ(sealedSince(devA, markA), std::vector<std::string>{"STOP_SCREEN_STREAM"});
  EXPECT_EQ(sealedSince(devB, markB), std::vector<std::string>{"STREAM_REJECT:screen:error"});
  EXPECT_NE(c->screenHolderId(), aId);

  // B asks again while A holds the screen, then goes away: the question closes with it and no
  // answer is given for a device that is gone.
  if (!ctx().sessions->holds(aId, StreamFunction::screen)) {
    ctx().sessions->release(StreamFunction::screen);
    ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, aId));
  }
  settle();
  devB.sendCommand("START_SCREEN_STREAM");
  ASSERT_TRUE(testing_support::runUntil([&] { return question() != nullptr; }));
  devB.disconnect();
  ASSERT_TRUE(testing_support::runUntil([&] { return !c->isConnected(bId); }));
  // The session waits a moment for B to come back, then goes.
  advanceAlive(3'000, {&devA});
  ASSERT_TRUE(testing_support::runUntil([&] { return !ctx().sessions->isRegistered(bId); }));
  settle();
  EXPECT_EQ(question(), nullptr);
  EXPECT_FALSE(c->streamSwitchPrompt());
  EXPECT_EQ(c->screenHolderId(), aId);
}

TEST_F(PrompterTest, AnOutdatedDeviceGetsItsNoticeOnce) {
  e2e::DeviceOptions o;
  o.answerHello = false;
  o.known = false;
  o.pair = true;
  o.name = "Old Tab";
  e2e::DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return dev.hostHello().has_value(); }));
  advance(app::SessionAuthHost::kHelloTimeoutMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return dev.authFail().has_value(); }));
  settle();
  ASSERT_EQ(c->outdatedDevicePrompt(), QStringLiteral("Old Tab"));
  auto notices = open<OutdatedDeviceDialog>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(prompter->outdatedShowing());
  EXPECT_EQ(notices.front()->card()->messageLabel()->text(),
            OutdatedDeviceDialog::message(QStringLiteral("Old Tab")));
  // More changes while it shows open nothing more.
  Q_EMIT c->changed();
  settle();
  EXPECT_EQ(open<OutdatedDeviceDialog>().size(), 1u);
  tap(notices.front()->okButton());
  EXPECT_TRUE(open<OutdatedDeviceDialog>().empty());
  EXPECT_FALSE(c->outdatedDevicePrompt());
  EXPECT_FALSE(prompter->outdatedShowing());
  Q_EMIT c->changed();
  settle();
  EXPECT_TRUE(open<OutdatedDeviceDialog>().empty());
}

}  // namespace
