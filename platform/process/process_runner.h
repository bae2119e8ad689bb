#pragma once
// Runs a program (optionally elevated) and answers its exit code and output. Of the programs
// the application starts this way (PowerShell and elevated starts), this system has only the
// re-enabling of device nodes (platform/process/system_programs.h); for anything else the
// system's runner answers that it is not available. It keeps the latest requests for tests.
// Tests install their own runner.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct ProcessRequest {
  std::string program;
  std::vector<std::string> args;
  // Started with administrator rights (the user confirms the elevation prompt).
  bool elevated = false;
  bool operator==(const ProcessRequest&) const = default;
};

struct ProcessResult {
  // False when the program could not be started; error says why.
  bool started = false;
  int exitCode = -1;
  std::string output;
  std::string error;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult Run(const ProcessRequest& request) = 0;
  // Whether an elevated start shows the user an elevation prompt to confirm.
  virtual bool ElevationPrompts() const { return true; }
};

// The runner of this system: runs what the system has, answers "not available" for the rest.
// Its elevation asks no one.
class UnavailableProcessRunner : public ProcessRunner {
 public:
  static constexpr const char* kNotAvailable = "not available on this system";
  // The requests kept: the latest ones.
  static constexpr size_t kKeptRequests = 64;

  ProcessResult Run(const ProcessRequest& request) override;
  bool ElevationPrompts() const override { return false; }
  std::vector<ProcessRequest> Requests() const;
  void ClearRequests();

 private:
  mutable std::mutex mutex_;
  std::deque<ProcessRequest> requests_;
};

// The runner in use: the installed one, else the system's.
ProcessRunner& CurrentProcessRunner();
// The system's own runner (its latest requests can be read).
UnavailableProcessRunner& SystemProcessRunner();
// Installs a runner for the whole process; nullptr puts the system's back. The runner must
// outlive its installation.
void SetProcessRunner(ProcessRunner* runner);

// Runs the request on the runner in use.
ProcessResult RunProcess(const ProcessRequest& request);

}  // namespace platform
