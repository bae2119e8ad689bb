/*
 * Passes each request to the runner in use: the installed one held in an atomic pointer, or else a
 * single system runner created on first use. That one notes the request, offers it to
 * RunSystemProgram and, if declined, answers with an unstarted result.
 */
#include "platform/process/process_runner.h"

#include <atomic>

#include "platform/process/system_programs.h"

namespace platform {
namespace {

std::atomic<ProcessRunner*> g_installed{nullptr};

}  // namespace

ProcessResult UnavailableProcessRunner::Run(const ProcessRequest& request) {
  {
    // The lock ends with this block, before the program runs, so other threads can read or add
    // requests meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    while (requests_.size() > kKeptRequests) requests_.pop_front();
  }
  if (auto ran = RunSystemProgram(request)) return *ran;
  ProcessResult result;
  result.error = request.program + ": " + kNotAvailable;
  return result;
}

std::vector<ProcessRequest> UnavailableProcessRunner::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

void UnavailableProcessRunner::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

UnavailableProcessRunner& SystemProcessRunner() {
  // Never destroyed: a worker may still run a program while the process exits.
  static auto* runner = new UnavailableProcessRunner;
  return *runner;
}

ProcessRunner& CurrentProcessRunner() {
  // Loaded once, so a concurrent reset to nullptr cannot fall between test and dereference.
  if (ProcessRunner* installed = g_installed.load()) return *installed;
  return SystemProcessRunner();
}

void SetProcessRunner(ProcessRunner* runner) { g_installed.store(runner); }

ProcessResult RunProcess(const ProcessRequest& request) { return CurrentProcessRunner().Run(request); }

}  // namespace platform
