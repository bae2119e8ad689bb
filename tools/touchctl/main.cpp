// touchctl: one command on the virtual HID driver's control interface per run.
#include <chrono>
#include <thread>

#include "platform/devices/device_io.h"
#include "tools/touchctl/touchctl.h"

int main(int argc, char** argv) {
  if (platform::ReportSystemRootTooLong("touchctl")) return 1;
  if (argc < 2) {
    touchctl::PrintUsage(stdout);
    return 2;
  }
  // Opened before the command word is checked, so without a device even an unknown command returns
  // 1, not 2.
  auto device = touchctl::OpenHidControl(stderr);
  if (!device) return 1;
  touchctl::DeviceChannel channel(*device);
  touchctl::Context ctx{channel, [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
  const int code = touchctl::RunCommand(ctx, argv[1], argc - 2, argv + 2);
  // Released after the command has returned, because the channel works on this handle and hold
  // relies on it staying open.
  device.reset();
  return code;
}
