/*
 * Opens the virtual HID device, checks that it is ready and sends buffers to it. Open does nothing
 * more once the device is ready, and Submit relies on an earlier Open because it never opens the
 * device itself. A timeout in any device call leads to Hung, which closes the handle and makes
 * Open fail until the pause is over.
 */
#include "host/input/virtual_hid_device.h"

#include <cstring>
#include <vector>

#include "platform/devices/qel_devices.h"

namespace host {
namespace {

uint32_t U32(const uint8_t* p) {
  // Each byte is widened before its shift, since a high byte shifted by 24 would not fit a signed
  // int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void VirtualHidDevice::Hung(int64_t now) {
  Close();
  paused_ = true;
  pauseUntil_ = now + kHidHungPauseMs;
}

bool VirtualHidDevice::Open() {
  if (handle_ && ready_) return true;
  if (paused_) {
    if (nowMs_() < pauseUntil_) return false;
    paused_ = false;
  }
  // A handle kept from an earlier Open that found the device not ready is reused, and only its
  // state is asked for again.
  if (!handle_) {
    const std::vector<std::string> paths = platform::ListDeviceInterfaces(platform::kHidInterfaceGuid);
    if (paths.empty()) return false;
    int error = 0;
    handle_ = platform::OpenDevice(paths.front(), &error, 0, kHidWaitMs);
    if (!handle_) {
      log_("[hid-inject] mo thiet bi QelHID loi " + std::to_string(error));
      if (error == platform::ERROR_SEM_TIMEOUT) Hung(nowMs_());
      return false;
    }
  }
  uint8_t info[kHidInfoBytes] = {};
  uint32_t got = 0;
  int error = 0;
  const bool ok = platform::DeviceIoControl(*handle_, platform::kIoctlHidGetInfo, nullptr, 0, info, sizeof info, &got,
                                            &error);
  if (!ok && error == platform::ERROR_SEM_TIMEOUT) {
    log_("[hid-inject] QelHID khong tra loi GET_INFO -> dong, tam bo qua");
    Hung(nowMs_());
    return false;
  }
  // The device answered but is not ready: the handle stays open, and there is no pause.
  if (!ok || got < kHidInfoBytes || U32(info + 4) == 0) {
    ready_ = false;
    return false;
  }
  ready_ = true;
  caps_ = U32(info);
  if (!leased_) {
    uint8_t lease[8];
    // Sent as two little-endian words; 3000 ms becomes the bytes B8 0B 00 00.
    const uint32_t words[2] = {kHidLeaseVersion, kHidLeaseMs};
    for (int w = 0; w < 2; ++w)
      for (int i = 0; i < 4; ++i) lease[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
    uint32_t none = 0;
    if (!platform::DeviceIoControl(*handle_, platform::kIoctlHidSetLease, lease, sizeof lease, nullptr, 0, &none,
                                   &error) &&
        error == platform::ERROR_SEM_TIMEOUT) {
      log_("[hid-inject] QelHID khong tra loi SET_LEASE -> dong, tam bo qua");
      Hung(nowMs_());
      return false;
    }
    leased_ = true;
    log_("[hid-inject] QelHID san sang (caps=" + std::to_string(caps_) + " maxContacts=" + std::to_string(U32(info + 8)) +
         ")");
  }
  return true;
}

bool VirtualHidDevice::Submit(const void* buffer, size_t length) {
  if (!handle_) return false;
  uint32_t none = 0;
  int error = 0;
  if (platform::DeviceIoControl(*handle_, platform::kIoctlHidSubmit, buffer, static_cast<uint32_t>(length), nullptr, 0,
                                &none, &error))
    return true;
  log_("[hid-inject] SUBMIT loi " + std::to_string(error) + " -> dong, lan sau mo lai");
  // Only a timeout starts the pause; after another error the next Open may try at once.
  if (error == platform::ERROR_SEM_TIMEOUT) {
    Hung(nowMs_());
  } else {
    Close();
  }
  return false;
}

void VirtualHidDevice::Close() {
  handle_.reset();
  ready_ = false;
  // The lease belongs to the handle, so the next opening has to request it again.
  leased_ = false;
}

}  // namespace host
