// The elevated command that lowers the tethering route's priority runs off the loop, which goes
// on while the user answers the prompt, and counts as done only when it exits with 0.
#include "tests/controller/route_upkeep_fixture.h"

#include "platform/process/process_runner.h"

#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace routes_ctl {
namespace {

// Answers as scripted once the test lets it go (or after 3 s, so a runner on the loop's thread
// cannot hang the test).
class HeldRunner : public platform::ProcessRunner {
 public:
  platform::ProcessResult Run(const platform::ProcessRequest&) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(3), [this] { return released_; });
    ++runs_;
    return result;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  platform::ProcessResult result;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  int runs_ = 0;
};

class TetherPriorityTest : public ControllerFixture {
 protected:
  void TearDown() override {
    // A run still on its worker ends before its runner goes.
    for (auto& r : runners) {
      r->release();
      if (r->entered()) testing_support::runUntil([&] { return r->runs() > 0; });
    }
    platform::SetProcessRunner(nullptr);
    ControllerFixture::TearDown();
  }
  HeldRunner& newRunner() {
    runners.push_back(std::make_unique<HeldRunner>());
    platform::SetProcessRunner(runners.back().get());
    return *runners.back();
  }
  std::vector<std::unique_ptr<HeldRunner>> runners;
};

TEST_F(TetherPriorityTest, TheLoopRunsOnWhileThePromptWaitsAndOnlyExitCodeZeroCountsAsDone) {
  struct Case {
    const char* name;
    bool started;
    int exitCode;
    const char* line;
  };
  const Case cases[] = {
      {"done", true, 0, "Đã hạ ưu tiên route tethering (duyệt UAC) — internet giữ trên WiFi"},
      {"declined or failed", true, 1, "Lỗi hạ ưu tiên tethering: mã thoát 1"},
      {"not started", false, -1, "Lỗi hạ ưu tiên tethering: declined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRunner& runner = newRunner();
    runner.result.started = c.started;
    runner.result.exitCode = c.exitCode;
    if (!c.started) runner.result.error = "declined";
    const int lines = int(controller->logs().size());

    bool done = false;
    app::spawn([](app::DashboardController& ctl, bool* flag) -> QCoro::Task<> {
      co_await ctl.lowerTetheringPriority();
      *flag = true;
    }(*controller, &done));
    ASSERT_TRUE(testing_support::runUntil([&] { return runner.entered(); }));
    testing_support::spin(20);
    EXPECT_FALSE(done) << "the command ran on the loop";
    EXPECT_EQ(int(controller->logs().size()), lines);

    runner.release();
    ASSERT_TRUE(testing_support::runUntil([&] { return done; }));
    EXPECT_TRUE(logged(QString::fromUtf8(c.line)));
    EXPECT_EQ(int(controller->logs().size()), lines + 1);
  }
}

}  // namespace
}  // namespace routes_ctl
