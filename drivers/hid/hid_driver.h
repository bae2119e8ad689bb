#pragma once
// The virtual HID driver: entry, device set-up, the virtual HID device, the
// lease timer and the control-request handlers.
#include <cstdint>

#include "drivers/hid/hid_reports.h"
#include "platform/trace/trace.h"
#include "platform/wdf/vhf.h"
#include "platform/wdf/wdf.h"

namespace qelhid {

// The device's context, zero-filled when the device is created. The lock
// guards every field from `started` on and every report submission.
struct QEL_HID_CONTEXT {
  WDFDEVICE device;
  WDFIOTARGET target;  // whose file handle the virtual HID device needs; null when closed
  VHFHANDLE vhf;       // null when none
  bool started;        // the virtual HID device is started
  WDFSPINLOCK lock;
  WDFTIMER leaseTimer;
  InputState input;     // held flags and the last touch report
  uint64_t lastSubmit;  // tick of the last SUBMIT or SET_LEASE
  uint32_t leaseMs;     // 0: no lease
  bool held;            // something was held after the last SUBMIT
  uint64_t submitCount;
  uint64_t reportCount;
  uint32_t leaseExpiredCount;
  bool testMode;  // QEL_HID_TEST_MODE=1 at device add: a lease of 0 is accepted
};

inline constexpr const char* kTraceProviderName = "QEL.VirtualHidUm";
inline constexpr const char* kTraceProviderGuid = "{7A1D5E93-2C4B-4F86-9A3D-5B8E1C6F2D07}";
platform::trace::Provider& Trace();

// Start steps written to the device's hardware key as LastStartStep.
enum StartStep : uint32_t {
  kStepAdded = 0,
  kStepVhfCreateFailed = 1,
  kStepVhfStartFailed = 2,
  kStepStarted = 3,
  kStepTargetCreateFailed = 10,
  kStepTargetOpenFailed = 11,
  kStepTargetHandleNull = 12,
};

NTSTATUS HidDriverEntry(PDRIVER_OBJECT driverObject, const char* registryPath);

}  // namespace qelhid
