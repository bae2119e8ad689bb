#pragma once
// A small indirect display driver for the class extension's tests: it records
// what the system asks of it and leaves the decisions to the test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wdf/iddcx.h"
#include "platform/wdf/wdf.h"

namespace idd_driver {

struct ModeSpec {
  uint32_t w, h, hz;
};

struct State {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;  // "Parse 0", "Parse 3", "Target 0", ...
  // Adapter.
  IDDCX_ADAPTER adapter = nullptr;
  bool initFinished = false;
  NTSTATUS initStatus = 0;
  bool initOnOtherThread = false;
  // What the driver offers.
  std::vector<ModeSpec> monitorModes{{1920, 1080, 60}, {1280, 720, 60}};
  uint32_t preferred = 0;
  std::vector<ModeSpec> targetModes{{1280, 720, 60}, {1920, 1080, 60}};
  bool modes2 = true;
  // Swap chains.
  IDDCX_SWAPCHAIN swapChain = nullptr;
  HANDLE nextSurface = nullptr;
  LUID renderLuid{};
  int assigned = 0;
  int unassigned = 0;
  bool deleteOnAssign = false;  // gives the first swap chain back at once
  int monitorCleanups = 0;

  void Add(const std::string& s) {
    std::lock_guard lock(mutex);
    calls.push_back(s);
    cv.notify_all();
  }
  // Waits (without a time limit beyond the test's) until pred holds.
  bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};
State& S();
void Reset();

NTSTATUS Entry(PDRIVER_OBJECT driver, const char* registryPath);
// The device of the last device add.
WDFDEVICE Device();
// Creates a monitor with this EDID and brings it to arrival.
NTSTATUS Plug(const std::vector<uint8_t>& edid, const GUID& container, IDDCX_MONITOR* monitor,
              IDARG_OUT_MONITORARRIVAL* arrival);

}  // namespace idd_driver
