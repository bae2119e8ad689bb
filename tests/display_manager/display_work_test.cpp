// The display manager's worker: calls run one at a time in order and are answered on the
// platform thread; a call the work keeps waiting is answered late, and work whose call was
// answered so (or whose owner went) never starts.
#include "host/display/display_work.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qt_app.h"

namespace {

using engine::EncodableValue;
using namespace std::chrono_literals;
using testing_support::runUntil;

// A door the work waits at until the test opens it.
struct Door {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  void Wait() {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool Reached() {
    std::lock_guard lock(mu);
    return reached;
  }
};

// One call's answer as its caller sees it, and the thread it came on.
struct Answer {
  std::optional<engine::MethodReply> reply;
  bool onPlatformThread = false;
};

std::unique_ptr<engine::MethodResult> ResultInto(std::shared_ptr<Answer> answer) {
  return std::make_unique<engine::MethodResult>([answer](engine::MethodReply r) {
    answer->onPlatformThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    answer->reply = std::move(r);
  });
}

std::string Text(const Answer& a) {
  const auto* s = a.reply ? a.reply->value.get_if<std::string>() : nullptr;
  return s ? *s : std::string("(none)");
}

// A call that waits at the door, and one that only notes it started; each answers name + " done"
// or, late, name + " late".
void RunAtDoor(host::DisplayWork& work, std::shared_ptr<Door> door, const std::string& name,
               std::shared_ptr<Answer> answer) {
  work.Run(
      [door, name] {
        door->Wait();
        return EncodableValue(name + " done");
      },
      EncodableValue(name + " late"), ResultInto(std::move(answer)));
}
void RunNoting(host::DisplayWork& work, std::shared_ptr<std::atomic<bool>> started, const std::string& name,
               std::shared_ptr<Answer> answer) {
  work.Run(
      [started, name] {
        *started = true;
        return EncodableValue(name + " done");
      },
      EncodableValue(name + " late"), ResultInto(std::move(answer)));
}

class DisplayWorkTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::qtApp(); }
};

TEST_F(DisplayWorkTest, CallsRunOneAtATimeInOrderAndAreAnsweredOnThePlatformThread) {
  host::DisplayWork work(60s);
  auto mu = std::make_shared<std::mutex>();
  auto order = std::make_shared<std::vector<int>>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<Answer>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::make_shared<Answer>());
    work.Run(
        [=] {
          if (inside->fetch_add(1) != 0) *overlapped = true;
          if (QThread::currentThread() == QCoreApplication::instance()->thread()) *overlapped = true;
          QThread::msleep(5);
          {
            std::lock_guard lock(*mu);
            order->push_back(i);
          }
          inside->fetch_sub(1);
          return EncodableValue("done " + std::to_string(i));
        },
        EncodableValue("late"), ResultInto(answers.back()));
  }
  ASSERT_TRUE(runUntil([&] { return answers.back()->reply.has_value(); }));
  testing_support::spin();
  EXPECT_FALSE(*overlapped);
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Text(*answers[i]), "done " + std::to_string(i));
    EXPECT_TRUE(answers[i]->onPlatformThread);
  }
}

// The work waits until after its bound: its call and the one queued behind it are answered late
// while it still waits; once it returns its own value is dropped, the queued one never starts,
// and the next call runs and is answered as usual.
TEST_F(DisplayWorkTest, AStuckCallAndThoseBehindItAreAnsweredLateAndTheQueuedNeverStart) {
  host::DisplayWork work(150ms);
  auto door = std::make_shared<Door>();
  auto queuedStarted = std::make_shared<std::atomic<bool>>(false);
  auto stuck = std::make_shared<Answer>(), queued = std::make_shared<Answer>();
  RunAtDoor(work, door, "stuck", stuck);
  RunNoting(work, queuedStarted, "queued", queued);
  ASSERT_TRUE(runUntil([&] { return stuck->reply && queued->reply; }, 10000));
  EXPECT_TRUE(door->Reached());
  EXPECT_EQ(Text(*stuck), "stuck late");
  EXPECT_EQ(Text(*queued), "queued late");
  EXPECT_TRUE(stuck->onPlatformThread);
  door->Open();
  auto next = std::make_shared<Answer>();
  work.Run([] { return EncodableValue("next done"); }, EncodableValue("next late"), ResultInto(next));
  ASSERT_TRUE(runUntil([&] { return next->reply.has_value(); }, 10000));
  // "next late" only if the machine let 150 ms pass between its call and its run.
  EXPECT_NE(Text(*next), "(none)");
  testing_support::spin();
  EXPECT_FALSE(*queuedStarted);
  EXPECT_EQ(Text(*stuck), "stuck late");
}

// Calls that each answer well within the bound but together take longer: the last ones waited
// behind answered calls, not behind a desktop that does not answer, and get their values.
TEST_F(DisplayWorkTest, CallsQueuedBehindAnsweredOnesAreNotAnsweredLate) {
  host::DisplayWork work(400ms);
  std::vector<std::shared_ptr<Answer>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::make_shared<Answer>());
    work.Run(
        [i] {
          QThread::msleep(150);
          return EncodableValue("done " + std::to_string(i));
        },
        EncodableValue("late"), ResultInto(answers.back()));
  }
  ASSERT_TRUE(runUntil([&] { return answers.back()->reply.has_value(); }, 10000));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Text(*answers[i]), "done " + std::to_string(i));
}

TEST_F(DisplayWorkTest, CallsBeyondTheWaitingLimitAreAnsweredLateAtOnce) {
  host::DisplayWork work(60s);
  auto door = std::make_shared<Door>();
  auto first = std::make_shared<Answer>();
  work.Run(
      [door] {
        door->Wait();
        return EncodableValue("first done");
      },
      EncodableValue("first late"), ResultInto(first));
  ASSERT_TRUE(runUntil([&] { return door->Reached(); }));
  std::vector<std::shared_ptr<Answer>> waiting;
  for (size_t i = 0; i < host::DisplayWork::kMaxWaiting; ++i) {
    waiting.push_back(std::make_shared<Answer>());
    work.Run([] { return EncodableValue("waited"); }, EncodableValue("late"), ResultInto(waiting.back()));
  }
  auto beyond = std::make_shared<Answer>();
  work.Run([] { return EncodableValue("beyond done"); }, EncodableValue("beyond late"), ResultInto(beyond));
  ASSERT_TRUE(runUntil([&] { return beyond->reply.has_value(); }));
  EXPECT_EQ(Text(*beyond), "beyond late");
  EXPECT_TRUE(beyond->onPlatformThread);
  door->Open();
  ASSERT_TRUE(runUntil([&] { return waiting.back()->reply.has_value(); }));
  EXPECT_EQ(Text(*first), "first done");
  for (const auto& w : waiting) EXPECT_EQ(Text(*w), "waited");
}

// The owner goes while a call runs: that call still gets its answer, the waiting ones never
// start, and the owner's destructor does not wait for the work.
TEST_F(DisplayWorkTest, AnOwnerGoneStartsNothingMoreAndDoesNotWaitForTheRunningWork) {
  auto door = std::make_shared<Door>();
  auto laterStarted = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<Answer>(), later = std::make_shared<Answer>();
  {
    host::DisplayWork work(60s);
    RunAtDoor(work, door, "running", running);
    RunNoting(work, laterStarted, "later", later);
    ASSERT_TRUE(runUntil([&] { return door->Reached(); }));
  }
  // Returned with the work still at the door; the dropped call's caller is not left waiting.
  EXPECT_TRUE(later->reply.has_value());
  EXPECT_FALSE(later->reply && later->reply->ok());
  door->Open();
  ASSERT_TRUE(runUntil([&] { return running->reply.has_value(); }));
  EXPECT_EQ(Text(*running), "running done");
  testing_support::spin();
  EXPECT_FALSE(*laterStarted);
}

}  // namespace
