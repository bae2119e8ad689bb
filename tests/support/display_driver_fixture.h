#pragma once
// The display driver as the system runs it, for one test: a private system root, the driver
// host program, and the driver's device node installed with qeldevnode.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

class DisplayDriverTest : public TempRootTest {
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
  // True once the driver's adapter reports ready.
  static bool WaitForReady();

  pid_t host_ = -1;
};
