#pragma once
// The virtual HID driver as the system runs it, for one test: a private system
// root, the driver host program, and the driver's device node installed with
// qeldevnode. Tests talk to it over its control interface, as touchctl and QEL do.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices/device_io.h"
#include "tests/support/temp_root.h"

class HidDriverTest : public TempRootTest {
 public:
  static std::filesystem::path BinDir();

 protected:
  void SetUp() override;
  void TearDown() override;
  void StartHost();
  void StopHost();
  int RunTool(const std::string& name, const std::vector<std::string>& args);
  // True once the driver's GET_INFO reports its virtual HID device ready.
  static bool WaitForReady();
  // Opens the first present interface of the driver (nullptr with *error when none).
  static std::unique_ptr<platform::DeviceHandle> OpenHid(int* error = nullptr);

  pid_t host_ = -1;
};
