#pragma once
// The virtual audio driver: entry, device set-up with its control device \\.\QELAudioCtl,
// file objects (one reader per open handle) and the control-request handlers.
#include <cstdint>

#include "drivers/audio/audio_device.h"
#include "platform/wdf/wdf.h"

namespace qelaudio {

// The device's context, zero-filled when the device is created.
struct QEL_AUDIO_CONTEXT {
  VirtualAudioDevice* audio;  // made at device add, deleted with the device
};

// A file object's context.
struct QEL_AUDIO_FILE {
  Reader* reader;  // from create to cleanup
};

inline constexpr const char* kControlDeviceLink = "\\DosDevices\\QELAudioCtl";
// DWORD in the device's hardware key, read at every open (HandleMode): 0 or absent, 1 a driver
// without READ_SPEAKER, 2 opens refused.
inline constexpr const char* kTestModeValue = "TestMode";

NTSTATUS AudioDriverEntry(PDRIVER_OBJECT driverObject, const char* registryPath);

}  // namespace qelaudio
