#pragma once
// The USB side of the accessory link: device listing with the android flags,
// the connect worker (accessory switch, wait for the accessory, interface 0
// and its bulk pipes), the software re-plug and the loop-back self-test, over
// the process's USB bus. One connection at a time; its state is polled.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/usb.h"

namespace host {

struct UsbDeviceRecord {
  std::string path;
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string hardwareId;
  bool android = false;
};

// A copy of the connection state.
struct UsbHostStatus {
  std::string state = "idle";  // "idle", "connecting", "connected", "error"
  std::string error;
  uint16_t accPid = 0;
  uint8_t bulkIn = 0;
  uint8_t bulkOut = 0;
  bool busy = false;
  bool lastTestOk = false;
  double lastTestMbps = 0;
  int32_t lastTestBytes = 0;
  int32_t lastTestFirstDiff = -1;
};

inline constexpr uint16_t kAccessoryVid = 0x18D1;
inline constexpr uint16_t kAccessoryPid = 0x2D00;
inline constexpr uint16_t kAccessoryAdbPid = 0x2D01;
inline constexpr int kAccessoryPolls = 200;
inline constexpr int kAccessoryPollMs = 100;
inline constexpr uint32_t kIdlePipeTimeoutMs = 2000;
inline constexpr int32_t kSelfTestDefaultBytes = 1048576;
// The largest self-test: its two buffers hold this much each.
inline constexpr int32_t kSelfTestMaxBytes = 64 * 1048576;

class UsbHost {
 public:
  struct Hooks {
    std::function<void(int ms)> sleep;     // the waits of the connect worker and the re-plug
    std::function<double()> nowSeconds;    // steady clock of the self-test
    std::function<void()> stopUsbMux;      // stops a mux that runs on the USB connection
  };
  explicit UsbHost(Hooks hooks = {});
  ~UsbHost();
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  static bool HasAndroidCompatibleId(const std::vector<std::string>& compatibleIds);
  // "VID_xxxx&PID_xxxx" of every device with an Android-like compatible id.
  std::set<std::string> CollectAndroidIds();
  std::vector<UsbDeviceRecord> ListUsbDevices();

  // The busy flag admits one connect or self-test at a time.
  bool TrySetBusy();
  void ClearBusy();
  // Run the worker on its own thread; the caller has set busy.
  void StartConnect(uint16_t vid, uint16_t pid);
  void StartSelfTest(int32_t size);
  // Waits until no worker runs (tests, shutdown).
  void WaitIdle();
  // Shutdown: a connect worker stops waiting for the accessory at once.
  void Stop();

  // Worker bodies; each ends by clearing busy.
  void Connect(uint16_t vid, uint16_t pid);
  void SelfTest(int32_t size);

  std::vector<std::string> FindAccessoryPaths(uint16_t vid, uint16_t pid);
  std::shared_ptr<platform::usb::Device> OpenAccessory(uint16_t vid, uint16_t pid);
  bool CycleDevice(uint16_t vid, uint16_t pid, std::string* reason);

  static void SetIdlePipePolicy(platform::usb::Device& device, uint8_t in, uint8_t out);
  static void SetMuxPipePolicy(platform::usb::Device& device, uint8_t in, uint8_t out);

  // Closes the connection: state "idle", ids 0. A self-test still running
  // keeps its own reference to the handle; its transfers are cancelled.
  void Disconnect();
  UsbHostStatus Status();
  // The open accessory and its pipes while "connected".
  bool Connection(std::shared_ptr<platform::usb::Device>* device, uint8_t* in, uint8_t* out);

 private:
  void SetErrorLocked(const std::string& word);
  void CloseAccessoryLocked();
  void Sleep(int ms);
  double Now();
  void StartWorker(std::function<void()> fn);

  Hooks hooks_;
  std::mutex mu_;
  std::condition_variable idleCv_;
  std::condition_variable stopCv_;
  std::atomic<bool> stopping_{false};
  UsbHostStatus st_;
  std::shared_ptr<platform::usb::Device> device_;
  std::atomic<bool> busy_{false};
  std::mutex workerMu_;
  std::thread worker_;
};

}  // namespace host
