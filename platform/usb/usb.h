#pragma once
// A small USB layer in the shape the WinUSB and SetupAPI calls have: a list of
// device nodes with their hardware and compatible ids, interfaces opened by
// path, interface settings and pipes, control transfers, overlapped bulk
// transfers (an operation with an event, a cancel and a result), pipe
// policies and a disable/enable re-plug. Two buses implement it: libusb-1.0
// (the default) and a simulated bus for tests (sim_bus.h).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win_error.h"

namespace platform::usb {

// Win32 errors this layer reports beside those of win_error.h.
inline constexpr int ERROR_SHARING_VIOLATION = 32;
inline constexpr int ERROR_SEM_TIMEOUT = 121;
inline constexpr int ERROR_IO_PENDING = 997;
inline constexpr int ERROR_NO_MORE_ITEMS = 259;
inline constexpr int ERROR_NO_SUCH_DEVINST = static_cast<int>(0xE000020Bu);

// The device interface class WinUSB publishes its interfaces under.
inline constexpr const char* kWinUsbInterfaceGuid = "{DEE824EF-729B-4A0E-9C14-B7117D33A817}";

// One present device node: a whole device, or one function ("&MI_nn") of a
// composite device.
struct DeviceNode {
  std::string path;                      // device-interface path, for Open; empty when not openable
  std::vector<std::string> hardwareIds;  // first: "USB\VID_xxxx&PID_xxxx&REV_xxxx" or "...&MI_nn"
  std::vector<std::string> compatibleIds;
  std::string interfaceGuids;  // "DeviceInterfaceGUIDs" of the node; empty when no WinUSB binding
  uint16_t vid = 0;
  uint16_t pid = 0;
};

struct InterfaceSettings {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  uint8_t endpoints = 0;
};

enum class PipeType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct PipeInfo {
  PipeType type = PipeType::Bulk;
  uint8_t address = 0;  // bit 7 set: IN
  uint16_t maxPacket = 0;
};

struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// Pipe policy: transfer time-out (0: none) and short-packet termination of an OUT pipe.
struct PipePolicy {
  uint32_t timeoutMs = 0;
  bool shortPacketTerminate = false;
};

// The policies set on one device's pipes. The control pipe's default time-out is 5 s, as WinUSB's.
class PipePolicies {
 public:
  void Set(uint8_t pipe, const PipePolicy& policy) {
    std::lock_guard<std::mutex> lock(mu_);
    policies_[pipe] = policy;
  }
  PipePolicy Get(uint8_t pipe) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = policies_.find(pipe);
    if (it != policies_.end()) return it->second;
    return pipe == 0 ? PipePolicy{5000, false} : PipePolicy{};
  }

 private:
  mutable std::mutex mu_;
  std::map<uint8_t, PipePolicy> policies_;
};

// One overlapped operation. Its event is signalled when it completes; the
// result then holds the bytes moved and the error (0 on success,
// ERROR_OPERATION_ABORTED after a cancel).
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Waits up to ms (negative: no limit) for the event; true when signalled.
  bool Wait(int ms);
  bool Done() const;
  // Asks the bus to end the operation; its completion still signals the event.
  virtual void Cancel() = 0;
  // With wait, waits for completion first; otherwise a pending operation
  // gives false with ERROR_IO_INCOMPLETE.
  bool Result(uint32_t* bytes, int* error, bool wait);
  // For the buses: completes the operation once; later calls do nothing.
  void Complete(int error, uint32_t bytes);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int error_ = 0;
  uint32_t bytes_ = 0;
};

inline constexpr int ERROR_IO_INCOMPLETE = 996;

// An opened interface: the file handle and the WinUSB handle in one. Queries
// refer to the first interface of the opened function.
class Device {
 public:
  virtual ~Device() = default;
  virtual bool QueryInterfaceSettings(uint8_t alternateIndex, InterfaceSettings* out, int* error) = 0;
  virtual bool QueryPipe(uint8_t alternateIndex, uint8_t pipeIndex, PipeInfo* out, int* error) = 0;
  virtual bool SetPipePolicy(uint8_t pipe, const PipePolicy& policy, int* error) = 0;
  // pipe 0 is the default control pipe: its time-out applies to ControlTransfer.
  virtual PipePolicy GetPipePolicy(uint8_t pipe) = 0;
  // Blocking; data holds setup.length bytes in either direction.
  virtual bool ControlTransfer(const SetupPacket& setup, uint8_t* data, uint32_t* transferred, int* error) = 0;
  // Overlapped bulk transfer on a pipe. buf stays valid until the operation
  // completes. nullptr with *error when the call fails outright.
  virtual std::shared_ptr<Transfer> SubmitBulk(uint8_t pipe, uint8_t* buf, uint32_t len, int* error) = 0;
  // Cancels every pending operation of this handle.
  virtual void CancelAll() = 0;

  // Blocking pipe I/O. Bulk transfers, overlapped or not, end with
  // ERROR_SEM_TIMEOUT (and the bytes moved so far) when the pipe's time-out passes.
  bool ReadPipe(uint8_t pipe, uint8_t* buf, uint32_t len, uint32_t* transferred, int* error);
  bool WritePipe(uint8_t pipe, const uint8_t* buf, uint32_t len, uint32_t* transferred, int* error);

 private:
  bool BlockingBulk(uint8_t pipe, uint8_t* buf, uint32_t len, uint32_t* transferred, int* error);
};

class Bus {
 public:
  virtual ~Bus() = default;
  // Present device nodes in enumeration order; false when the bus cannot be listed.
  virtual bool List(std::vector<DeviceNode>* out) = 0;
  // Opens an interface path for reading and writing, shared, overlapped.
  virtual std::unique_ptr<Device> Open(const std::string& path, int* error) = 0;
  // Disables or enables a device node by the first hardware id it is listed with.
  virtual bool SetEnabled(const std::string& hardwareId, bool enabled, int* error) = 0;
};

// The bus this process uses: libusb-1.0 unless a test installed another, or
// none when QEL_USB_BUS=none (a process started by tests, which never lists
// the machine's real USB devices).
std::shared_ptr<Bus> ActiveBus();
// Tests: installs a bus for the whole process (nullptr returns to libusb).
void SetActiveBus(std::shared_ptr<Bus> bus);

// The libusb-1.0 bus; nullptr when libusb cannot be initialised.
std::shared_ptr<Bus> MakeLibusbBus();

// "USB\VID_18D1&PID_2D01&REV_0100", "USB\VID_18D1&PID_2D01&MI_00".
std::string HardwareId(uint16_t vid, uint16_t pid, uint16_t rev);
std::string FunctionHardwareId(uint16_t vid, uint16_t pid, uint8_t interfaceNumber);
// "USB\Class_FF&SubClass_42&Prot_01".
std::string ClassCompatibleId(uint8_t cls, uint8_t subclass, uint8_t protocol);
// "\\?\usb#vid_18d1&pid_2d01&mi_00#<location>#{dee824ef-...}"; interfaceNumber < 0: the whole device.
std::string InterfacePath(uint16_t vid, uint16_t pid, int interfaceNumber, const std::string& location);
// Parses a path of InterfacePath back; false when it is not one.
bool ParseInterfacePath(const std::string& path, uint16_t* vid, uint16_t* pid, int* interfaceNumber,
                        std::string* location);

}  // namespace platform::usb
