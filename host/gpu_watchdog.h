#pragma once
// Watches the default graphics adapter and restarts the program when it is lost, or when the
// program started on a software adapter and a hardware one came back. Also the power lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class GpuDevice;
}

namespace host {

// What the watchdog needs from the system; Default() uses the platform and real time.
struct WatchdogEnv {
  std::function<std::shared_ptr<platform::GpuDevice>()> createDevice;
  std::function<void(int ms)> sleepMs;
  std::function<int64_t()> nowMs;
  static WatchdogEnv Default();
};

class GpuWatchdog {
 public:
  using RestartFn = std::function<void(uint32_t reason)>;  // does not return
  using PassFn = std::function<void()>;

  // Starts the detached watchdog thread; false when the thread cannot be started.
  static bool Start(RestartFn restart, PassFn perPass);
  // The thread body; returns only when the restart routine returns (tests).
  static void Run(const RestartFn& restart, const PassFn& perPass, WatchdogEnv& env);
  static bool WaitForHardwareAdapter(int limitMs, WatchdogEnv& env);
};

// Adapter identity of the default adapter, 0 when none can be made or it is software.
uint64_t ProbeDefaultAdapter(std::string* description, WatchdogEnv& env);
std::string DescribeDeviceAdapter(const platform::GpuDevice* device, bool* software);

// The restart command line that RestartAfterGpuLoss starts (without the program path).
std::string RestartCommandLine(const std::string& programPath, bool side, bool windowVisible);
[[noreturn]] void RestartAfterGpuLoss(uint32_t reason);
void RememberWindowVisibility();

class PowerLock {
 public:
  static void DisableThrottling();
  // At start: a system without a WLAN service is said once, with what is done instead.
  static void CheckWlan();
  static void Acquire();
  static void Release();
  static bool Held();
};

}  // namespace host
