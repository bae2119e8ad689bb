#pragma once
// The QEL drivers' control interfaces and devices, and their control codes.
#include <cstdint>

namespace platform {

// Virtual display driver's control interface (payloads in platform/devices/vdd_interface.h).
inline constexpr const char* kVirtualDisplayInterfaceGuid = "{A422AA4F-6F1E-49C2-A415-F64C47AC6E87}";
inline constexpr uint32_t kIoctlDisplayUnplug = 0x22A008;

// Virtual HID driver's control interface.
inline constexpr const char* kHidInterfaceGuid = "{7B9E4C21-3D8A-4F16-9A2C-5E148B6D0F33}";
inline constexpr uint32_t kIoctlHidGetInfo = 0xB6004;
inline constexpr uint32_t kIoctlHidSetLease = 0xBA008;
inline constexpr uint32_t kIoctlHidSubmit = 0xBA000;

// Virtual audio driver's control device.
inline constexpr const char* kAudioControlDeviceName = "QELAudioCtl";
inline constexpr const char* kAudioControlDevicePath = "\\\\.\\QELAudioCtl";
inline constexpr uint32_t kIoctlAudioSetEndpointVisible = 0x22A000;
inline constexpr uint32_t kIoctlAudioInjectMic = 0x22A004;
inline constexpr uint32_t kIoctlAudioReadSpeaker = 0x226008;

}  // namespace platform
