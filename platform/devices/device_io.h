#pragma once
// Device interfaces and control devices. A device is a Unix-domain socket:
//   interfaces: SystemRoot()/devif/<{GUID} upper-case>/<n>.sock
//   named control devices ("\\.\Name"): SystemRoot()/devices/<Name>.sock
// One connection per open handle. After an open message the client sends
// requests {u32 code, u32 inLen, u32 outCap, in bytes} and the device answers
// {u32 ntstatus, u32 outLen, out bytes}; all little-endian.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/win_error.h"

namespace platform {

// Largest input or output buffer of one request.
inline constexpr uint32_t kMaxIoBytes = 16u << 20;

// Interfaces of one class take the slots 0.sock .. 4095.sock.
inline constexpr int kInterfaceSlots = 4096;
// The longest socket path below the system root: "/devif/{GUID}/4095.sock"
// (named devices, "/devices/<name>.sock", use shorter ones).
inline constexpr size_t kLongestSocketBelowRoot = 7 + 38 + 1 + 4 + 5;
// Empty when every device socket below the system root fits a socket address
// (107 bytes); otherwise the message that says the root's path is too long.
std::string SystemRootTooLong();
// For a program's start: prints "<program>: <message>" on standard error and
// returns true when the root's path is too long (the program then ends with 1).
bool ReportSystemRootTooLong(const char* program);

// "{xxxxxxxx-xxxx-...}" or without braces, any case -> "{XXXXXXXX-...}"; empty when malformed.
std::string NormalizeInterfaceGuid(const std::string& guid);

// ---- client ----

class DeviceHandle {
 public:
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  const std::string& Path() const { return path_; }

 private:
  friend std::unique_ptr<DeviceHandle> OpenDevice(const std::string&, int*);
  friend bool DeviceIoControl(DeviceHandle&, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*, int*);
  DeviceHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::mutex mutex_;  // one request at a time, as on a synchronous handle
  bool broken_ = false;
};

// Paths of the interfaces of a class that are present, in publication order.
std::vector<std::string> ListDeviceInterfaces(const std::string& guid);

// pathOrName: a path from ListDeviceInterfaces, or "\\.\Name". nullptr with
// ERROR_FILE_NOT_FOUND when absent, ERROR_ACCESS_DENIED when the device
// refuses the caller.
std::unique_ptr<DeviceHandle> OpenDevice(const std::string& pathOrName, int* win32Error);

// Sends one request and waits for its completion. True when the driver
// completed with a success status; otherwise *win32Error is the mapped error.
// Output is copied for success and warning statuses (never more than outCap);
// bytesReturned is 0 for errors.
bool DeviceIoControl(DeviceHandle& handle, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap,
                     uint32_t* bytesReturned, int* win32Error);

// ---- device side ----

// Who opens the device: the peer process as the socket reports it, whether it
// runs elevated (the client claims it from QEL_ELEVATED=1 or root), and the
// SIDs of its simulated identity (platform/security/identity.h), user SID first.
struct CallerIdentity {
  uint32_t pid = 0;
  uint32_t uid = 0;
  bool elevated = false;
  std::vector<std::string> sids;
};

struct IoRequest {
  uint64_t handle = 0;  // which open handle sent it
  CallerIdentity caller;  // who opened that handle
  uint32_t code = 0;
  std::vector<uint8_t> input;
  uint32_t outCap = 0;
};

struct IoReply {
  NtStatus status = STATUS_SUCCESS;
  std::vector<uint8_t> output;  // more than outCap completes with STATUS_BUFFER_TOO_SMALL
};

// A published device. Handler, open/close callback and access check run on
// the endpoint's own thread, one request at a time. Removing or destroying the
// endpoint closes every handle (their requests then fail with
// ERROR_DEVICE_NOT_CONNECTED) and makes the device absent.
class DeviceEndpoint {
 public:
  using Handler = std::function<IoReply(const IoRequest&)>;
  using OpenCloseCallback = std::function<void(uint64_t handle, bool opened)>;
  using AccessCheck = std::function<bool(const CallerIdentity&)>;

  explicit DeviceEndpoint(Handler handler, OpenCloseCallback onOpenClose = {}, AccessCheck accessCheck = {});
  ~DeviceEndpoint();
  DeviceEndpoint(const DeviceEndpoint&) = delete;
  DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

  // Publishes the next free interface of the class. False (with a reason) on
  // a malformed GUID, a socket failure, or when already published.
  bool PublishInterface(const std::string& guid, std::string* error = nullptr);
  // Publishes "\\.\name" (the prefix is optional). Fails while a live device has the name.
  bool PublishNamed(const std::string& name, std::string* error = nullptr);
  // The socket path; empty while not published.
  const std::string& Path() const { return path_; }
  // Not from inside a callback of this endpoint.
  void Remove();

 private:
  bool Publish(const std::string& dir, const std::string& fixedName, std::string* error);
  void Run();

  Handler handler_;
  OpenCloseCallback onOpenClose_;
  AccessCheck accessCheck_;
  std::string path_;
  uint64_t inode_ = 0;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace platform
