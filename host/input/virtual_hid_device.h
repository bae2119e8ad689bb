#pragma once
// The control handle of the virtual HID device: opened by interface class, asked for its
// state (GET_INFO), leased once per opening (SET_LEASE) and fed one-record batches (SUBMIT).
// Any failed submit closes it; the next Open starts over. It runs on the window's thread, so
// no wait on the driver host lasts longer than kHidWaitMs; a host that let one pass is not
// tried again for kHidHungPauseMs (the input goes the system's way meanwhile).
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
inline constexpr uint32_t kHidWaitMs = 250;
inline constexpr int64_t kHidHungPauseMs = 2000;

class VirtualHidDevice {
 public:
  using LogFn = std::function<void(const std::string&)>;
  using ClockFn = std::function<int64_t()>;  // monotonic milliseconds
  VirtualHidDevice(LogFn log, ClockFn nowMs) : log_(std::move(log)), nowMs_(std::move(nowMs)) {}

  // True when the device is open and ready (and leased).
  bool Open();
  bool Submit(const void* buffer, size_t length);
  void Close();

  bool IsOpen() const { return handle_ != nullptr; }
  bool IsReady() const { return handle_ != nullptr && ready_; }
  uint32_t caps() const { return caps_; }

 private:
  // A wait on the host ran out: the handle is closed and the host left alone for a while.
  void Hung(int64_t now);

  LogFn log_;
  ClockFn nowMs_;
  // Until when the host is left alone after it did not answer.
  int64_t pauseUntil_ = 0;
  bool paused_ = false;
  std::unique_ptr<platform::DeviceHandle> handle_;
  bool ready_ = false;
  bool leased_ = false;
  uint32_t caps_ = 0;
};

}  // namespace host
