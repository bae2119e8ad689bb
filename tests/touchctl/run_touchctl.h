#pragma once
// Runs the built touchctl (from QEL_BIN_DIR) as its own process in a test's
// folder, with its standard output and error kept in files there.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace touchctl_test {

using RunResult = testing_support::ToolRun;

inline std::filesystem::path TouchctlPath() {
  const char* bin = std::getenv("QEL_BIN_DIR");
  EXPECT_NE(bin, nullptr);
  return std::filesystem::path(bin ? bin : ".") / "touchctl";
}

inline pid_t StartTouchctl(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return testing_support::StartCaptured(TouchctlPath(), args, dir);
}

inline RunResult FinishTouchctl(const std::filesystem::path& dir, pid_t pid) {
  RunResult r = testing_support::FinishCaptured(pid, dir);
  if (r.code < 0) ADD_FAILURE() << "touchctl did not run to its end";
  return r;
}

inline RunResult RunTouchctl(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return FinishTouchctl(dir, StartTouchctl(dir, args));
}

}  // namespace touchctl_test
