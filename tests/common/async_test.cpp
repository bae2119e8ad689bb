// The coroutine toolkit: detached tasks, serial queues, time limits and lifetime guards.
#include "app/common/async.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <QObject>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using app::SharedWait;

// The gate and the trace are held by reference and pointer, so both must outlive the suspended
// coroutine. The name is taken by value and lives in the coroutine frame, which keeps it valid for
// the second append.
QCoro::Task<int> waitThen(SharedWait& gate, int value, QStringList* trace, QString name) {
  trace->append(name + ":start");
  co_await gate;
  trace->append(name + ":end");
  co_return value;
}

// Throws only after the wait, so the exception is stored in the task and reaches whoever awaits
// it, rather than coming out of the call that started it.
QCoro::Task<void> failAfter(SharedWait& gate) {
  co_await gate;
  throw std::runtime_error("boom");
}

TEST(AsyncTest, SpawnedTaskFailureGoesToTheSinkNotTheLoop) {
  testing_support::qtApp();
  SharedWait gate;
  QStringList errors;
  app::spawn(failAfter(gate), [&](const QString& e) { errors << e; });
  EXPECT_TRUE(errors.isEmpty());
  gate.finish();
  // No event loop runs in between: finish() resumes the coroutine directly and the sink has been
  // called by the time it returns.
  EXPECT_EQ(errors, QStringList{"boom"});
}

// At namespace scope because a Qt message handler is a plain function pointer, so the lambda
// installed below cannot capture a local list.
QStringList g_printed;

TEST(AsyncTest, AFailureWithoutASinkGoesToTheHookAndIsPrintedUnlessTheHookHandledIt) {
  testing_support::qtApp();
  QStringList hooked;
  bool handles = false;
  // The hook reads handles by reference, which lets the loop below change its answer without
  // installing it again.
  const app::UncaughtErrorHook before = app::setUncaughtErrorHook([&](const QString& e) {
    hooked << e;
    return handles;
  });
  g_printed.clear();
  const QtMessageHandler earlier =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { g_printed << m; });
  for (const bool handled : {false, true}) {
    handles = handled;
    SharedWait gate;
    app::spawn(failAfter(gate));
    gate.finish();
  }
  // Put back before the checks, so that later messages go to the earlier handler and not into the
  // list.
  qInstallMessageHandler(earlier);
  EXPECT_EQ(hooked, (QStringList{"boom", "boom"}));
  ASSERT_EQ(g_printed.size(), 1) << "only the error the hook left unhandled is printed";
  EXPECT_TRUE(g_printed[0].contains(QStringLiteral("boom")));
  // Installing gives back the hook installed before.
  app::setUncaughtErrorHook(before)(QStringLiteral("x"));
  // The two failures from the loop plus the direct call of the returned hook make three.
  // Reinstalling the earlier hook also matters because this one refers to locals of the test.
  EXPECT_EQ(hooked.size(), 3);
}

TEST(AsyncTest, SerialQueueRunsStepsInArrivalOrderAndAFailureStaysWithItsCaller) {
  testing_support::qtApp();
  app::SerialQueue queue;
  SharedWait first, second;
  QStringList trace;
  std::optional<int> a, c;
  QString bError;

  // The queue takes a function that makes the task, not a task, so the step does not start before
  // its turn. The outer lambda is itself a coroutine using its captures, so it is kept in a named
  // variable that outlives the run.
  auto runA = [&]() -> QCoro::Task<> { a = co_await queue.run([&] { return waitThen(first, 1, &trace, "a"); }); };
  auto runB = [&]() -> QCoro::Task<> {
    try {
      co_await queue.run([&] { return failAfter(second); });
    } catch (const std::exception& e) {
      bError = QString::fromUtf8(e.what());
    }
  };
  // Shares its gate with the first step. That gate is already open when this step's turn comes, so
  // only the failing step in between can hold it back.
  auto runC = [&]() -> QCoro::Task<> { c = co_await queue.run([&] { return waitThen(first, 3, &trace, "c"); }); };
  app::spawn(runA());
  app::spawn(runB());
  app::spawn(runC());
  EXPECT_EQ(trace, QStringList{"a:start"});  // b and c wait for a
  EXPECT_TRUE(queue.busy());
  first.finish();
  EXPECT_EQ(a, 1);
  EXPECT_FALSE(c.has_value());  // c waits for b
  second.finish();
  EXPECT_EQ(bError, "boom");
  EXPECT_EQ(c, 3);  // runs after the failure, at once since its gate is open
  EXPECT_EQ(trace, (QStringList{"a:start", "a:end", "c:start", "c:end"}));
  EXPECT_FALSE(queue.busy());
}

TEST(AsyncTest, WithTimeoutGivesTheValueOrNoneWhenTheClockRunsOut) {
  testing_support::qtApp();
  testing_support::ManualClock clock;
  QStringList trace;
  SharedWait fast, slow;
  // The outer optional tells whether the run has finished, the inner one whether the value came in
  // time. An unfinished run and a time-out would otherwise look the same.
  std::optional<std::optional<int>> r1, r2;
  auto run = [&](SharedWait& gate, std::optional<std::optional<int>>* out) -> QCoro::Task<> {
    *out = co_await app::withTimeout(clock, waitThen(gate, 7, &trace, "t"), 1000);
  };
  app::spawn(run(fast, &r1));
  app::spawn(run(slow, &r2));
  fast.finish();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*r1, 7);
  EXPECT_FALSE(r2.has_value());
  // Both limits began at the clock's start, so 999 is the last moment before the limit of 1000 and
  // the next tick reaches it exactly.
  clock.advance(999);
  EXPECT_FALSE(r2.has_value());
  clock.advance(1);
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(r2->has_value());
  slow.finish();  // the late result is dropped
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(AsyncTest, LifetimeGuardTurnsFalseWhenTheOwnerEnds) {
  app::Lifetime::Guard outlived;
  {
    app::Lifetime life;
    auto guard = life.guard();
    EXPECT_TRUE(guard);
    life.end();
    EXPECT_FALSE(guard);
    // The temporary owner is destroyed at the end of this statement without end() being called, so
    // the guard must turn false through destruction alone and stay readable afterwards.
    outlived = app::Lifetime().guard();
  }
  EXPECT_FALSE(outlived);
  EXPECT_FALSE(app::Lifetime::Guard());
}

TEST(AsyncTest, PostToLoopRunsLaterAndNotAfterItsContextIsGone) {
  testing_support::qtApp();
  int ran = 0;
  auto* context = new QObject;
  app::postToLoop(context, [&] { ++ran; });
  EXPECT_EQ(ran, 0);
  testing_support::spin();
  EXPECT_EQ(ran, 1);
  app::postToLoop(context, [&] { ++ran; });
  // The call is already queued when its context goes, so the next spin must discard it.
  delete context;
  testing_support::spin();
  EXPECT_EQ(ran, 1);
}

}  // namespace

#include "app/common/rate_gate.h"

namespace {

// Outside-chosen keys: one event per window each, forgotten after it, and never more than the cap.
TEST(RateGateTest, OneEventPerWindowAndABoundedSetOfKeys) {
  // A window of 1000 and room for three keys. The refusal at 999 does not restart the window of
  // "a", since 1000 is allowed again, counted from the event at 0.
  app::RateGate gate(1000, 3);
  EXPECT_TRUE(gate.allow("a", 0));
  EXPECT_FALSE(gate.allow("a", 999));
  EXPECT_TRUE(gate.allow("a", 1000));
  EXPECT_TRUE(gate.allow("b", 1100));
  EXPECT_TRUE(gate.allow("c", 1200));
  EXPECT_TRUE(gate.allow("d", 1300));  // over the cap: the oldest ("a") goes
  EXPECT_EQ(gate.size(), 3u);
  // The last event of "a" was at 1000, only 400 earlier, so it is open just because its entry was
  // pushed out. The entry of "d" is 100 old and still closed.
  EXPECT_TRUE(gate.open("a", 1400));
  EXPECT_FALSE(gate.open("d", 1400));
  gate.note("e", 5000);  // every older window has passed
  EXPECT_EQ(gate.size(), 1u);
}

}  // namespace
