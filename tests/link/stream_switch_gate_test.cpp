/*
 * Checks the gate that decides whether a device may take a stream function from the device holding
 * it. A request is answered with proceed, ask or blocked; ask shows a prompt or queues behind the
 * one on show, and that prompt ends by an answer, by time, or because the holder or requester
 * changes. The gate reaches its owner through callbacks: it looks up holders in the fixture's map
 * and its instructions are recorded as text in calls. Tests edit the map, call the gate or advance
 * the manual clock, and then read calls in order.
 */
#include "app/link/session/stream_switch_gate.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

#include <map>

using namespace app;

namespace {

constexpr auto kScreen = StreamFunction::screen;
constexpr auto kCamera = StreamFunction::camera;

class GateTest : public ::testing::Test {
 protected:
  // The members above gate are destroyed after it, so its timers and callbacks never refer to
  // something already gone.
  testing_support::ManualClock clock;
  // A missing key means the function is free. Editing the map does not notify the gate; a test
  // calls reevaluate or another gate method for that.
  std::map<StreamFunction, QString> holders;
  QStringList calls;  // what the gate asked the owner to do, in order
  int promptChanges = 0;
  std::unique_ptr<StreamSwitchGate> gate;

  void SetUp() override {
    gate = std::make_unique<StreamSwitchGate>(
        [this](StreamFunction f) -> std::optional<QString> {
          // find is used because operator[] would insert an empty holder and make a free function
          // look held.
          auto it = holders.find(f);
          if (it == holders.end()) return std::nullopt;
          return it->second;
        },
        [](const QString& id) { return id == "h" ? QString("Holder") : id.toUpper(); },
        [this](const QString& id, StreamFunction f, int seconds) {
          calls << QString("declined %1 %2 %3").arg(id, streamFunctionName(f)).arg(seconds);
        },
        [this](const QString& id, StreamFunction f) { calls << QString("freed %1 %2").arg(id, streamFunctionName(f)); },
        [this](const QString& id, StreamFunction f) {
          // The holder changes inside the callback, so the gate already finds the new one when it
          // prepares the next prompt.
          calls << QString("grant %1 %2").arg(id, streamFunctionName(f));
          holders[f] = id;  // the owner moves the stream
        },
        clock);
    QObject::connect(gate.get(), &StreamSwitchGate::promptChanged, [this] { ++promptChanges; });
  }

  QString promptRequester() const { return gate->prompt() ? gate->prompt()->requesterId : QString(); }
};

TEST_F(GateTest, FreeOrOwnFunctionsProceedEvenWhileBlocked) {
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::proceed);
  holders[kScreen] = "h";
  ASSERT_EQ(gate->request("a", kScreen), SwitchDecision::ask);
  gate->decline();
  EXPECT_GT(gate->blockRemaining("a", kScreen), 0);
  holders[kScreen] = "a";
  // The block from the decline still runs, but it counts only while another device holds the
  // function.
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::proceed);
  holders.erase(kScreen);
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::proceed);
  EXPECT_FALSE(gate->prompt());
}

TEST_F(GateTest, ABlockedRequesterGetsTheRemainingSecondsRoundedUp) {
  holders[kScreen] = "h";
  gate->request("a", kScreen);
  const auto& prompt = *gate->prompt();
  EXPECT_EQ(prompt.holderId, "h");
  EXPECT_EQ(prompt.holderName, "Holder");
  EXPECT_EQ(prompt.requesterName, "A");
  EXPECT_EQ(prompt.deadline.toMSecsSinceEpoch(), clock.wallMs() + 30'000);
  gate->decline();
  EXPECT_EQ(calls, QStringList{"declined a screen 60"});
  // Remaining time is rounded up to whole seconds: 59.2 s reads as 60. After 800 + 59,199 ms there
  // is 1 ms left, which reads as 1, and the last millisecond ends the block.
  clock.advance(800);  // 59.2 s left
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::blocked);
  EXPECT_EQ(gate->blockRemaining("a", kScreen), 60);
  // A block covers one requester and one function; another function or another device is
  // unaffected.
  EXPECT_EQ(gate->blockRemaining("a", kCamera), 0);
  EXPECT_EQ(gate->blockRemaining("b", kScreen), 0);
  clock.advance(59'199);
  EXPECT_EQ(gate->blockRemaining("a", kScreen), 1);
  clock.advance(1);
  EXPECT_EQ(gate->blockRemaining("a", kScreen), 0);
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::ask);
}

TEST_F(GateTest, WithoutAskingAHeldFunctionProceeds) {
  holders[kScreen] = "h";
  gate->setAskBeforeSwitch(false);
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::proceed);
  EXPECT_FALSE(gate->prompt());
}

TEST_F(GateTest, RequestsQueueBehindOnePromptWithoutDuplicates) {
  holders[kScreen] = "h";
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::ask);
  EXPECT_EQ(gate->request("b", kScreen), SwitchDecision::ask);
  // Asking again is answered with ask in both positions, shown and queued, but adds no entry and
  // does not signal a prompt change.
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::ask);
  EXPECT_EQ(gate->request("b", kScreen), SwitchDecision::ask);
  EXPECT_EQ(promptRequester(), "a");
  EXPECT_EQ(promptChanges, 1);

  // The 10 s show that b's 30 s start when its prompt appears, not when b asked.
  clock.advance(10'000);
  gate->decline();
  EXPECT_EQ(promptRequester(), "b");
  EXPECT_EQ(gate->prompt()->deadline.toMSecsSinceEpoch(), clock.wallMs() + 30'000);
  gate->decline();
  EXPECT_EQ(calls, (QStringList{"declined a screen 60", "declined b screen 60"}));  // b was queued once
  EXPECT_FALSE(gate->prompt());
}

TEST_F(GateTest, AnUnansweredPromptDeclinesItselfAfterThirtySeconds) {
  holders[kCamera] = "h";
  gate->request("a", kCamera);
  clock.advance(29'999);
  EXPECT_TRUE(gate->prompt());
  EXPECT_TRUE(calls.isEmpty());
  clock.advance(1);
  EXPECT_FALSE(gate->prompt());
  EXPECT_EQ(calls, QStringList{"declined a camera 60"});
  EXPECT_EQ(gate->request("a", kCamera), SwitchDecision::blocked);
  // The block starts when the prompt runs out, so its full 60 s are left, not 30.
  EXPECT_EQ(gate->blockRemaining("a", kCamera), 60);
}

TEST_F(GateTest, AFunctionFreedWhileWaitingIsNotGivenAway) {
  holders[kScreen] = "h";
  holders[kCamera] = "h";
  gate->request("a", kScreen);
  gate->request("b", kScreen);
  gate->request("c", kCamera);
  holders.erase(kScreen);  // the holder stopped its stream
  gate->reevaluate();
  // Both waiting devices are told that the screen is free, and neither gets it. There is no grant,
  // so they have to ask again.
  EXPECT_EQ(calls, (QStringList{"freed a screen", "freed b screen"}));
  // The camera request is next in line.
  EXPECT_EQ(promptRequester(), "c");
  EXPECT_EQ(gate->prompt()->function, kCamera);
}

TEST_F(GateTest, APromptFollowsTheFunctionToANewHolderAndKeepsItsDeadline) {
  holders[kScreen] = "h";
  gate->request("a", kScreen);
  const auto deadline = gate->prompt()->deadline;
  clock.advance(5000);
  holders[kScreen] = "x";
  gate->reevaluate();
  EXPECT_EQ(gate->prompt()->holderId, "x");
  EXPECT_EQ(gate->prompt()->holderName, "X");
  EXPECT_EQ(gate->prompt()->deadline, deadline);
  gate->reevaluate();  // unchanged holder: nothing
  // One change for showing the prompt and one for the new holder.
  EXPECT_EQ(promptChanges, 2);
  // 5 s + 25 s reach the 30 s set at the start; a timer restarted by the new holder would not have
  // fired yet.
  clock.advance(25'000);  // the original timer still runs
  EXPECT_EQ(calls, QStringList{"declined a screen 60"});
}

TEST_F(GateTest, APromptWhoseRequesterGotTheFunctionClosesWithoutAGrant) {
  holders[kScreen] = "h";
  gate->request("a", kScreen);
  holders[kScreen] = "a";
  gate->reevaluate();
  EXPECT_FALSE(gate->prompt());
  // The requester already has the stream, so neither a grant nor a freed message is due.
  EXPECT_TRUE(calls.isEmpty());
}

TEST_F(GateTest, ConfirmGrantsAndShowsTheNext) {
  holders[kScreen] = "h";
  gate->request("a", kScreen);
  gate->request("b", kScreen);
  gate->confirm(false);
  EXPECT_EQ(calls, QStringList{"grant a screen"});
  ASSERT_TRUE(gate->prompt());
  EXPECT_EQ(promptRequester(), "b");
  // The grant moved the screen to a before b's prompt was built, so b is now asking a, not h.
  EXPECT_EQ(gate->prompt()->holderId, "a");
  EXPECT_TRUE(gate->askBeforeSwitch());
}

TEST_F(GateTest, ConfirmWithDontAskAgainGrantsTheWholeQueueInOrder) {
  holders[kScreen] = "h";
  holders[kCamera] = "h";
  gate->request("a", kScreen);
  gate->request("b", kCamera);
  gate->request("c", kScreen);
  // b may wait twice because the functions differ; duplicates are judged by requester and function
  // together.
  gate->request("b", kScreen);
  // True turns asking off and also grants what is still queued, in the order of the requests. The
  // screen passes from a to c and ends with b.
  gate->confirm(true);
  EXPECT_FALSE(gate->askBeforeSwitch());
  EXPECT_FALSE(gate->prompt());
  EXPECT_EQ(calls, (QStringList{"grant a screen", "grant b camera", "grant c screen", "grant b screen"}));
  calls.clear();
  // The camera is held by b, but with asking off no prompt stands in the way.
  EXPECT_EQ(gate->request("a", kCamera), SwitchDecision::proceed);
  EXPECT_FALSE(gate->prompt());
}

TEST_F(GateTest, CancellingOrLeavingClosesThePromptSilently) {
  holders[kScreen] = "h";
  gate->request("a", kScreen);
  gate->request("b", kScreen);
  gate->request("c", kScreen);
  gate->cancelByRequester("b", kScreen);  // queued: removed
  gate->cancelByRequester("a", kScreen);  // shown: next one
  EXPECT_EQ(promptRequester(), "c");
  gate->removeDevice("c");
  EXPECT_FALSE(gate->prompt());
  EXPECT_TRUE(calls.isEmpty());
  // Unknown pairs and devices are ignored.
  gate->cancelByRequester("zz", kCamera);
  gate->removeDevice("zz");
  gate->decline();
  // With no prompt on show this has no effect, and the true does not switch asking off.
  gate->confirm(true);
  EXPECT_TRUE(calls.isEmpty());
  EXPECT_TRUE(gate->askBeforeSwitch());
}

TEST_F(GateTest, RemovingADeviceDropsItsBlocks) {
  holders[kScreen] = "h";
  gate->request("a", kScreen);
  gate->decline();
  ASSERT_EQ(gate->request("a", kScreen), SwitchDecision::blocked);
  gate->removeDevice("a");
  // A device that comes back under the same id starts without its old block.
  EXPECT_EQ(gate->blockRemaining("a", kScreen), 0);
  EXPECT_EQ(gate->request("a", kScreen), SwitchDecision::ask);
}

TEST_F(GateTest, RemovingTheHolderReevaluatesThePrompt) {
  holders[kScreen] = "h";
  gate->request("a", kScreen);
  // The map has to be updated before removeDevice, which looks the holder up again and would
  // otherwise still find h.
  holders.erase(kScreen);  // the holder's session ended and was unregistered
  gate->removeDevice("h");
  EXPECT_FALSE(gate->prompt());
  EXPECT_EQ(calls, QStringList{"freed a screen"});
}

TEST_F(GateTest, DisposeStopsPromptingAndTheTimer) {
  holders[kScreen] = "h";
  gate->request("a", kScreen);
  gate->request("b", kScreen);
  gate->dispose();
  EXPECT_TRUE(gate->isDisposed());
  EXPECT_FALSE(gate->prompt());
  EXPECT_EQ(clock.pendingTimers(), 0);
  // Twice the prompt's 30 s, so a timer left running would show up as a decline in calls.
  clock.advance(60'000);
  // A disposed gate still answers ask for a held function, but it opens no prompt.
  EXPECT_EQ(gate->request("c", kScreen), SwitchDecision::ask);
  EXPECT_FALSE(gate->prompt());
  EXPECT_TRUE(calls.isEmpty());
}

}  // namespace
