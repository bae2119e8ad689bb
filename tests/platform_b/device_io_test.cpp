/*
 * Runs device endpoints and client handles against each other over Unix sockets. An endpoint wraps
 * a driver callback and is published under an interface GUID or a device name; a client lists or
 * opens its path, and each control request comes back as a result, an error code and a byte count.
 * FakeDriver answers in most tests, while a raw socket or a forked, stopped process stands in for
 * a misbehaving host. The socket files lie below the fixture's folders, so publishing has to come
 * before listing or opening.
 */
#include "platform/devices/device_io.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/devices/qel_devices.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

using namespace platform;

namespace {

constexpr uint32_t kEcho = 0x100;
constexpr uint32_t kInfo = 0x104;         // needs 40 bytes of output
constexpr uint32_t kVersioned = 0x108;    // u32 version must be 1
constexpr uint32_t kOverreach = 0x10C;    // writes more than asked for
constexpr uint32_t kPartial = 0x110;      // fills what fits, says so

// A driver with a handful of buffered control codes.
IoReply FakeDriver(const IoRequest& r) {
  switch (r.code) {
    case kEcho:
      return {STATUS_SUCCESS, r.input};
    case kInfo:
      // The size is checked before any output is made: 39 bytes of room gives an error and a count
      // of 0, 40 gives all 40 bytes.
      if (r.outCap < 40) return {STATUS_BUFFER_TOO_SMALL, {}};
      return {STATUS_SUCCESS, std::vector<uint8_t>(40, 0xAB)};
    case kVersioned: {
      uint32_t v = 0;
      // Must come before the copy, which reads four bytes whatever the input holds.
      if (r.input.size() < 4) return {STATUS_INVALID_PARAMETER, {}};
      std::memcpy(&v, r.input.data(), 4);
      // The three bytes go out with the mismatch too, yet the client is expected to report a count
      // of 0 then: output that comes with an error status is dropped.
      return {v == 1 ? STATUS_SUCCESS : STATUS_REVISION_MISMATCH, {1, 2, 3}};
    }
    case kOverreach:
      // With outCap 4 this answers 5 bytes under a success status, and the caller must still see a
      // failure with a count of 0.
      return {STATUS_SUCCESS, std::vector<uint8_t>(r.outCap + 1, 1)};
    case kPartial:
      // The one failing status whose output counts: room for 64 gives min(64, 8) = 8 bytes, and
      // the caller gets ERROR_MORE_DATA together with a count of 8.
      return {STATUS_BUFFER_OVERFLOW, std::vector<uint8_t>(std::min<uint32_t>(r.outCap, 8), 7)};
    default:
      return {STATUS_INVALID_DEVICE_REQUEST, {}};
  }
}

class DeviceIoTest : public TempRootTest {};

TEST_F(DeviceIoTest, RequestsAndStatusMapping) {
  DeviceEndpoint driver(FakeDriver);
  // Published by a literal and looked up through kHidInterfaceGuid below, whose spelling the
  // expected path uses, so both must lead to the same folder.
  ASSERT_TRUE(driver.PublishInterface("{7b9e4c21-3d8a-4f16-9a2c-5e148b6d0f33}"));
  auto paths = ListDeviceInterfaces(kHidInterfaceGuid);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], (root_ / "devif" / kHidInterfaceGuid / "0.sock").string());

  // Starts at a value that is no expected result, so a successful open has to write ERROR_SUCCESS
  // itself.
  int err = -1;
  auto h = OpenDevice(paths[0], &err);
  ASSERT_TRUE(h) << err;
  EXPECT_EQ(err, ERROR_SUCCESS);

  const uint8_t v1[4] = {1, 0, 0, 0}, v2[4] = {2, 0, 0, 0}, text[5] = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    uint32_t code;
    const uint8_t* in;
    uint32_t inLen;
    uint32_t outCap;
    bool ok;
    int error;
    uint32_t returned;
  };
  // The "too large" rows claim kMaxIoBytes + 1 bytes without buffers of that size (text holds 5),
  // so the length must be refused before any byte is read or written. "bad parameter" sends only 2
  // of the 4 version bytes.
  const Case cases[] = {
      {"echo", kEcho, text, 5, 16, true, ERROR_SUCCESS, 5},
      {"no buffers", kEcho, nullptr, 0, 0, true, ERROR_SUCCESS, 0},
      {"info fits", kInfo, nullptr, 0, 40, true, ERROR_SUCCESS, 40},
      {"info too small", kInfo, nullptr, 0, 39, false, ERROR_INSUFFICIENT_BUFFER, 0},
      {"revision ok", kVersioned, v1, 4, 8, true, ERROR_SUCCESS, 3},
      {"revision mismatch", kVersioned, v2, 4, 8, false, ERROR_REVISION_MISMATCH, 0},
      {"bad parameter", kVersioned, v1, 2, 8, false, ERROR_INVALID_PARAMETER, 0},
      {"unknown code", 0x999, nullptr, 0, 0, false, ERROR_INVALID_FUNCTION, 0},
      {"driver overreach", kOverreach, nullptr, 0, 4, false, ERROR_INSUFFICIENT_BUFFER, 0},
      {"partial output", kPartial, nullptr, 0, 64, false, ERROR_MORE_DATA, 8},
      {"input too large", kEcho, text, kMaxIoBytes + 1, 0, false, ERROR_INVALID_PARAMETER, 0},
      {"output too large", kEcho, nullptr, 0, kMaxIoBytes + 1, false, ERROR_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At most 64 usable bytes, then 8 guard bytes of 0xEE. For outCap 4 that makes 12 bytes, with
    // out[4] as the first guard; the row with kMaxIoBytes + 1 allocates just 72.
    std::vector<uint8_t> out(std::min<uint32_t>(c.outCap, 64) + 8, 0xEE);
    // A count no row expects: a failing call has to overwrite it with 0, not leave it alone.
    uint32_t returned = 12345;
    err = -1;
    EXPECT_EQ(DeviceIoControl(*h, c.code, c.in, c.inLen, c.outCap ? out.data() : nullptr, c.outCap, &returned, &err),
              c.ok);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(out[std::min<uint32_t>(c.outCap, 64)], 0xEE) << "wrote past the output buffer";
    // The row without buffers also echoes successfully but has no bytes to compare.
    if (c.code == kEcho && c.ok && c.inLen) {
      EXPECT_EQ(std::memcmp(out.data(), text, 5), 0);
    }
  }
}

TEST_F(DeviceIoTest, AbsentStaleAndRemovedDevices) {
  int err = 0;
  EXPECT_FALSE(OpenDevice(kAudioControlDevicePath, &err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  // An interface nobody has published gives an empty list, not an error.
  EXPECT_TRUE(ListDeviceInterfaces(kVirtualDisplayInterfaceGuid).empty());

  // A socket left behind by a driver that is gone.
  const auto dir = root_ / "devif" / kVirtualDisplayInterfaceGuid;
  std::filesystem::create_directories(dir);
  const std::string stale = (dir / "5.sock").string();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, stale.c_str());
    // bind creates the socket file, and closing the descriptor leaves it on disk with nobody
    // listening. Listing must therefore do more than read the folder's names, and opening must
    // report the device as absent.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  EXPECT_TRUE(ListDeviceInterfaces(kVirtualDisplayInterfaceGuid).empty());
  EXPECT_FALSE(OpenDevice(stale, &err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);

  // Held by pointer so that it can be destroyed halfway through while the second endpoint goes on
  // serving.
  auto first = std::make_unique<DeviceEndpoint>(FakeDriver);
  DeviceEndpoint second(FakeDriver);
  ASSERT_TRUE(first->PublishInterface(kVirtualDisplayInterfaceGuid));
  ASSERT_TRUE(second.PublishInterface(kVirtualDisplayInterfaceGuid));
  auto paths = ListDeviceInterfaces(kVirtualDisplayInterfaceGuid);
  ASSERT_EQ(paths.size(), 2u);
  // Paths come back in publishing order, and the leftover socket adds no third entry.
  EXPECT_EQ(paths[0], first->Path());
  EXPECT_EQ(paths[1], second.Path());

  auto h = OpenDevice(paths[0], &err);
  ASSERT_TRUE(h);
  // Destroying the endpoint shows in two ways: a handle already open gets
  // ERROR_DEVICE_NOT_CONNECTED, while a new open finds no device at all.
  first.reset();
  uint32_t returned = 0;
  EXPECT_FALSE(DeviceIoControl(*h, kEcho, nullptr, 0, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(OpenDevice(paths[0], &err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ListDeviceInterfaces(kVirtualDisplayInterfaceGuid), std::vector<std::string>{second.Path()});
}

TEST_F(DeviceIoTest, NamedDeviceAccessAndHandleLifetime) {
  // The endpoint calls back on its own thread while the test reads here, hence the atomics, and
  // the mutex for the caller record, which lastCaller copies out under the lock.
  std::atomic<int> opened{0}, closed{0};
  std::atomic<bool> allow{false};
  std::mutex seenMutex;
  CallerIdentity seen;
  auto lastCaller = [&] {
    std::lock_guard lock(seenMutex);
    return seen;
  };
  DeviceEndpoint audio(
      FakeDriver, [&](uint64_t, bool open) { ++(open ? opened : closed); },
      [&](const CallerIdentity& c) {
        // The caller is recorded before the answer is given, so a refused open leaves its identity
        // behind as well.
        std::lock_guard lock(seenMutex);
        seen = c;
        return allow.load();
      });
  ASSERT_TRUE(audio.PublishNamed(kAudioControlDevicePath));
  DeviceEndpoint rival(FakeDriver);
  std::string why;
  // The first endpoint used the device path and this one uses the device name; both must denote
  // the same device for the second claim to fail.
  EXPECT_FALSE(rival.PublishNamed(kAudioControlDeviceName, &why));
  EXPECT_FALSE(why.empty());

  int err = 0;
  ::setenv("QEL_ELEVATED", "1", 1);
  // QEL_ELEVATED is set around this one open only, so it alone is reported as elevated by the
  // variable; later opens follow the effective user, as checked below.
  EXPECT_FALSE(OpenDevice(kAudioControlDevicePath, &err));
  ::unsetenv("QEL_ELEVATED");
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  EXPECT_EQ(lastCaller().pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(lastCaller().uid, static_cast<uint32_t>(::getuid()));
  EXPECT_TRUE(lastCaller().elevated);

  allow = true;
  {
    auto a = OpenDevice(kAudioControlDevicePath, &err);
    auto b = OpenDevice(kAudioControlDevicePath, &err);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(lastCaller().elevated, ::geteuid() == 0);
    // One handle used from two threads: each request gets its own answer.
    auto hammer = [](DeviceHandle* h, uint8_t tag) {
      for (int i = 0; i < 200; ++i) {
        // The tag names the thread and the middle byte the round, so an answer handed to the wrong
        // request fails the comparison. Rounds stop at 199, which still fits in a byte.
        uint8_t in[3] = {tag, static_cast<uint8_t>(i), tag}, out[3] = {};
        uint32_t n = 0;
        int e = 0;
        ASSERT_TRUE(DeviceIoControl(*h, kEcho, in, 3, out, 3, &n, &e));
        ASSERT_EQ(std::memcmp(in, out, 3), 0);
      }
    };
    // Both threads share handle a while this thread uses b. They hold raw pointers, so they must
    // be joined before the block ends and destroys the handles.
    std::thread t1(hammer, a.get(), 1), t2(hammer, a.get(), 2);
    hammer(b.get(), 3);
    t1.join();
    t2.join();
  }
  // A name that climbs out with ".." is rejected as malformed, not looked up.
  EXPECT_FALSE(OpenDevice("\\\\.\\..\\x", &err));
  EXPECT_EQ(err, ERROR_INVALID_NAME);

  audio.Remove();  // joins the device thread: every close has been seen
  // Two, not three: the open that was denied above counts neither as opened nor as closed.
  EXPECT_EQ(opened.load(), 2);
  EXPECT_EQ(closed.load(), 2);
  EXPECT_FALSE(OpenDevice(kAudioControlDevicePath, &err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(rival.PublishNamed(kAudioControlDeviceName));  // the name is free again
}

TEST_F(DeviceIoTest, DeviceAnsweringMoreThanAskedIsRefused) {
  // A raw device that breaks the protocol by sending more output than the caller's buffer.
  const std::string path = (root_ / "devices" / "Rogue.sock").string();
  std::filesystem::create_directories(root_ / "devices");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Listening starts before the thread does, so the client can connect even if accept has not been
  // reached yet.
  ASSERT_EQ(::listen(lfd, 1), 0);
  std::thread rogue([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    uint8_t buf[12];
    ASSERT_EQ(::recv(fd, buf, 12, MSG_WAITALL), 12);  // open, then the caller's SIDs
    ASSERT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
    // The length arrives lowest byte first: 10 01 00 00 in hex gives 0x10 + 0x100 = 272 bytes to
    // read.
    std::vector<uint8_t> sids(uint32_t{buf[0]} | uint32_t{buf[1]} << 8 | uint32_t{buf[2]} << 16 | uint32_t{buf[3]} << 24);
    ASSERT_EQ(::recv(fd, sids.data(), sids.size(), MSG_WAITALL), static_cast<ssize_t>(sids.size()));
    const uint8_t ok[4] = {};
    ::send(fd, ok, 4, 0);
    ASSERT_EQ(::recv(fd, buf, 12, MSG_WAITALL), 12);  // request, outCap 4
    // Eight header bytes, the last four holding the length 64, then 64 bytes of output for a
    // request that allowed 4.
    uint8_t reply[8 + 64] = {0, 0, 0, 0, 64, 0, 0, 0};
    ::send(fd, reply, sizeof(reply), 0);
    ::recv(fd, buf, 1, 0);  // until the client hangs up
    ::close(fd);
  });
  int err = 0;
  auto h = OpenDevice("\\\\.\\Rogue", &err);
  ASSERT_TRUE(h);
  uint8_t out[4 + 8];
  std::memset(out, 0xEE, sizeof(out));
  uint32_t n = 99;
  EXPECT_FALSE(DeviceIoControl(*h, 1, nullptr, 0, out, 4, &n, &err));
  EXPECT_EQ(err, ERROR_GEN_FAILURE);
  EXPECT_EQ(n, 0u);
  // Nothing is copied, not even the four bytes that would have fitted.
  EXPECT_EQ(out[0], 0xEE);
  // One malformed reply ends the handle: the next request is not tried on the same stream.
  EXPECT_FALSE(DeviceIoControl(*h, 1, nullptr, 0, out, 4, &n, &err));
  EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED);
  // The rogue thread's last recv waits for the client side to close, so the handle goes before the
  // join.
  h.reset();
  rogue.join();
  ::close(lfd);
}

// A device host that stops (SIGSTOP) leaves its sockets listening: bounded handles give up on
// it, however many tries pile up in its queue, and work again once it runs.
TEST_F(DeviceIoTest, BoundedWaitsGiveUpOnAStoppedHost) {
  const std::string guid = kHidInterfaceGuid;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // Built in the child because fork carries over only the calling thread; an endpoint made
    // earlier would have no device thread here.
    DeviceEndpoint device(FakeDriver);
    const char ok = device.PublishInterface(guid) ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // This side's write end is closed already, so a child that dies early makes the read return 0
  // instead of blocking it.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);
  // Runs on every way out of the test, failed assertions included. SIGKILL ends even a stopped
  // process, where SIGTERM would stay pending.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{host};

  auto paths = ListDeviceInterfaces(guid);
  ASSERT_EQ(paths.size(), 1u);
  constexpr uint32_t kBoundMs = 100;
  int err = 0;
  auto sync = OpenDevice(paths[0], &err, 0, kBoundMs);
  auto overlapped = OpenDevice(paths[0], &err, kFileFlagOverlapped, kBoundMs);
  ASSERT_TRUE(sync && overlapped);
  uint8_t in[3] = {1, 2, 3}, out[3] = {};
  uint32_t n = 0;
  // Proves the handle works first, so the timeouts below come from the stop.
  ASSERT_TRUE(DeviceIoControl(*sync, kEcho, in, 3, out, 3, &n, &err));

  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child; without it this would wait for an exit
  // that never comes.
  ASSERT_EQ(::waitpid(host, &status, WUNTRACED), host);
  ASSERT_TRUE(WIFSTOPPED(status));
  for (DeviceHandle* h : {sync.get(), overlapped.get()}) {
    EXPECT_FALSE(DeviceIoControl(*h, kEcho, in, 3, out, 3, &n, &err)) << h->IsOverlapped();
    EXPECT_EQ(err, ERROR_SEM_TIMEOUT) << h->IsOverlapped();
    // The answer may still come: the handle is done with.
    EXPECT_FALSE(DeviceIoControl(*h, kEcho, in, 3, out, 3, &n, &err)) << h->IsOverlapped();
    EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED) << h->IsOverlapped();
  }
  // More opens than its queue holds.
  for (int i = 0; i < 24; ++i) {
    // A try may wait for an answer or for room in the queue; both must end in the same timeout.
    EXPECT_EQ(OpenDevice(paths[0], &err, 0, kBoundMs), nullptr);
    EXPECT_EQ(err, ERROR_SEM_TIMEOUT) << i;
  }
  // Unlike the leftover socket, a stopped host still counts as present, even with its queue full.
  EXPECT_EQ(ListDeviceInterfaces(guid), paths);

  ASSERT_EQ(::kill(host, SIGCONT), 0);
  // A far longer bound, as the host may first have to work through the abandoned tries.
  auto again = OpenDevice(paths[0], &err, 0, 10'000);
  ASSERT_TRUE(again) << err;
  EXPECT_TRUE(DeviceIoControl(*again, kEcho, in, 3, out, 3, &n, &err));
  EXPECT_EQ(n, 3u);
}

// A root whose socket paths would pass the address limit is refused by name at start,
// by the program and every tool; the longest root that fits still serves devices.
TEST_F(DeviceIoTest, ASystemRootTooLongForItsSocketsIsNamedAtStart) {
  // One byte of sun_path goes to the terminating zero. If the longest tail below the root took 60
  // of the remaining 107, a root could have 47.
  const size_t fits = sizeof(sockaddr_un::sun_path) - 1 - kLongestSocketBelowRoot;
  auto rootOf = [&](size_t length) {
    std::string r = (dir_ / "r").string();
    // Needs length to be at least r.size(), or the unsigned subtraction wraps to a huge count; the
    // assertion below checks that.
    r += std::string(length - r.size(), 'x');
    return r;
  };
  ASSERT_LT((dir_ / "r").string().size(), fits);

  const std::string longest = rootOf(fits);
  ::setenv("QEL_SYSTEM_ROOT", longest.c_str(), 1);
  EXPECT_EQ(SystemRootTooLong(), "");
  DeviceEndpoint device(FakeDriver);
  ASSERT_TRUE(device.PublishInterface(kHidInterfaceGuid));
  int err = 0;
  EXPECT_TRUE(OpenDevice(device.Path(), &err)) << err;
  device.Remove();

  const std::string tooLong = rootOf(fits + 1);
  ::setenv("QEL_SYSTEM_ROOT", tooLong.c_str(), 1);
  const std::string why = SystemRootTooLong();
  EXPECT_EQ(why, "system root path too long: " + tooLong + " (" + std::to_string(fits + 1) + " bytes; at most " +
                     std::to_string(fits) + ", so that its socket paths fit in 107 bytes). Set QEL_SYSTEM_ROOT to a "
                     "shorter folder.");

  const char* bin = std::getenv("QEL_BIN_DIR");
  ASSERT_TRUE(bin);
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"QEL", {}}, {"qel-driverhost", {}}, {"panelctl", {"get-state"}}, {"touchctl", {"status"}},
      {"qeldevnode", {"count", "Root\\QelVDD"}}};
  for (const auto& [program, args] : programs) {
    SCOPED_TRACE(program);
    const auto run = testing_support::RunCaptured(std::filesystem::path(bin) / program, args, dir_, 20000);
    // Each program must stop with code 1 and say so on stderr alone, with its own name before the
    // shared message.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, program + ": " + why + "\n");
    EXPECT_EQ(run.out, "");
  }
  // The refusal comes before any folder is created below the root.
  EXPECT_FALSE(std::filesystem::exists(tooLong + "/devif"));
}

}  // namespace
