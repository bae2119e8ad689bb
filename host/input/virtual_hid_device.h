#pragma once
// The control handle of the virtual HID device: opened by interface class, asked for its
// state (GET_INFO), leased once per opening (SET_LEASE) and fed one-record batches (SUBMIT).
// Any failed submit closes it; the next Open starts over.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/devices/device_io.h"

namespace host {

inline constexpr uint32_t kHidLeaseVersion = 1;
inline constexpr uint32_t kHidLeaseMs = 3000;
inline constexpr uint32_t kHidInfoBytes = 40;

class VirtualHidDevice {
 public:
  using LogFn = std::function<void(const std::string&)>;
  explicit VirtualHidDevice(LogFn log) : log_(std::move(log)) {}

  // True when the device is open and ready (and leased).
  bool Open();
  bool Submit(const void* buffer, size_t length);
  void Close();

  bool IsOpen() const { return handle_ != nullptr; }
  bool IsReady() const { return handle_ != nullptr && ready_; }
  uint32_t caps() const { return caps_; }

 private:
  LogFn log_;
  std::unique_ptr<platform::DeviceHandle> handle_;
  bool ready_ = false;
  bool leased_ = false;
  uint32_t caps_ = 0;
};

}  // namespace host
