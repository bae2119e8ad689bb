#include "platform/process/process_runner.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

class RecordingRunner : public ProcessRunner {
 public:
  ProcessResult Run(const ProcessRequest& request) override {
    seen.push_back(request);
    ProcessResult r;
    r.started = true;
    r.exitCode = 0;
    r.output = "ok";
    return r;
  }
  std::vector<ProcessRequest> seen;
};

}  // namespace

TEST(ProcessRunnerTest, TheSystemRunnerStartsNothingAndRecordsWhatWasAsked) {
  SystemProcessRunner().ClearRequests();
  const ProcessRequest request{"powershell", {"-NoProfile", "-Command", "Get-Date"}, true};
  const ProcessResult result = RunProcess(request);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.error, "powershell: not available on this system");
  ASSERT_EQ(SystemProcessRunner().Requests().size(), 1u);
  EXPECT_EQ(SystemProcessRunner().Requests()[0], request);
  SystemProcessRunner().ClearRequests();
}

TEST(ProcessRunnerTest, AnInstalledRunnerTakesTheRequestsUntilItIsRemoved) {
  SystemProcessRunner().ClearRequests();
  RecordingRunner recording;
  SetProcessRunner(&recording);
  const ProcessResult result = RunProcess({"tool", {"a b", "'c'"}, false});
  SetProcessRunner(nullptr);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.output, "ok");
  ASSERT_EQ(recording.seen.size(), 1u);
  EXPECT_EQ(recording.seen[0].args, (std::vector<std::string>{"a b", "'c'"}));
  EXPECT_FALSE(recording.seen[0].elevated);
  EXPECT_TRUE(SystemProcessRunner().Requests().empty());

  (void)RunProcess({"tool", {}, false});
  EXPECT_EQ(recording.seen.size(), 1u);
  EXPECT_EQ(SystemProcessRunner().Requests().size(), 1u);
  SystemProcessRunner().ClearRequests();
}
