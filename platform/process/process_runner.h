#pragma once
// Runs a program (optionally elevated) and answers its exit code and output. The programs the
// application starts this way (PowerShell and elevated starts) do not exist on this system, so
// the system's runner runs nothing: it records each request and answers that it is not
// available. Tests install their own runner.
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
};

// The runner of this system: records every request and starts nothing.
class UnavailableProcessRunner : public ProcessRunner {
 public:
  static constexpr const char* kNotAvailable = "not available on this system";

  ProcessResult Run(const ProcessRequest& request) override;
  std::vector<ProcessRequest> Requests() const;
  void ClearRequests();

 private:
  mutable std::mutex mutex_;
  std::vector<ProcessRequest> requests_;
};

// The runner in use: the installed one, else the system's.
ProcessRunner& CurrentProcessRunner();
// The system's own runner (its recorded requests can be read).
UnavailableProcessRunner& SystemProcessRunner();
// Installs a runner for the whole process; nullptr puts the system's back. The runner must
// outlive its installation.
void SetProcessRunner(ProcessRunner* runner);

// Runs the request on the runner in use.
ProcessResult RunProcess(const ProcessRequest& request);

}  // namespace platform
