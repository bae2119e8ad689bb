#pragma once
// Device interfaces and control devices. A device is a Unix-domain socket:
//   interfaces: SystemRoot()/devif/<{GUID} upper-case>/<n>.sock
//   named control devices ("\\.\Name"): SystemRoot()/devices/<Name>.sock
// One connection per open handle. After an open message the client sends
// requests {u32 code, u32 inLen, u32 outCap, in bytes} and the device answers
// {u32 ntstatus, u32 outLen, out bytes}, one at a time; all little-endian.
// A handle opened for overlapped I/O says so in its open message and then sends
// {u32 kind, u32 tag, u32 code, u32 inLen, u32 outCap, in bytes} (kind 1 a
// request, kind 2 the cancel of the request with that tag, its other fields 0);
// the device answers {u32 tag, u32 ntstatus, u32 outLen, out bytes} in the
// order the requests complete; a request it keeps is first answered with
// STATUS_PENDING and no bytes, so the caller learns whether the request
// completed at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/win_error.h"

namespace platform {

class Event;

// Results of overlapped I/O.
inline constexpr int ERROR_IO_INCOMPLETE = 996;
inline constexpr int ERROR_IO_PENDING = 997;

// OpenDevice flag: the handle's requests may complete after the call returns.
inline constexpr uint32_t kFileFlagOverlapped = 0x40000000u;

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

// The caller's record of one overlapped request. It, its event and the output
// buffer stay with the request until it has completed (GetOverlappedResult
// says so); the handle going completes it first.
struct Overlapped {
  Event* event = nullptr;  // manual-reset: reset when the request is issued, set when it completes
  // Filled by the handle (read them through GetOverlappedResult): the
  // completion status, STATUS_PENDING while outstanding, and the bytes returned.
  NtStatus internal = 0;
  uint32_t internalHigh = 0;
};

class DeviceHandle {
 public:
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  const std::string& Path() const { return path_; }
  bool IsOverlapped() const { return channel_ != nullptr; }

  // An overlapped handle's requests in flight; its reader thread completes them.
  struct Channel;

 private:
  friend std::unique_ptr<DeviceHandle> OpenDevice(const std::string&, int*, uint32_t, uint32_t);
  friend bool DeviceIoControl(DeviceHandle&, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*, int*);
  friend bool DeviceIoControl(DeviceHandle&, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*, int*,
                              Overlapped*);
  friend bool GetOverlappedResult(DeviceHandle&, Overlapped&, uint32_t*, bool, int*);
  friend bool CancelIoEx(DeviceHandle&, Overlapped*, int*);
  DeviceHandle(int fd, std::string path, uint32_t timeoutMs);
  int fd_;
  std::string path_;
  uint32_t timeoutMs_ = 0;  // bound of each wait on the device; 0: none
  std::mutex mutex_;  // one request at a time, as on a synchronous handle
  bool broken_ = false;
  std::unique_ptr<Channel> channel_;  // only for overlapped handles
};

// Paths of the interfaces of a class that are present, in publication order.
std::vector<std::string> ListDeviceInterfaces(const std::string& guid);

// pathOrName: a path from ListDeviceInterfaces, or "\\.\Name". nullptr with
// ERROR_FILE_NOT_FOUND when absent, ERROR_ACCESS_DENIED when the device
// refuses the caller (or the error of the driver's refusal). flags:
// kFileFlagOverlapped for a handle whose requests may stay pending.
// timeoutMs (0: none) bounds every wait on the device through this handle: the
// open itself, and each synchronous request (also the synchronous form on an
// overlapped handle, and an overlapped request's wait for the device to take
// it). A device that does not answer in time (its host hung) fails the call
// with ERROR_SEM_TIMEOUT and leaves the handle broken: its later requests fail
// with ERROR_DEVICE_NOT_CONNECTED. A wait for a request the device kept
// (GetOverlappedResult with wait) stays unbounded.
std::unique_ptr<DeviceHandle> OpenDevice(const std::string& pathOrName, int* win32Error, uint32_t flags = 0,
                                         uint32_t timeoutMs = 0);

// Sends one request and waits for its completion. True when the driver
// completed with a success status; otherwise *win32Error is the mapped error.
// Output is copied for success and warning statuses (never more than outCap);
// bytesReturned is 0 for errors. On an overlapped handle too (issued and waited for).
bool DeviceIoControl(DeviceHandle& handle, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap,
                     uint32_t* bytesReturned, int* win32Error);

// With a record on an overlapped handle: issues the request. When the driver
// completes it at once the call answers as the synchronous one does (the record
// is filled and its event set too); when the driver keeps it, false with
// ERROR_IO_PENDING: it completes later into *overlapped and out, and its event
// is set then. Errors found before the request went out leave the record alone. A peer that
// goes (the device removed, its host killed) completes every pending request
// with ERROR_DEVICE_NOT_CONNECTED. On a synchronous handle (or with no record)
// the call completes before it returns, also filling the record and setting its event.
bool DeviceIoControl(DeviceHandle& handle, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap,
                     uint32_t* bytesReturned, int* win32Error, Overlapped* overlapped);

// The result of a request issued with this record: as DeviceIoControl's. While
// it is still pending: without wait false with ERROR_IO_INCOMPLETE, with wait
// after its completion.
bool GetOverlappedResult(DeviceHandle& handle, Overlapped& overlapped, uint32_t* bytesReturned, bool wait,
                         int* win32Error);

// Asks the driver to cancel the handle's pending request of this record (every
// pending request when null). True when there was one; a request the driver
// cancels completes with ERROR_OPERATION_ABORTED. False with ERROR_NOT_FOUND
// when none is pending.
bool CancelIoEx(DeviceHandle& handle, Overlapped* overlapped, int* win32Error);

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

struct IoReply {
  NtStatus status = STATUS_SUCCESS;
  std::vector<uint8_t> output;  // more than outCap completes with STATUS_BUFFER_TOO_SMALL
};

// Completes a request that its handler answered with STATUS_PENDING. Copies
// refer to the same request.
class IoCompletion {
 public:
  IoCompletion() = default;
  // Sends the answer, from any thread. False when the request was answered
  // already (it then stays as it is); an answer for a handle that has gone is dropped.
  bool Complete(IoReply reply) const;
  // Runs once when the request is cancelled: CancelIoEx, its handle closing or
  // the device going. On this thread at once when that happened already,
  // otherwise on the endpoint's thread. Replaces an earlier callback; nothing
  // after the request was answered.
  void OnCancel(std::function<void()> callback) const;
  bool Cancelled() const;
  bool Answered() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend class ControlStream;
  struct State;
  std::shared_ptr<State> s_;
};

struct IoRequest {
  uint64_t handle = 0;  // which open handle sent it
  CallerIdentity caller;  // who opened that handle
  uint32_t code = 0;
  std::vector<uint8_t> input;
  uint32_t outCap = 0;
  // For a handler that keeps the request: it answers STATUS_PENDING and
  // completes it later through this.
  IoCompletion completion;
};

// A published device. Handler, open/close and create callbacks and access
// check run on the endpoint's own thread, one request at a time; a request the
// handler keeps pending (IoRequest::completion) lets the endpoint go on
// serving every handle, the sender's too when it is overlapped (a synchronous
// handle's next request waits for the answer). Closing a handle cancels its
// pending requests before the close callback runs. Removing or destroying the
// endpoint closes every handle (their requests then fail with
// ERROR_DEVICE_NOT_CONNECTED) and makes the device absent.
class DeviceEndpoint {
 public:
  using Handler = std::function<IoReply(const IoRequest&)>;
  using OpenCloseCallback = std::function<void(uint64_t handle, bool opened)>;
  using AccessCheck = std::function<bool(const CallerIdentity&)>;
  // After the access check admitted an open: an error status refuses it with that status.
  using CreateCallback = std::function<NtStatus(uint64_t handle, const CallerIdentity&)>;

  explicit DeviceEndpoint(Handler handler, OpenCloseCallback onOpenClose = {}, AccessCheck accessCheck = {});
  ~DeviceEndpoint();
  DeviceEndpoint(const DeviceEndpoint&) = delete;
  DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

  // Before publishing.
  void SetCreateCallback(CreateCallback onCreate) { onCreate_ = std::move(onCreate); }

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

  struct Completions;

  Handler handler_;
  OpenCloseCallback onOpenClose_;
  AccessCheck accessCheck_;
  CreateCallback onCreate_;
  std::shared_ptr<Completions> completions_;
  std::string path_;
  uint64_t inode_ = 0;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace platform
