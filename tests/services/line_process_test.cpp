// The asynchronous child process: streamed lines, exit codes, limits on the clock, kills that
// reach the whole group, and ends that never leave a waiter hanging.
#include "app/common/async.h"
#include "app/services/system/line_process.h"
#include "tests/support/child_process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using app::LineProcess;
using app::LineProcessStart;
using testing_support::runUntil;

// In milliseconds, and longer than the 60 s that Pending::wait() allows, so a hang shows up as a
// failed wait and not as a limit that ran out.
constexpr qint64 kLong = 120'000;

// A task run on the loop, its value or exception kept for the test.
template <typename T>
struct Pending {
  // When T is itself an optional there are two layers: the outer one is empty if the task threw,
  // the inner one if the task finished with nothing to give.
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;

  // Caller and coroutine share the object, so the result still has a place to go when a failed
  // ASSERT leaves the test early.
  static std::shared_ptr<Pending> run(QCoro::Task<T> task) {
    auto p = std::make_shared<Pending>();
    app::spawn(drive(p, std::move(task)));
    return p;
  }
  // Takes p as a parameter because a coroutine keeps its parameters in its frame. done is set
  // last, so a successful wait() means that value or error is already filled.
  static QCoro::Task<> drive(std::shared_ptr<Pending> p, QCoro::Task<T> task) {
    try {
      p->value = co_await std::move(task);
    } catch (...) {
      p->error = std::current_exception();
    }
    p->done = true;
  }
  bool wait() {
    return runUntil([this] { return done; }, 60'000);
  }
};

LineProcessStart shell(const QString& script) { return LineProcessStart{"/bin/sh", {"-c", script}, {}, false}; }

// A failed start is only a non-fatal EXPECT here and the pointer comes back null, so callers must
// ASSERT it before use.
std::unique_ptr<LineProcess> startOk(LineProcessStart start, app::Clock& clock = app::Clock::system()) {
  QString error;
  auto p = LineProcess::start(std::move(start), &error, clock);
  EXPECT_TRUE(p) << error.toStdString();
  return p;
}

// Every line up to the end of the output.
QStringList readAll(LineProcess& p) {
  QStringList lines;
  for (;;) {
    auto next = Pending<std::optional<QString>>::run(p.nextLine(kLong));
    EXPECT_TRUE(next->wait());
    // The normal way out is the empty inner optional, which marks the end of the output; an
    // exception or a wait that failed also ends the loop.
    if (next->error || !next->value || !*next->value) break;
    lines << **next->value;
  }
  return lines;
}

std::optional<int> exitOf(LineProcess& p) {
  auto code = Pending<std::optional<int>>::run(p.exitCode(kLong));
  EXPECT_TRUE(code->wait());
  // nullopt covers both a wait that threw and one that returned no exit code.
  return code->value ? *code->value : std::nullopt;
}

// Ended: no such process, or one that only waits to be reaped by whoever took it over.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists; a zombie still counts as
  // existing, hence the look at its state below.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testing_support::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain a ')', so the search runs from
  // the end. In "42 (sh) Z 1" close is 6 and the state letter is at 8.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class LineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::qtApp(); }
};

TEST_F(LineProcessTest, LinesArriveInOrderThenTheEndAndTheExitCode) {
  struct Case {
    const char* script;
    QStringList lines;
    int code;
  };
  // The rows pin these rules: CR LF is stripped like LF, standard error stays out of the lines,
  // death by signal 9 reads as 128 + 9 = 137, and a line of 100000 characters, more than a default
  // Linux pipe holds, arrives whole.
  const Case cases[] = {
      {"echo one; printf 'two\\r\\n'; echo oops >&2; echo three; exit 3", {"one", "two", "three"}, 3},
      // The child dies in the middle of a line: what it wrote is the last line, then the end.
      {"echo first; printf 'star'; kill -9 $$", {"first", "star"}, 128 + SIGKILL},
      {"printf 'x%.0s' $(seq 1 100000); echo", {QString(100000, 'x')}, 0},
      {"exit 0", {}, 0},
      // Extra environment entries reach the child and win over inherited ones.
      {"echo \"$QEL_LINE_TEST\"; echo \"$HOME\"", {"given", "/nowhere"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = shell(c.script);
    start.env = {"QEL_LINE_TEST=given", "HOME=/nowhere"};
    auto p = startOk(start);
    ASSERT_TRUE(p);
    EXPECT_GT(p->pid(), 0);
    EXPECT_EQ(readAll(*p), c.lines);
    EXPECT_EQ(exitOf(*p), c.code);
  }
}

TEST_F(LineProcessTest, StandardErrorIsKeptApart) {
  auto p = startOk(shell("echo out; echo 'went wrong' >&2; exit 1"));
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(*p), QStringList{"out"});
  EXPECT_EQ(exitOf(*p), 1);
  EXPECT_EQ(p->errorOutput(), "went wrong\n");
}

TEST_F(LineProcessTest, AProgramThatCannotStartSaysWhy) {
  QString error;
  auto p = LineProcess::start({"/nonexistent/qel-tool", {}, {}, false}, &error);
  EXPECT_FALSE(p);
  EXPECT_TRUE(error.contains("/nonexistent/qel-tool")) << error.toStdString();

  testing_support::ManualClock clock;
  // runLines puts the failure in its result and does not throw. The clock is never advanced, so
  // the 1000 ms limit cannot be what ends the run.
  auto run = Pending<app::LineRunResult>::run(app::runLines(clock, {"/nonexistent/qel-tool", {}, {}, false}, 1000, {}));
  ASSERT_TRUE(run->wait());
  ASSERT_TRUE(run->value);
  EXPECT_FALSE(run->value->started);
  EXPECT_FALSE(run->value->error.isEmpty());
}

// A program left behind holds the output pipe open; the child's own end still ends the output.
TEST_F(LineProcessTest, OutputEndsWithTheChildEvenWhenItsOffspringHoldsThePipe) {
  // The sleep inherits standard output, so waiting for end-of-file on the pipe alone would take
  // 600 s.
  auto p = startOk(shell("sleep 600 & echo started; exit 0"));
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(*p), QStringList{"started"});
  EXPECT_EQ(exitOf(*p), 0);
}

TEST_F(LineProcessTest, LimitsRunOnTheClock) {
  testing_support::ManualClock clock;
  // exec turns the shell into the sleep under the same pid, so there is no second process to deal
  // with.
  auto p = startOk(shell("echo $$; exec sleep 600"), clock);
  ASSERT_TRUE(p);
  auto first = Pending<std::optional<QString>>::run(p->nextLine(1000));
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(first->value && *first->value);

  // Both limits count from the same clock reading. 999 ms leaves the line wait pending, 1 more
  // ends it at 1000, and 4000 more bring the exit wait to its 5000.
  auto line = Pending<std::optional<QString>>::run(p->nextLine(1000));
  auto code = Pending<std::optional<int>>::run(p->exitCode(5000));
  testing_support::spin();
  EXPECT_FALSE(line->done);
  clock.advance(999);
  testing_support::spin();
  EXPECT_FALSE(line->done);
  clock.advance(1);
  ASSERT_TRUE(line->wait());
  ASSERT_TRUE(line->error);
  // The two waits report a limit differently: nextLine throws TimedOut, while exitCode returns
  // nullopt.
  EXPECT_THROW(std::rethrow_exception(line->error), LineProcess::TimedOut);
  EXPECT_FALSE(code->done);
  clock.advance(4000);
  ASSERT_TRUE(code->wait());
  ASSERT_TRUE(code->value);
  EXPECT_EQ(*code->value, std::nullopt);

  // A kill ends a waiter that has all the time in the world.
  auto end = Pending<std::optional<int>>::run(p->exitCode(kLong));
  p->kill();
  ASSERT_TRUE(end->wait());
  EXPECT_EQ(*end->value, 128 + SIGKILL);
  EXPECT_EQ(readAll(*p), QStringList{});
}

TEST_F(LineProcessTest, KillReachesTheWholeGroup) {
  auto p = startOk(shell("sleep 600 & echo $!; wait"));
  ASSERT_TRUE(p);
  auto line = Pending<std::optional<QString>>::run(p->nextLine(kLong));
  ASSERT_TRUE(line->wait());
  ASSERT_TRUE(line->value && *line->value);
  const pid_t offspring = (**line->value).toInt();
  ASSERT_GT(offspring, 0);
  // A non-interactive shell leaves background jobs in its own process group. The group id equals
  // the child's pid, which lets one kill reach both.
  EXPECT_EQ(::getpgid(offspring), p->pid());
  p->kill();
  EXPECT_EQ(exitOf(*p), 128 + SIGKILL);
  // The offspring is the shell's child, not the test's, so it may stay a zombie until its new
  // parent reaps it; gone() accepts that state.
  EXPECT_TRUE(testing_support::WaitFor([&] { return gone(offspring); }, 60'000));
}

TEST_F(LineProcessTest, GoingAwayKillsTheChildAndEndsPendingWaits) {
  auto p = startOk(shell("echo $$; exec sleep 600"));
  ASSERT_TRUE(p);
  auto first = Pending<std::optional<QString>>::run(p->nextLine(kLong));
  ASSERT_TRUE(first->wait());
  const pid_t pid = static_cast<pid_t>(p->pid());
  auto line = Pending<std::optional<QString>>::run(p->nextLine(kLong));
  auto code = Pending<std::optional<int>>::run(p->exitCode(kLong));
  testing_support::spin();
  // Destroys the object while two coroutines are suspended on it. Both must resume, and with no
  // value: no exception, and not 137 for the exit code.
  p.reset();
  ASSERT_TRUE(line->wait());
  ASSERT_TRUE(code->wait());
  EXPECT_EQ(*line->value, std::nullopt);
  EXPECT_EQ(*code->value, std::nullopt);
  // Killed and reaped: the process id is free again.
  EXPECT_TRUE(testing_support::WaitFor([&] { return ::kill(pid, 0) != 0; }, 60'000));
}

TEST_F(LineProcessTest, AKeptChildOutlivesTheObjectInASessionOfItsOwn) {
  auto start = shell("echo ready; exec sleep 600");
  start.keepRunning = true;
  auto p = startOk(start);
  ASSERT_TRUE(p);
  const pid_t pid = static_cast<pid_t>(p->pid());
  auto line = Pending<std::optional<QString>>::run(p->nextLine(kLong));
  ASSERT_TRUE(line->wait());
  // A session id equal to the pid means that the child leads its own session, apart from the
  // test's.
  EXPECT_EQ(::getsid(pid), pid);
  p.reset();
  testing_support::spin();
  // Still running after the object is gone, so the test has to end it itself.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testing_support::WaitFor([&] { return ::kill(pid, 0) != 0; }, 60'000));
}

TEST_F(LineProcessTest, RunLinesHandsOnEveryLineAndStopsAtTheLimit) {
  testing_support::ManualClock clock;
  QStringList seen;
  auto done = Pending<app::LineRunResult>::run(
      app::runLines(clock, shell("echo a; echo b; echo err >&2; exit 4"), kLong, [&](const QString& l) { seen << l; }));
  ASSERT_TRUE(done->wait());
  ASSERT_TRUE(done->value);
  EXPECT_TRUE(done->value->started);
  EXPECT_EQ(done->value->exitCode, 4);
  EXPECT_FALSE(done->value->timedOut);
  EXPECT_EQ(done->value->errorOutput, "err\n");
  EXPECT_EQ(seen, (QStringList{"a", "b"}));

  seen.clear();
  auto stalled = Pending<app::LineRunResult>::run(
      app::runLines(clock, shell("echo a; exec sleep 600"), 10'000, [&](const QString& l) { seen << l; }));
  // The line must arrive before the clock moves, or the limit could run out before the child has
  // written anything.
  ASSERT_TRUE(runUntil([&] { return !seen.isEmpty(); }, 60'000));
  clock.advance(10'000);
  ASSERT_TRUE(stalled->wait());
  EXPECT_TRUE(stalled->value->timedOut);
  // A run cut off by its limit has no exit code, but the lines handed on before that remain.
  EXPECT_EQ(stalled->value->exitCode, std::nullopt);
  EXPECT_EQ(seen, QStringList{"a"});
}

}  // namespace
