/*
 * Carries device I/O between processes over Unix stream sockets placed below the system root. On
 * the client side OpenDevice connects, sends the hello and returns a handle; DeviceIoControl then
 * either exchanges one request and answer under the handle's mutex or, on an overlapped handle,
 * sends tagged messages whose answers a Channel's reader thread writes into the callers' records.
 * On the device side Publish binds a socket and starts one thread, Run, which feeds arriving bytes
 * to a ControlStream per connection and sends out its answers. Requests completed on other threads
 * reach Run through Completions. A framing violation or a timeout ends the handle for good.
 */
#include "platform/devices/device_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/base/system_root.h"
#include "platform/devices/control_stream.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"

namespace platform {
namespace {

using namespace control_wire;

// sizeof counts the terminating NUL, so one is taken off: 7 bytes for "/devif/", 38 for the braced
// GUID and 10 for "/4095.sock" make 55. SystemRootTooLong relies on this length, so a change of
// the folder layout must change the constant too.
static_assert(kLongestSocketBelowRoot == sizeof("/devif/{00000000-0000-0000-0000-000000000000}/4095.sock") - 1);

// Sends everything or fails; a short send just advances the pointer. MSG_NOSIGNAL turns a vanished
// peer into an EPIPE error, where the default SIGPIPE would end the process.
bool WriteAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A recv of 0 means the peer closed, and that counts as failure even when part of the message has
// already arrived.
bool ReadAll(int fd, uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;
// When a bounded wait ends; none: it does not.
using Deadline = std::optional<Clock::time_point>;

// The limit becomes one fixed point in time, so all the steps that share it (connect, hello,
// answer) together stay within timeoutMs instead of each getting the full span. Zero means no
// limit.
Deadline DeadlineIn(uint32_t timeoutMs) {
  if (timeoutMs == 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// lost covers both a closed connection and a socket error; timeout is kept apart because callers
// report it with a different status.
enum class Io { ok, lost, timeout };

// Waits for the events on fd until the deadline; false when it passed first.
bool WaitFor(int fd, short events, const Clock::time_point& deadline) {
  for (;;) {
    // The remaining time is worked out afresh in each round, so signals do not prolong the wait. A
    // round lasts at most 60 seconds, which keeps the value within poll's int: with 150 seconds
    // left the rounds are 60, 60 and 30.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 60'000)));
    if (rc > 0) return true;
    if (rc == 0 && left <= 0) return false;
    if (rc < 0 && errno != EINTR) return true;  // the next call reports the failure
  }
}

// The socket itself stays blocking; MSG_DONTWAIT makes just this call return EAGAIN, after which
// WaitFor does the bounded waiting. Partial progress does not extend the deadline.
Io WriteAll(int fd, const uint8_t* data, size_t len, const Deadline& deadline) {
  if (!deadline) return WriteAll(fd, data, len) ? Io::ok : Io::lost;
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, *deadline)) return Io::timeout;
      continue;
    }
    if (n <= 0) return Io::lost;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return Io::ok;
}

Io ReadAll(int fd, uint8_t* data, size_t len, const Deadline& deadline) {
  if (!deadline) return ReadAll(fd, data, len) ? Io::ok : Io::lost;
  while (len > 0) {
    ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLIN, *deadline)) return Io::timeout;
      continue;
    }
    if (n <= 0) return Io::lost;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return Io::ok;
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, hence >= and not >. An empty path is refused
  // because Linux gives a Unix address without a path name a different meaning.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Connected socket, or -1 with errno set. Without waiting, a device whose
// host does not take connections (its queue is full) gives EAGAIN at once.
int Connect(const std::string& path, bool wait = true) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // close may overwrite errno, and callers tell a full queue, denied access and an absent device
    // apart by it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  // Only the connect was meant not to wait. The flag is cleared again because the unbounded
  // WriteAll and ReadAll treat EAGAIN as a lost connection.
  if (!wait) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

// A device whose host is hung still listens: it is present.
bool Live(const std::string& path) {
  // The probe is a real connection that is closed before any hello, so the endpoint sees a client
  // that never opened and does not report an open or close for it.
  int fd = Connect(path, false);
  if (fd < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  ::close(fd);
  return true;
}

bool ValidDeviceName(const std::string& name) {
  // The name becomes a file name below "devices". Refusing '/' and a leading dot keeps it inside
  // that folder and rules out "." and "..".
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

std::string StripDevicePrefix(const std::string& name) {
  static const std::string kPrefix = "\\\\.\\";
  return name.rfind(kPrefix, 0) == 0 ? name.substr(kPrefix.size()) : name;
}

bool CallerElevated() {
  const char* e = std::getenv("QEL_ELEVATED");
  return ::geteuid() == 0 || (e && std::string(e) == "1");
}

}  // namespace

std::string SystemRootTooLong() {
  const std::string root = SystemRoot().string();
  // With Linux's 108-byte sun_path the limit is 107, and 107 - 55 leaves 52 bytes for the root: a
  // root of 52 bytes passes, one of 53 gets the message. An empty result means the root fits.
  const size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  if (root.size() + kLongestSocketBelowRoot <= limit) return {};
  return "system root path too long: " + root + " (" + std::to_string(root.size()) + " bytes; at most " +
         std::to_string(limit - kLongestSocketBelowRoot) + ", so that its socket paths fit in " +
         std::to_string(limit) + " bytes). Set QEL_SYSTEM_ROOT to a shorter folder.";
}

// True is the bad case: the root is too long and the reason has been printed to stderr.
bool ReportSystemRootTooLong(const char* program) {
  const std::string why = SystemRootTooLong();
  if (why.empty()) return false;
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::fflush(stderr);
  return true;
}

// Braces are optional on input, but the result always has them and upper-case digits. Publisher
// and client both pass through here, so differently written forms of one GUID lead to the same
// folder. Anything malformed gives an empty string, which callers must check.
std::string NormalizeInterfaceGuid(const std::string& guid) {
  std::string g = guid;
  if (g.size() == 38 && g.front() == '{' && g.back() == '}') g = g.substr(1, 36);
  if (g.size() != 36) return {};
  for (size_t i = 0; i < g.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return {};
    g[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(g[i])));
  }
  return "{" + g + "}";
}

// ---- client ----

struct DeviceHandle::Channel {
  // Both pointers belong to the caller: the record and the output buffer must stay valid until the
  // request is finished, because the reader writes into them from its own thread.
  struct Outstanding {
    Overlapped* ov;
    uint8_t* out;
    uint32_t outCap;
    bool kept = false;  // the device said it keeps the request
    bool* keptSeen = nullptr;  // the issuer's flag while it waits for the first answer
  };

  int fd;
  std::mutex sendMutex;  // one message at a time on the socket
  std::mutex mutex;      // guards everything below and every outstanding record
  std::condition_variable done;
  std::map<uint32_t, Outstanding> outstanding;  // by tag
  uint32_t nextTag = 1;
  bool broken = false;
  bool closing = false;  // the handle is going: what is left completes as cancelled
  std::thread reader;

  // The thread is started in the body, not in the initializer list, so that it finds every other
  // member already constructed.
  explicit Channel(int socket) : fd(socket) { reader = std::thread([this] { Read(); }); }

  // Under mutex.
  void Finish(Overlapped* ov, NtStatus status, uint32_t bytes) {
    // Status and byte count are written before the event is set, since a waiter may read them, or
    // give up the record, as soon as it wakes. Nothing here touches the record after Set.
    ov->internal = status;
    ov->internalHigh = bytes;
    if (ov->event) ov->event->Set();
    done.notify_all();
  }

  // Answers in the order the device completes them, each into its caller's record.
  void Read() {
    for (;;) {
      uint8_t head[12];
      if (!ReadAll(fd, head, sizeof head)) break;
      const uint32_t tag = GetU32(head);
      NtStatus status = GetU32(head + 4);
      uint32_t outLen = GetU32(head + 8);
      uint8_t* out = nullptr;
      {
        std::lock_guard lock(mutex);
        auto it = outstanding.find(tag);
        // A first STATUS_PENDING without data only says that the device keeps the request. The
        // entry stays for the final answer, and the issuer is woken through its flag. A second
        // one, or one that carries data, falls through to the protocol error below.
        if (it != outstanding.end() && status == STATUS_PENDING && outLen == 0 && !it->second.kept) {
          it->second.kept = true;
          if (it->second.keptSeen) *it->second.keptSeen = true;
          done.notify_all();
          continue;
        }
        // An answer nobody asked for, longer than asked, or pending twice: the device broke the protocol.
        if (it == outstanding.end() || outLen > it->second.outCap || status == STATUS_PENDING) {
          // The request named by the bad answer fails as unsuccessful here; the others are failed
          // as not connected after the loop.
          if (it != outstanding.end()) {
            Finish(it->second.ov, STATUS_UNSUCCESSFUL, 0);
            outstanding.erase(it);
          }
          break;
        }
        out = it->second.out;
      }
      if (outLen > 0) {
        bool ok;
        // The bytes after an error status must still be read, or the next header would be taken
        // from the middle of them. They go to a scratch buffer, so the caller's buffer is left
        // alone and the count becomes 0.
        if (NtError(status)) {
          std::vector<uint8_t> discard(outLen);
          ok = ReadAll(fd, discard.data(), outLen);
          outLen = 0;
        } else {
          ok = ReadAll(fd, out, outLen);
        }
        if (!ok) break;
      }
      if (NtError(status)) outLen = 0;
      std::lock_guard lock(mutex);
      // The mutex was free while the data was read, so the entry may have been timed out and
      // erased meanwhile. The earlier iterator cannot be reused.
      auto it = outstanding.find(tag);
      if (it != outstanding.end()) {
        Finish(it->second.ov, status, outLen);
        outstanding.erase(it);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    // Setting broken and finishing the remaining requests happen in one locked section. A new
    // request therefore either sees broken and is refused, or is already in the map and gets
    // finished here; none is left waiting without a reader.
    std::lock_guard lock(mutex);
    broken = true;
    // The handle going cancels what is left; a lost device fails it.
    for (auto& [tag, o] : outstanding) Finish(o.ov, closing ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED, 0);
    outstanding.clear();
  }

  // Under mutex: the device did not answer the request in time. It fails, and so does the
  // handle, whose answers can no longer be matched to their requests.
  void TimeOutLocked(uint32_t tag) {
    // Only the late request gets STATUS_IO_TIMEOUT. If tags 5 and 6 are outstanding and 5 times
    // out, the shutdown ends the reader, which then finishes 6 as STATUS_DEVICE_NOT_CONNECTED. A
    // missing entry means that the answer won the race.
    auto it = outstanding.find(tag);
    if (it == outstanding.end()) return;
    Finish(it->second.ov, STATUS_IO_TIMEOUT, 0);
    outstanding.erase(it);
    broken = true;
    ::shutdown(fd, SHUT_RDWR);  // the reader then completes what is outstanding
  }

  bool Send(const std::vector<uint8_t>& message) {
    // This is a separate mutex because a send can block while the device waits for its own answers
    // to be read. Holding the other mutex here would stop the reader from taking them, and both
    // sides would stall.
    std::lock_guard lock(sendMutex);
    if (WriteAll(fd, message.data(), message.size())) return true;
    ::shutdown(fd, SHUT_RDWR);  // the reader then completes what is outstanding
    return false;
  }

  ~Channel() {
    {
      // closing must be set before the shutdown wakes the reader, or the remaining requests would
      // be reported as a lost device instead of cancelled. The join comes before the members the
      // reader uses are destroyed.
      std::lock_guard lock(mutex);
      closing = true;
    }
    ::shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
};

DeviceHandle::DeviceHandle(int fd, std::string path, uint32_t timeoutMs)
    : fd_(fd), path_(std::move(path)), timeoutMs_(timeoutMs) {}

DeviceHandle::~DeviceHandle() {
  // The channel goes first: it stops and joins the reader. Were the descriptor closed earlier, its
  // number could be reused while the reader still receives on it.
  channel_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> ListDeviceInterfaces(const std::string& guid) {
  std::vector<std::string> out;
  std::string g = NormalizeInterfaceGuid(guid);
  if (g.empty()) return out;
  std::error_code ec;
  // Keyed by number, so that slot 2 is listed before slot 10, which a sort by file name would
  // reverse.
  std::map<unsigned long, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(SystemRoot() / "devif" / g, ec)) {
    const std::string name = entry.path().filename().string();
    // The shortest valid name is "0.sock" with 6 characters; this also guarantees that at least
    // one digit remains for stoul.
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    const std::string digits = name.substr(0, name.size() - 5);
    // At most nine digits, so stoul can neither overflow nor throw.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    found[std::stoul(digits)] = entry.path().string();
  }
  for (const auto& [n, path] : found)
    if (Live(path)) out.push_back(path);
  return out;
}

std::unique_ptr<DeviceHandle> OpenDevice(const std::string& pathOrName, int* win32Error, uint32_t flags,
                                         uint32_t timeoutMs) {
  auto fail = [&](int error) {
    if (win32Error) *win32Error = error;
    return std::unique_ptr<DeviceHandle>();
  };
  std::string path;
  if (pathOrName.rfind("\\\\.\\", 0) == 0) {
    std::string name = StripDevicePrefix(pathOrName);
    if (!ValidDeviceName(name)) return fail(ERROR_INVALID_NAME);
    path = (SystemRoot() / "devices" / (name + ".sock")).string();
  } else if (!pathOrName.empty() && pathOrName[0] == '/') {
    path = pathOrName;
  } else {
    return fail(ERROR_FILE_NOT_FOUND);
  }
  const Deadline deadline = DeadlineIn(timeoutMs);
  // With a limit the connect must not block, as a blocking one could outlast the deadline. A full
  // queue then shows as EAGAIN and is retried every 5 ms on a fresh socket.
  int fd = Connect(path, !deadline);
  // A host that takes no connections now (its queue is full) may still within the bound.
  while (fd < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < *deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fd = Connect(path, false);
  }
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ERROR_SEM_TIMEOUT);  // its host takes no one
    return fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  }

  std::string sids;
  for (const auto& sid : security::CurrentIdentity().sids) {
    // The list ends at a whole SID, with one byte counted for the comma, so it never exceeds
    // kMaxSidBytes. SIDs beyond that are left out of the hello.
    if (sids.size() + sid.size() + 1 > kMaxSidBytes) break;
    if (!sids.empty()) sids += ',';
    sids += sid;
  }
  std::vector<uint8_t> hello(kHeader + 4 + sids.size());
  PutU32(hello.data(), kOpenMagic);
  PutU32(hello.data() + 4, kOpenVersion);
  const bool overlapped = (flags & kFileFlagOverlapped) != 0;
  // kOpenSids is always set, so the length field follows even when the list is empty. An elevated
  // caller opening an overlapped handle sends 1 | 2 | 4 = 7.
  PutU32(hello.data() + 8, (CallerElevated() ? kOpenElevated : 0) | kOpenSids | (overlapped ? kOpenOverlapped : 0));
  PutU32(hello.data() + kHeader, static_cast<uint32_t>(sids.size()));
  std::memcpy(hello.data() + kHeader + 4, sids.data(), sids.size());
  uint8_t answer[4];
  Io io = WriteAll(fd, hello.data(), hello.size(), deadline);
  if (io == Io::ok) io = ReadAll(fd, answer, sizeof(answer), deadline);
  if (io != Io::ok) {
    ::close(fd);
    return fail(io == Io::timeout ? ERROR_SEM_TIMEOUT : ERROR_FILE_NOT_FOUND);  // hung, or went away while opening
  }
  NtStatus status = GetU32(answer);
  if (!NtSuccess(status)) {
    ::close(fd);
    return fail(NtStatusToWin32(status));
  }
  if (win32Error) *win32Error = ERROR_SUCCESS;
  std::unique_ptr<DeviceHandle> handle(new DeviceHandle(fd, path, timeoutMs));
  // The reader may start only now: earlier it would have taken the 4-byte answer to the hello for
  // the start of a tagged header.
  if (overlapped) handle->channel_ = std::make_unique<DeviceHandle::Channel>(fd);
  return handle;
}

namespace {

// The caller's view of a final status.
bool Result(NtStatus status, uint32_t bytes, uint32_t* bytesReturned, int* win32Error) {
  // Only errors clear the count. A warning status also makes the call return false, but its data
  // has been delivered, so the byte count is still reported.
  if (NtError(status)) bytes = 0;
  if (bytesReturned) *bytesReturned = bytes;
  if (win32Error) *win32Error = NtSuccess(status) ? ERROR_SUCCESS : NtStatusToWin32(status);
  return NtSuccess(status);
}

bool BadBuffers(const void* in, uint32_t inLen, const void* out, uint32_t outCap) {
  return inLen > kMaxIoBytes || outCap > kMaxIoBytes || (inLen > 0 && !in) || (outCap > 0 && !out);
}

}  // namespace

bool DeviceIoControl(DeviceHandle& handle, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap,
                     uint32_t* bytesReturned, int* win32Error) {
  // Without a record the call waits for the final answer, on an overlapped handle too.
  return DeviceIoControl(handle, code, in, inLen, out, outCap, bytesReturned, win32Error, nullptr);
}

// An overlapped handle registers the request with its Channel and lets the reader complete it, so
// several may be outstanding. A plain handle holds its mutex for the whole exchange, because its
// answers carry no tag and are matched by order alone.
bool DeviceIoControl(DeviceHandle& handle, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap,
                     uint32_t* bytesReturned, int* win32Error, Overlapped* overlapped) {
  auto fail = [&](int error) {
    if (bytesReturned) *bytesReturned = 0;
    if (win32Error) *win32Error = error;
    return false;
  };
  if (BadBuffers(in, inLen, out, outCap)) return fail(ERROR_INVALID_PARAMETER);

  const Deadline deadline = DeadlineIn(handle.timeoutMs_);
  if (DeviceHandle::Channel* ch = handle.channel_.get()) {
    // Issues the request into the record and waits until the device completed or kept it;
    // false with the error when it was not issued.
    auto issue = [&](Overlapped* ov, int* error, bool* kept) {
      uint32_t tag;
      // A kept request stays pending for the caller even when its answer follows at once.
      bool keptSeen = false;
      {
        std::lock_guard lock(ch->mutex);
        *error = ERROR_SUCCESS;
        if (ch->broken) *error = ERROR_DEVICE_NOT_CONNECTED;
        else if (ch->outstanding.size() >= kMaxPendingPerHandle) *error = ERROR_NO_SYSTEM_RESOURCES;
        for (auto& [t, o] : ch->outstanding)
          if (o.ov == ov) *error = ERROR_INVALID_PARAMETER;  // the record is still in use
        if (*error != ERROR_SUCCESS) return false;
        // nextTag may wrap around, so tags still in use are skipped. The limit on outstanding
        // requests guarantees that a free one is found.
        do {
          tag = ch->nextTag++;
        } while (ch->outstanding.count(tag));
        // The record is made pending and entered in the map before the message leaves, because the
        // reader can receive the answer before Send returns.
        ov->internal = STATUS_PENDING;
        ov->internalHigh = 0;
        if (ov->event) ov->event->Reset();
        ch->outstanding[tag] = {ov, static_cast<uint8_t*>(out), outCap, false, &keptSeen};
      }
      std::vector<uint8_t> message(kTaggedHeader + inLen);
      PutU32(message.data(), kKindRequest);
      PutU32(message.data() + 4, tag);
      PutU32(message.data() + 8, code);
      PutU32(message.data() + 12, inLen);
      PutU32(message.data() + 16, outCap);
      if (inLen > 0) std::memcpy(message.data() + kTaggedHeader, in, inLen);
      ch->Send(message);  // a failed send completes the request as not connected
      // Ends with the device's first answer, or when the connection is lost.
      std::unique_lock lock(ch->mutex);
      // A missing tag means a final answer, or a failure, has been recorded. The flag is needed
      // besides it: a kept request may be finished and erased before this thread wakes, and must
      // still count as kept.
      auto answered = [&] { return keptSeen || !ch->outstanding.count(tag); };
      if (!deadline) {
        ch->done.wait(lock, answered);
      } else if (!ch->done.wait_until(lock, *deadline, answered)) {
        // The request was issued, so this returns true; the caller finds STATUS_IO_TIMEOUT in the
        // record.
        ch->TimeOutLocked(tag);
        return true;
      }
      // keptSeen lives on this stack frame. An entry that outlasts the call must not keep pointing
      // to it.
      if (auto it = ch->outstanding.find(tag); it != ch->outstanding.end()) it->second.keptSeen = nullptr;
      *kept = keptSeen;
      return true;
    };
    int error = 0;
    bool kept = false;
    if (!overlapped) {
      // The record is on the stack, so this branch may not return while the reader could still
      // write to it. The second wait uses the same deadline as the first, and a timeout removes
      // the entry, after which GetOverlappedResult finds a final status and does not wait.
      Overlapped own;
      if (!issue(&own, &error, &kept)) return fail(error);
      if (deadline) {
        std::unique_lock lock(ch->mutex);
        if (!ch->done.wait_until(lock, *deadline, [&] { return own.internal != STATUS_PENDING; })) {
          for (auto& [tag, o] : ch->outstanding)
            if (o.ov == &own) {
              ch->TimeOutLocked(tag);
              break;
            }
        }
      }
      return GetOverlappedResult(handle, own, bytesReturned, true, win32Error);
    }
    if (!issue(overlapped, &error, &kept)) return fail(error);
    // A kept request reports ERROR_IO_PENDING even if its final answer is already in; the caller
    // then collects that through the record or its event.
    if (kept) return fail(ERROR_IO_PENDING);
    return GetOverlappedResult(handle, *overlapped, bytesReturned, false, win32Error);
  }

  std::lock_guard lock(handle.mutex_);
  NtStatus status = STATUS_SUCCESS;
  uint32_t outLen = 0;
  // One request and its answer: lost when the connection is, timeout when the device did not answer in time.
  auto transact = [&] {
    std::vector<uint8_t> request(kHeader + inLen);
    PutU32(request.data(), code);
    PutU32(request.data() + 4, inLen);
    PutU32(request.data() + 8, outCap);
    if (inLen > 0) std::memcpy(request.data() + kHeader, in, inLen);
    if (Io io = WriteAll(handle.fd_, request.data(), request.size(), deadline); io != Io::ok) return io;
    uint8_t head[8];
    if (Io io = ReadAll(handle.fd_, head, sizeof(head), deadline); io != Io::ok) return io;
    status = GetU32(head);
    outLen = GetU32(head + 4);
    // Checked before any data is read, so the caller's buffer cannot be overrun. Returning ok lets
    // this call report STATUS_UNSUCCESSFUL, while later calls find broken_ set and get
    // STATUS_DEVICE_NOT_CONNECTED.
    if (outLen > outCap) {
      // The device broke the protocol; the connection cannot be trusted any more.
      handle.broken_ = true;
      status = STATUS_UNSUCCESSFUL;
      outLen = 0;
      return Io::ok;
    }
    if (outLen > 0) {
      std::vector<uint8_t> discard;
      uint8_t* into = static_cast<uint8_t*>(out);
      if (NtError(status)) {
        discard.resize(outLen);
        into = discard.data();
      }
      if (Io io = ReadAll(handle.fd_, into, outLen, deadline); io != Io::ok) return io;
    }
    if (NtError(status)) outLen = 0;
    return Io::ok;
  };
  const Io io = handle.broken_ ? Io::lost : transact();
  if (io != Io::ok) {
    // After a timeout the answer may still come: the connection is out of step for good.
    handle.broken_ = true;
    status = io == Io::timeout ? STATUS_IO_TIMEOUT : STATUS_DEVICE_NOT_CONNECTED;
    outLen = 0;
  }
  // On a plain handle the request is already complete here, so the record gets its final state and
  // the event is set before the call returns.
  if (overlapped) {
    overlapped->internal = status;
    overlapped->internalHigh = outLen;
    if (overlapped->event) overlapped->event->Set();
  }
  return Result(status, outLen, bytesReturned, win32Error);
}

bool GetOverlappedResult(DeviceHandle& handle, Overlapped& overlapped, uint32_t* bytesReturned, bool wait,
                         int* win32Error) {
  NtStatus status;
  uint32_t bytes;
  if (DeviceHandle::Channel* ch = handle.channel_.get()) {
    std::unique_lock lock(ch->mutex);
    if (overlapped.internal == STATUS_PENDING) {
      if (!wait) {
        if (bytesReturned) *bytesReturned = 0;
        if (win32Error) *win32Error = ERROR_IO_INCOMPLETE;
        return false;
      }
      // This wait has no time limit: the handle's timeout covers only the device's first answer to
      // an overlapped request. It ends with the final answer or when the connection is lost.
      ch->done.wait(lock, [&] { return overlapped.internal != STATUS_PENDING; });
    }
    status = overlapped.internal;
    bytes = overlapped.internalHigh;
  } else {
    std::lock_guard lock(handle.mutex_);
    status = overlapped.internal;
    bytes = overlapped.internalHigh;
  }
  return Result(status, bytes, bytesReturned, win32Error);
}

bool CancelIoEx(DeviceHandle& handle, Overlapped* overlapped, int* win32Error) {
  DeviceHandle::Channel* ch = handle.channel_.get();
  // Tags are gathered under the mutex but sent without it, since a send may block while the reader
  // needs the mutex. A null record selects every outstanding request; a plain handle has none.
  std::vector<uint32_t> tags;
  if (ch) {
    std::lock_guard lock(ch->mutex);
    for (auto& [tag, o] : ch->outstanding)
      if (!overlapped || o.ov == overlapped) tags.push_back(tag);
  }
  if (tags.empty()) {
    if (win32Error) *win32Error = ERROR_NOT_FOUND;
    return false;
  }
  for (uint32_t tag : tags) {
    std::vector<uint8_t> message(kTaggedHeader, 0);
    PutU32(message.data(), kKindCancel);
    PutU32(message.data() + 4, tag);
    if (!ch->Send(message)) break;
  }
  // Success means only that cancelling was asked for. Each request still completes through its own
  // answer, so its record and buffer must stay valid until then.
  if (win32Error) *win32Error = ERROR_SUCCESS;
  return true;
}

// ---- device side ----

// Answers of kept requests, handed from the threads that complete them to the endpoint's thread.
struct DeviceEndpoint::Completions {
  struct Item {
    uint64_t handle;
    uint32_t tag;
    IoReply reply;
  };
  std::mutex mutex;
  std::vector<Item> items;
  bool closed = true;  // nothing is taken while the endpoint does not run
  int fds[2] = {-1, -1};

  Completions() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) fds[0] = fds[1] = -1;
  }
  ~Completions() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void Post(uint64_t handle, uint32_t tag, IoReply reply) {
    std::lock_guard lock(mutex);
    // A completion may come after the endpoint has stopped; its answer is then dropped.
    if (closed) return;
    items.push_back({handle, tag, std::move(reply)});
    uint8_t b = 1;
    // A full pipe already wakes the endpoint.
    while (::write(fds[1], &b, 1) < 0 && errno == EINTR) {
    }
  }
  std::vector<Item> Take() {
    // The pipe is emptied before the items are taken. An item posted in between costs at most one
    // needless wake-up, whereas the opposite order could swallow the byte of an item that was not
    // taken.
    uint8_t buf[256];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    std::lock_guard lock(mutex);
    return std::move(items);
  }
  void SetClosed(bool c) {
    std::lock_guard lock(mutex);
    closed = c;
    // Leftover answers must not survive into the next Publish: Run numbers its handles from 1
    // again, so an old item could match a new client's handle.
    if (c) items.clear();
  }
};

DeviceEndpoint::DeviceEndpoint(Handler handler, OpenCloseCallback onOpenClose, AccessCheck accessCheck)
    : handler_(std::move(handler)),
      onOpenClose_(std::move(onOpenClose)),
      accessCheck_(std::move(accessCheck)),
      completions_(std::make_shared<Completions>()) {}

DeviceEndpoint::~DeviceEndpoint() { Remove(); }

bool DeviceEndpoint::PublishInterface(const std::string& guid, std::string* error) {
  std::string g = NormalizeInterfaceGuid(guid);
  if (g.empty()) {
    if (error) *error = "malformed interface GUID";
    return false;
  }
  // The empty name asks Publish for a numbered slot.
  return Publish((SystemRoot() / "devif" / g).string(), {}, error);
}

bool DeviceEndpoint::PublishNamed(const std::string& name, std::string* error) {
  std::string n = StripDevicePrefix(name);
  if (!ValidDeviceName(n)) {
    if (error) *error = "invalid device name";
    return false;
  }
  return Publish((SystemRoot() / "devices").string(), n + ".sock", error);
}

bool DeviceEndpoint::Publish(const std::string& dir, const std::string& fixedName, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (listenFd_ >= 0) return fail("already published");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir + ": " + ec.message());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  std::string path;
  for (int n = 0; n < kInterfaceSlots; ++n) {
    path = dir + "/" + (fixedName.empty() ? std::to_string(n) + ".sock" : fixedName);
    sockaddr_un addr;
    if (!MakeAddress(path, &addr)) {
      ::close(fd);
      return fail("socket path too long: " + path);
    }
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // bind refuses an existing path even when nobody listens on it any more, so a dead socket file
    // has to be removed before the second attempt.
    if (rc < 0 && errno == EADDRINUSE && !Live(path)) {
      ::unlink(path.c_str());  // left behind by an endpoint that is gone
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    if (rc == 0) break;
    if (errno != EADDRINUSE || !fixedName.empty()) {
      int saved = errno;
      ::close(fd);
      return fail(saved == EADDRINUSE ? "device name in use: " + path : path + ": " + std::strerror(saved));
    }
    // An emptied path marks a failed attempt; after the loop a non-empty one means that the socket
    // is bound.
    path.clear();
  }
  if (path.empty()) {
    ::close(fd);
    return fail("no free interface slot in " + dir);
  }
  struct stat st {};
  if (completions_->fds[0] < 0 || ::listen(fd, 16) < 0 || ::stat(path.c_str(), &st) < 0 ||
      ::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) < 0) {
    int saved = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return fail(std::string("listen: ") + std::strerror(saved));
  }
  listenFd_ = fd;
  // The inode identifies the socket file created here, so that Remove does not delete one that
  // another endpoint has since put at the same path.
  inode_ = st.st_ino;
  path_ = path;
  // Completions are opened and the descriptors stored before the thread starts, since Run uses
  // them without a lock.
  completions_->SetClosed(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Does nothing when not published, so the destructor may follow an explicit call. It must not be
// called from a hook that runs on the endpoint's thread, as it joins that thread.
void DeviceEndpoint::Remove() {
  if (listenFd_ < 0) return;
  // Absent first, so no new handle is opened while the handles are closed.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  uint8_t b = 1;
  while (::write(wakeFd_[1], &b, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  // Closed after the join, because Run cancels kept requests on its way out and their completions
  // may still post. The descriptors follow last, when nothing polls them any more.
  completions_->SetClosed(true);
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
  listenFd_ = wakeFd_[0] = wakeFd_[1] = -1;
  path_.clear();
}

namespace {

struct Connection {
  Connection(int fd, uint64_t id, CallerIdentity peer) : fd(fd), stream(id, std::move(peer)) {}
  int fd;
  ControlStream stream;
  ControlStream::Hooks hooks;
  // Marks the connection for the sweep in Run. Nothing is erased at the point of failure, so
  // references and poll indices stay valid for the rest of the round.
  bool dead = false;
};

void Flush(Connection& c) {
  while (c.stream.PendingSize() > 0) {
    ssize_t n = ::send(c.fd, c.stream.Pending(), c.stream.PendingSize(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The unsent rest stays queued in the stream, and Run then polls this connection for POLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.dead = true;
      return;
    }
    c.stream.Sent(static_cast<size_t>(n));
  }
  if (c.stream.Closing()) c.dead = true;
}

// The peer process as the socket reports it.
CallerIdentity Peer(int fd) {
  CallerIdentity peer;
  ucred cred {};
  socklen_t len = sizeof(cred);
  // If the query fails, pid and uid keep the defaults of CallerIdentity. The kernel recorded these
  // credentials when the client connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer.pid = static_cast<uint32_t>(cred.pid);
    peer.uid = cred.uid;
  }
  return peer;
}

}  // namespace

// One thread serves all connections, so a handler that blocks holds up every client; long work has
// to be kept and completed later. Each round handles socket events, then completed requests, then
// removes dead connections, and accepts new ones last.
void DeviceEndpoint::Run() {
  std::vector<std::unique_ptr<Connection>> conns;
  uint64_t nextId = 1;

  auto closeConnection = [&](Connection& c) {
    ::close(c.fd);
    // The driver hears of the cancels before the close.
    c.stream.CancelAll();
    // Only a handle whose hello was admitted is reported as closed, which pairs with the opened
    // hook. Exceptions are swallowed because one that left the thread function would end the
    // process.
    if (c.stream.Opened() && onOpenClose_) {
      try {
        onOpenClose_(c.stream.Handle(), false);
      } catch (...) {
      }
    }
  };
  auto takeInput = [](Connection& c) {
    uint8_t buf[65536];
    // One recv per round, so a client that sends without pause cannot starve the others; poll
    // reports what is left over next time.
    ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      c.stream.Take(buf, static_cast<size_t>(n), c.hooks);
      if (c.stream.PendingSize() > 0) Flush(c);
      if (c.stream.Broken()) c.dead = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      c.dead = true;
    }
  };

  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({completions_->fds[0], POLLIN, 0});
    for (auto& c : conns) {
      // No new input while an answer is still going out (bounds both buffers)
      // or while a synchronous handle's request is pending; a hang-up is seen either way.
      short events = c->stream.PendingSize() > 0 ? POLLOUT : c->stream.Blocked() ? 0 : POLLIN;
      fds.push_back({c->fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // The first three poll entries are the wake pipe, the listener and the completion pipe, so
    // connection i is at i + 3. This holds because conns does not change until the sweep further
    // down.
    const size_t polled = conns.size();
    for (size_t i = 0; i < polled; ++i) {
      Connection& c = *conns[i];
      short re = fds[i + 3].revents;
      if (re & POLLOUT) Flush(c);
      // A hang-up is also handled by reading first: requests sent just before the client closed
      // are still received, and the close shows later as a recv of 0. A blocked handle cannot
      // read, so a hang-up ends it at once and its pending request is cancelled.
      if (!c.dead && (re & (POLLIN | POLLHUP | POLLERR)) && c.stream.PendingSize() == 0 && !c.stream.Blocked()) {
        takeInput(c);
      } else if (!c.dead && (re & (POLLHUP | POLLERR)) && !(re & POLLOUT)) {
        c.dead = true;
      }
    }
    if (fds[2].revents & POLLIN) {
      for (auto& item : completions_->Take()) {
        for (auto& c : conns) {
          // Handle numbers are not reused within a run, so an answer for a connection that has
          // gone matches nothing and is dropped.
          if (c->stream.Handle() != item.handle || c->dead) continue;
          c->stream.Complete(item.tag, std::move(item.reply), c->hooks);
          if (c->stream.PendingSize() > 0) Flush(*c);
          if (c->stream.Broken()) c->dead = true;
          break;
        }
      }
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->dead) {
        closeConnection(**it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        auto c = std::make_unique<Connection>(fd, nextId++, Peer(fd));
        const uint64_t id = c->stream.Handle();
        c->hooks.admit = accessCheck_;
        c->hooks.handle = handler_;
        if (onCreate_) {
          c->hooks.create = [this, id](const CallerIdentity& caller) { return onCreate_(id, caller); };
        }
        if (onOpenClose_) c->hooks.opened = [this, id] { onOpenClose_(id, true); };
        // A kept completion can outlive the endpoint, so it holds only a weak reference to the
        // queue. The other hooks may capture this, as they are destroyed with their connections
        // before Remove's join returns.
        std::weak_ptr<Completions> sink = completions_;
        c->hooks.completed = [sink, id](uint32_t tag, IoReply reply) {
          if (auto s = sink.lock()) s->Post(id, tag, std::move(reply));
        };
        conns.push_back(std::move(c));
      }
    }
  }
  // Reached by the wake byte or a poll failure. Open handles get their cancels and close reports
  // here, still on this thread.
  for (auto& c : conns) closeConnection(*c);
}

}  // namespace platform
