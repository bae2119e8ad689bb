#pragma once
// The driver host program for one test, in a private system root: started at set-up, stopped
// (and everything the test started in that root killed) at tear-down.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

class DriverHostTest : public TempRootTest {
 public:
  // The folder of the built programs and libraries (QEL_BIN_DIR).
  static std::filesystem::path BinDir();

 protected:
  void SetUp() override;
  void TearDown() override;
  void StartHost();
  // SIGTERM, and the driver host must end with code 0.
  void StopHost();
  // Runs a program of the bin folder to its end; its exit code, or -1.
  int RunTool(const std::string& name, const std::vector<std::string>& args);
  // Installs the driver of the bin folder's INF on a new node with the hardware id.
  int InstallDriver(const std::string& inf, const std::string& hardwareId) {
    return RunTool("qeldevnode", {"install", (BinDir() / inf).string(), hardwareId});
  }

  pid_t host_ = -1;
};
