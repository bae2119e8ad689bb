#pragma once
// The driver host: loads a driver library, runs its entry, adds its devices,
// drives their power and PnP callbacks, runs their timers, dispatches control
// requests that arrive on their published interfaces (platform/devices/device_io.h),
// and plays the system's part of the display class extension. Runs inside the
// `qel-driverhost` program and in-process for tests.
//
// Lifetimes: the host owns the drivers it loaded and their devices; Unload()
// (or destruction) removes every device (D0Exit, clean-up callbacks,
// interfaces withdrawn), calls the driver's unload callback and closes the library.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/wdf/iddcx.h"
#include "platform/wdf/wdf.h"

namespace platform::wdf {

// How the host behaves as the operating system; tests change it before loading a driver.
struct HostOptions {
  IDDCX_EXTENSION_INFO extension{IDDCX_VERSION_1_10, 60, 184, 32};
  NTSTATUS adapterInitStatus = STATUS_SUCCESS;  // what EvtIddCxAdapterInitFinished reports
  NTSTATUS updateModesStatus = STATUS_SUCCESS;  // what IddCxMonitorUpdateModes(2) answers
  NTSTATUS monitorArrivalStatus = STATUS_SUCCESS;
  NTSTATUS setupCursorStatus = STATUS_SUCCESS;
  // Clock of GetTickCount64 and of the timers; empty: real steady time.
  std::function<uint64_t()> tickMs;
  // Run the compositor for the displays of virtual monitors (off for tests
  // that present frames themselves through PresentFrame).
  bool compositor = true;
  // Failures the system reports to a driver's I/O target, registry and
  // virtual HID calls (tests of start diagnostics).
  NTSTATUS ioTargetCreateStatus = STATUS_SUCCESS;
  NTSTATUS ioTargetOpenStatus = STATUS_SUCCESS;
  bool ioTargetWithoutFileHandle = false;
  NTSTATUS registryOpenStatus = STATUS_SUCCESS;
  NTSTATUS vhfCreateStatus = STATUS_SUCCESS;
  NTSTATUS vhfStartStatus = STATUS_SUCCESS;
  NTSTATUS vhfSubmitStatus = STATUS_SUCCESS;  // what VhfReadReportSubmit answers a valid report
};

// Registry key (below the local machine hive) that stands for a device's
// hardware key, where WdfDeviceOpenRegistryKey(PLUGPLAY_REGKEY_DEVICE) leads.
std::string DeviceHardwareKeyPath(const std::string& instanceId);

class DriverHost {
 public:
  explicit DriverHost(HostOptions options = {});
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // Loads a library exporting FxDriverEntryUm and runs its entry. False with the reason.
  bool LoadLibrary(const std::string& path, std::string* error);
  // Same with an entry linked into the process (tests).
  bool LoadEntry(PFN_FX_DRIVER_ENTRY_UM entry, const std::string& name, std::string* error);

  // Device add for a device node, then prepare-hardware and D0 entry. The
  // status of the first failing step.
  NTSTATUS AddDevice(const std::string& instanceId);
  // The same for a device of the named driver (the name or path it was loaded
  // under), whose interfaces admit only callers the security descriptor grants
  // read and write ("" admits everyone).
  NTSTATUS AddDevice(const std::string& instanceId, const std::string& driver, const std::string& security);
  // Orderly removal (D0Exit to D3Final, release, clean-up) or surprise removal.
  void RemoveDevice(const std::string& instanceId, bool surprise = false);
  // Power cycle of a device: D0Exit then D0Entry.
  NTSTATUS RestartDevice(const std::string& instanceId);
  std::vector<std::string> Devices() const;
  std::vector<std::string> DevicesOf(const std::string& driver) const;
  std::vector<std::string> Drivers() const;
  // Removes the driver's devices, runs its unload callback and closes its library.
  void UnloadDriver(const std::string& driver);
  void Unload();

  // Where the host's own messages go (none by default).
  void SetLogger(std::function<void(const std::string&)> logger);
  void Log(const std::string& line);

  // On an injected clock (HostOptions::tickMs): after advancing it, runs every
  // timer callback that is due and returns when all are done.
  void RunDueTimers();

  // ---- the system's side, for tests ----
  // The system takes the monitor away without the driver asking.
  bool DepartMonitorFromSystem();
  // Presents one frame on the virtual monitor's swap chain now (also while the compositor runs).
  bool PresentFrame();
  // Frames the driver has finished processing, per the current swap chain.
  uint64_t FramesProcessed() const;
  const HostOptions& Options() const;
  void SetOptions(const HostOptions& options);

  // The host the framework calls of this thread belong to (one per process in practice).
  static DriverHost* Current();

 private:
  bool LoadEntryWith(PFN_FX_DRIVER_ENTRY_UM entry, const std::string& name, void* library, std::string* error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wdf
