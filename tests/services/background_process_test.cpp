// A program or other work run off the loop that ends after the application is gone drops its
// result: the program exits cleanly instead of posting to a destroyed loop.
#include "app/common/async.h"
#include "app/common/off_loop.h"
#include "app/services/system/background_process.h"
#include "platform/process/process_runner.h"
#include "tests/support/manual_clock.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Checks that work started off the loop may outlive the application object without its result
// being delivered. Both exit helpers start one blocked piece of work, wait until it has begun,
// destroy the QCoreApplication, then release the work and wait for it to end. The atomics carry
// that handshake between the threads, in the order entered, released, finished. The test runs the
// helpers in child processes and judges them by exit code.
class SlowRunner : public platform::ProcessRunner {
 public:
  platform::ProcessResult Run(const platform::ProcessRequest&) override {
    entered = true;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::ProcessResult r;
    r.started = true;
    r.exitCode = 0;
    // Set before the return, so the waiting thread can see it while the result is still to be
    // handed on; the 50 ms sleep covers that gap.
    finished = true;
    return r;
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  std::atomic<bool> finished{false};
};

int exitWhileAWorkerRuns() {
  SlowRunner runner;
  platform::SetProcessRunner(&runner);
  {
    int argc = 1;
    char name[] = "qel-test";
    char* argv[] = {name, nullptr};
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    testing_support::ManualClock clock;
    platform::ProcessRequest request;
    request.program = "powershell";
    app::spawn(app::runProcessOffLoop(clock, request, 60'000));
    while (!runner.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    application.reset();
  }
  // The worker ends now, with its loop gone.
  runner.released = true;
  while (!runner.finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Time for the worker to hand its result on, which it must not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform::SetProcessRunner(nullptr);
  return 0;
}

int exitWhileOffLoopWorkRuns() {
  // Declared outside the inner block because the lambda holds them by reference and still uses
  // them after the application is gone.
  std::atomic<bool> entered{false}, released{false}, finished{false};
  {
    int argc = 1;
    char name[] = "qel-test";
    char* argv[] = {name, nullptr};
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    testing_support::ManualClock clock;
    app::spawn(app::runOffLoop<int>(
        clock,
        [&]() {
          entered = true;
          while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          finished = true;
          return 1;
        },
        60'000));
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    application.reset();
  }
  released = true;
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

TEST(BackgroundProcess, WorkerEndingAfterTheApplicationDropsItsResult) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit skips static destructors and exit handlers, so code 0 speaks for the helper alone.
  EXPECT_EXIT(std::_Exit(exitWhileAWorkerRuns()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(exitWhileOffLoopWorkRuns()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
