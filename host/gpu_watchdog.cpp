/*
 * Keeps the program drawing on a hardware adapter, and separately holds power and WLAN settings.
 * The watchdog thread creates devices until one is hardware, then polls that one for removal; a
 * loss, or hardware turning up after software, calls the restart routine. RestartAfterGpuLoss
 * waits for a stable adapter, starts a new process whose flags carry over the mode and window
 * state, and shuts this one down. The PowerLock calls share one WLAN handle under a mutex.
 */
#include "host/gpu_watchdog.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "host/process_log.h"
#include "host/runtime.h"
#include "host/shutdown.h"
#include "platform/process/com.h"
#include "platform/gpu/adapters.h"
#include "platform/base/known_folders.h"
#include "platform/process/power.h"
#include "platform/process/process.h"
#include "platform/net/wlan.h"

namespace host {
namespace {

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

bool IsSoftware(const platform::AdapterInfo& a) {
  return (a.flags & platform::kAdapterFlagSoftware) != 0 || a.vendorId == platform::kBasicRenderVendorId;
}

}  // namespace

WatchdogEnv WatchdogEnv::Default() {
  WatchdogEnv env;
  env.createDevice = [] {
    int hr = 0;
    return platform::CreateDevice(&hr);
  };
  env.sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // Only differences of this value are used, so a steady clock keeps the waits right when the wall
  // clock is changed.
  env.nowMs = [] {
    using namespace std::chrono;
    return static_cast<int64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  };
  return env;
}

std::string DescribeDeviceAdapter(const platform::GpuDevice* device, bool* software) {
  if (!device) return "?";
  const auto& a = device->Adapter();
  if (software) *software = IsSoftware(a);
  return a.description;
}

// Makes a new device at each call, so the answer reflects the adapter that is the default now. The
// description is filled in for the zero results too, which lets the caller log why nothing was
// accepted.
uint64_t ProbeDefaultAdapter(std::string* description, WatchdogEnv& env) {
  auto device = env.createDevice();
  if (!device) {
    if (description) *description = "(khong tao duoc device)";
    return 0;
  }
  bool software = false;
  const std::string desc = DescribeDeviceAdapter(device.get(), &software);
  if (description) *description = desc;
  return software ? 0 : device->Adapter().luid;
}

bool GpuWatchdog::Start(RestartFn restart, PassFn perPass) {
  try {
    std::thread([restart = std::move(restart), perPass = std::move(perPass)] {
      // The environment lives on the new thread's stack because Run takes it by reference and
      // Start returns at once.
      WatchdogEnv env = WatchdogEnv::Default();
      Run(restart, perPass, env);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    Log().Line(std::string("[gpu-watchdog] khong tao duoc thread: ") + e.what());
    return false;
  }
}

void GpuWatchdog::Run(const RestartFn& restart, const PassFn& perPass, WatchdogEnv& env) {
  std::shared_ptr<platform::GpuDevice> device;
  bool softwareSeen = false;
  for (;;) {
    // Runs on every pass: about every 2 seconds while no hardware device is held, and about every
    // second once one is watched.
    if (perPass) perPass();
    if (!device) {
      auto d = env.createDevice();
      if (!d) {
        env.sleepMs(2000);
        continue;
      }
      bool software = false;
      const std::string desc = DescribeDeviceAdapter(d.get(), &software);
      if (software) {
        // Said once only, or the 2-second retry would fill the log. The flag also remembers that
        // the program began on software, which decides the restart below. A failed creation does
        // not set it.
        if (!softwareSeen) {
          Log().Line("[gpu-watchdog] adapter mac dinh dang la phan mem (" + desc + ") -> " + kEngineName +
                     " dang ve bang WARP; cho GPU phan cung ve roi khoi dong lai");
          softwareSeen = true;
        }
        d.reset();
        env.sleepMs(2000);
        continue;
      }
      // Hardware has appeared, but the window still draws in software, and only a new process
      // changes that. Reason 0 tells RestartAfterGpuLoss that no device was lost.
      if (softwareSeen) {
        Log().Line("[gpu-watchdog] GPU phan cung da ve (" + desc + ") ma app dang ve bang WARP -> khoi dong lai de dung GPU");
        restart(0);
        return;
      }
      Log().Line("[gpu-watchdog] theo doi device tren adapter mac dinh: " + desc);
      device = std::move(d);
    }
    env.sleepMs(1000);
    // Removal is reported by the device that existed when it happened, so the same one is kept and
    // asked each second; 0 means it still works.
    const uint32_t reason = device->GetDeviceRemovedReason();
    if (reason == 0) continue;
    Log().Line("[gpu-watchdog] device adapter mac dinh MAT (reason 0x" + Hex(reason) + ")");
    restart(reason);
    return;
  }
}

// Succeeds when five probes in a row give the same non-zero identity. Probes A, A, 0, A count 1,
// 2, 0, 1, so a dropout or a change of adapter starts the count again. A steady adapter passes on
// the fifth probe, after four sleeps, or about 2 seconds plus probing time.
bool GpuWatchdog::WaitForHardwareAdapter(int limitMs, WatchdogEnv& env) {
  const int64_t start = env.nowMs();
  int stable = 0;
  uint64_t previous = 0;
  for (;;) {
    std::string desc;
    const uint64_t id = ProbeDefaultAdapter(&desc, env);
    if (id == 0) {
      stable = 0;
    } else if (id != previous) {
      stable = 1;
    } else if (++stable >= 5) {
      Log().Line("[gpu] adapter mac dinh phan cung on dinh: " + desc + " (sau " + std::to_string(env.nowMs() - start) +
                 " ms)");
      return true;
    }
    previous = id;
    // Checked after the probe, so even a limit of 0 probes once, and the wait can overrun the
    // limit by one sleep and one probe.
    if (env.nowMs() - start >= limitMs) {
      Log().Line("[gpu] het " + std::to_string(limitMs) + " ms van chua co adapter phan cung on dinh (" + desc +
                 ") -> van khoi dong lai");
      return false;
    }
    env.sleepMs(500);
  }
}

// Gives the text for the log. The process is started from the separate argument list in
// RestartAfterGpuLoss, so a new flag must be added in both places.
std::string RestartCommandLine(const std::string& programPath, bool side, bool windowVisible) {
  std::string cmd = "\"" + programPath + "\" --gpu-restart";
  if (side) cmd += " --side";
  if (!windowVisible) cmd += " --minimized";
  return cmd;
}

void RestartAfterGpuLoss(uint32_t reason) {
  if (reason != 0) {
    Log().Line("[gpu] device adapter mac dinh mat (0x" + Hex(reason) + ") -> cua so " + kEngineName +
               " khong tu ve lai duoc -> khoi dong lai app");
  } else {
    Log().Line("[gpu] app dang ve bang WARP (mo luc GPU chua ve) -> khoi dong lai de dung GPU that");
  }
  WatchdogEnv env = WatchdogEnv::Default();
  // The result is ignored on purpose: after 30 seconds without a stable adapter the restart goes
  // ahead anyway.
  GpuWatchdog::WaitForHardwareAdapter(30000, env);
  const bool side = Runtime().side.load();
  const auto program = platform::ProgramPath();
  std::error_code ec;
  // A missing path, or one of 260 characters or more, fails both conditions and leads straight to
  // the shutdown.
  if (program && program->string().size() < 260 && !std::filesystem::is_regular_file(*program, ec)) {
    // Replaced files are fine (the path names the new one); a deleted one cannot start.
    Log().Line("[gpu] file chuong trinh khong con (" + program->string() + ") -> khong the khoi dong lai, chi thoat");
  } else if (program && program->string().size() < 260) {
    const std::string cmd = RestartCommandLine(program->string(), side, Runtime().windowVisible.load());
    std::vector<std::string> args{"--gpu-restart"};
    if (side) args.push_back("--side");
    if (!Runtime().windowVisible.load()) args.push_back("--minimized");
    int error = 0;
    if (platform::StartProcess(*program, args, &error)) {
      Log().Line("[gpu] da mo ban moi: " + cmd);
    } else {
      Log().Line("[gpu] CreateProcess that bai " + std::to_string(error) + " -> chi thoat");
    }
  }
  platform::ComEnter(platform::Apartment::Mta);
  // Every branch above ends here, also when no new process was started.
  ShutdownHost(side);
}

void RememberWindowVisibility() {
  auto& rt = Runtime();
  // Without a window the last stored value stays, so a restart still knows how the window was
  // left.
  if (!rt.windowExists.load()) return;
  rt.windowVisible = rt.windowShown.load() && !rt.windowMinimized.load();
}

namespace {
std::mutex g_powerMu;
// Guarded by g_powerMu. Zero means not held; otherwise it is the open handle that Release must
// close.
platform::WlanHandle g_wlan = 0;
// A system without a WLAN service is told once per run, not at every cast.
bool g_wlanAbsenceSaid = false;
}  // namespace

void PowerLock::DisableThrottling() {
  int error = 0;
  // The first mask names the two policies to control, and the state mask of 0 switches both off
  // instead of leaving the choice to the system.
  if (platform::SetProcessPowerThrottling(platform::kPowerThrottlingVersion,
                                          platform::kThrottleExecutionSpeed | platform::kThrottleIgnoreTimerResolution,
                                          0, &error)) {
    Log().Line("[powerlock] power-throttling OFF + giu timer resolution khi cua so bi che");
  } else {
    Log().Line("[powerlock] SetProcessInformation(PowerThrottling) fail err=" + std::to_string(error));
  }
}

namespace {
// Caller holds g_powerMu. The repeats at later casts are trace lines.
void SayNoWlanLocked() {
  constexpr const char* kNoWlan = "[powerlock] WlanOpenHandle fail (may khong co Wi-Fi?)";
  if (g_wlanAbsenceSaid) {
    Log().Trace(kNoWlan);
    return;
  }
  g_wlanAbsenceSaid = true;
  Log().Line(kNoWlan);
}
}  // namespace

// Opens a handle only to learn whether the service answers, and closes it again, so Held stays
// false. Skipped when a handle is already held or the absence has been logged.
void PowerLock::CheckWlan() {
  std::lock_guard lock(g_powerMu);
  if (g_wlan != 0 || g_wlanAbsenceSaid) return;
  platform::WlanHandle h = 0;
  if (platform::WlanOpen(platform::kWlanClientVersion, &h) != 0 || h == 0) {
    SayNoWlanLocked();
    return;
  }
  platform::WlanClose(h);
}

// Calls are not counted: repeated ones keep the first handle, and a single Release drops it.
// Throttling is switched off before the WLAN checks, so that part also takes effect on a machine
// without Wi-Fi, and Release does not turn it back on.
void PowerLock::Acquire() {
  DisableThrottling();
  std::lock_guard lock(g_powerMu);
  if (g_wlan != 0) return;
  platform::WlanHandle h = 0;
  if (platform::WlanOpen(platform::kWlanClientVersion, &h) != 0 || h == 0) {
    SayNoWlanLocked();
    return;
  }
  // Stored before the interfaces are listed, so Held is true and Release closes the handle even
  // when the listing fails.
  g_wlan = h;
  std::vector<platform::WlanInterface> interfaces;
  if (platform::WlanEnumInterfaces(h, &interfaces) != 0) return;
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const auto& intf = interfaces[i];
    // In the Windows WLAN API these settings last as long as the handle that made them, so it
    // stays open. A failure on one interface is logged and the next is still tried.
    const int media = platform::WlanSetInterface(h, intf.guid, platform::kWlanOpcodeMediaStreamingMode, true);
    const int scan = platform::WlanSetInterface(h, intf.guid, platform::kWlanOpcodeBackgroundScanEnabled, false);
    Log().Line("[powerlock] intf " + std::to_string(i) + " state=" + std::to_string(intf.state) + " media-streaming " +
               (media == 0 ? "ON" : "FAIL") + " err=" + std::to_string(media) + " | tat quet nen " +
               (scan == 0 ? "OK" : "FAIL") + " err=" + std::to_string(scan));
  }
}

void PowerLock::Release() {
  std::lock_guard lock(g_powerMu);
  if (g_wlan == 0) return;
  platform::WlanClose(g_wlan);
  g_wlan = 0;
  Log().Line("[powerlock] released");
}

bool PowerLock::Held() {
  std::lock_guard lock(g_powerMu);
  return g_wlan != 0;
}

}  // namespace host
