#pragma once
// A test that runs the main program: a private copy with its own system root and working folder,
// confined to loopback; every process the test started is killed when it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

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

  TempEnv env;
  EnvGuard scope{"QEL_NET_SCOPE", "loopback"};
  // Windows open straight onto the application (no start-up splash, animations at their end); a
  // test of the animations sets it back.
  EnvGuard motion{"QEL_REDUCED_MOTION", "1"};
  std::filesystem::path program;
  std::filesystem::path work;
};

}  // namespace testing_support
