#pragma once
// The display driver as the system runs it, for one test: a private system root, the driver
// host program, and the driver's device node installed with qeldevnode.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/topology.h"

#include "tests/support/temp_root.h"

namespace testing_support {

// The virtual monitor in the shared display topology, if one is there.
std::optional<platform::display::Display> VirtualMonitorOnDesktop();
// A zero-terminated name of a driver reply (at most cap units; the names are ASCII).
std::string Narrow(const char16_t* s, size_t cap);

}  // namespace testing_support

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
