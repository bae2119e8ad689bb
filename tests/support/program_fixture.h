#pragma once
// A test that runs the main program: a private copy with its own system root and working folder,
// confined to loopback; every process the test started is killed when it ends.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_env.h"

namespace testing_support {

// A program on the PATH; none when it is not installed.
std::optional<std::filesystem::path> FindTool(const std::string& name);

class ProgramFixture : public ::testing::Test {
 protected:
  ProgramFixture();
  ~ProgramFixture() override;

  // The program's log in its working folder.
  std::string Log() const;
  // The control port from the transport's start line, once it is in the log.
  std::optional<int> ListeningPort() const;
  // The program started on an X display, in the working folder; its pid.
  pid_t StartOnDisplay(const std::string& display, const std::vector<std::string>& arguments = {}) const;
  // Runs an X tool against the display in the working folder: its exit code (none when it hung)
  // and its output.
  std::pair<std::optional<int>, std::string> RunX(const std::string& display,
                                                  const std::vector<std::string>& args) const;

  TempEnv env;
  EnvGuard scope{"QEL_NET_SCOPE", "loopback"};
  // Windows open straight onto the application (no start-up splash, animations at their end); a
  // test of the animations sets it back.
  EnvGuard motion{"QEL_REDUCED_MOTION", "1"};
  std::filesystem::path program;
  std::filesystem::path work;
};

}  // namespace testing_support
