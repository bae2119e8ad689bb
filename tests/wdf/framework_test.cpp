// The framework as a driver sees it: objects, devices, requests, timers, loading.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/devices/device_io.h"
#include "platform/wdf/driver_host.h"
#include "tests/support/temp_root.h"
#include "tests/wdf/test_driver.h"

using platform::wdf::DriverHost;
using platform::wdf::HostOptions;

namespace {

// Exercises the framework inside this process: a DriverHost loads the test driver's entry, adds
// devices, and the tests then act as driver code, as a client opening the device, or as both. What
// the driver was called for is read from the shared recorder test_driver::Calls(), where Take
// returns the entries and empties it, so each check sees only what happened since the last one.
// StartDevice has to come before Open, which looks up the interface the started device published.
// Timer tests step a clock of their own through RunDueTimers or block a callback on purpose.
struct Ctx1 {
  uint64_t a[4];
};
struct Ctx2 {
  uint32_t b;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(Ctx1, GetCtx1)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(Ctx2, GetCtx2)

std::vector<std::string> g_order;
void CleanupA(WDFOBJECT) { g_order.push_back("A"); }
void CleanupB(WDFOBJECT) { g_order.push_back("B"); }
void CleanupC(WDFOBJECT) { g_order.push_back("C"); }
// Set on A alone, to show that destroy comes after the cleanup callbacks of the whole tree.
void DestroyA(WDFOBJECT) { g_order.push_back("destroyA"); }

class FrameworkTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The recorder and the two status switches are globals that outlive a fixture, so leftovers of
    // an earlier test are dropped here.
    test_driver::Calls().Take();
    test_driver::g_deviceAddStatus = STATUS_SUCCESS;
    test_driver::g_d0EntryStatus = STATUS_SUCCESS;
  }
  // Loads the driver and starts one device. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void StartDevice(DriverHost& host) {
    std::string error;
    ASSERT_TRUE(host.LoadEntry(test_driver::Entry, "TestDriver", &error)) << error;
    ASSERT_EQ(host.AddDevice("ROOT\\TEST\\0000"), STATUS_SUCCESS);
  }
  // Null when there is not exactly one interface or when the open fails; the error code is
  // dropped, so tests that need it call OpenDevice themselves.
  std::unique_ptr<platform::DeviceHandle> Open() {
    auto paths = platform::ListDeviceInterfaces(test_driver::kInterfaceText);
    if (paths.size() != 1) return nullptr;
    int err = 0;
    return platform::OpenDevice(paths[0], &err);
  }
};

TEST_F(FrameworkTest, ContextsAreZeroedTypedAndCleanUpRunsChildFirst) {
  DriverHost host;
  StartDevice(host);
  WDFDEVICE device = test_driver::g_lastDevice;
  g_order.clear();

  // parent (A) with a child (B) that has a child (C).
  WDF_OBJECT_ATTRIBUTES attr;
  WDF_TIMER_CONFIG tc;
  // The timers serve only as objects that can have parents and contexts; they are never started,
  // so the callback does not run.
  WDF_TIMER_CONFIG_INIT_PERIODIC(&tc, [](WDFTIMER) {}, 1000);
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attr, Ctx1);
  attr.ParentObject = device;
  attr.EvtCleanupCallback = CleanupA;
  attr.EvtDestroyCallback = DestroyA;
  WDFTIMER a, b, c;
  ASSERT_EQ(WdfTimerCreate(&tc, &attr, &a), STATUS_SUCCESS);
  // Initialising again drops the context type and the destroy callback, so b and c get neither;
  // GetCtx1(b) is null below for that reason.
  WDF_OBJECT_ATTRIBUTES_INIT(&attr);
  attr.ParentObject = a;
  attr.EvtCleanupCallback = CleanupB;
  ASSERT_EQ(WdfTimerCreate(&tc, &attr, &b), STATUS_SUCCESS);
  attr.ParentObject = b;
  attr.EvtCleanupCallback = CleanupC;
  ASSERT_EQ(WdfTimerCreate(&tc, &attr, &c), STATUS_SUCCESS);

  Ctx1* c1 = GetCtx1(a);
  ASSERT_NE(c1, nullptr);
  for (uint64_t v : c1->a) EXPECT_EQ(v, 0u);
  EXPECT_EQ(GetCtx2(a), nullptr);
  EXPECT_EQ(GetCtx1(b), nullptr);

  WDF_OBJECT_ATTRIBUTES attr2;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attr2, Ctx2);
  void* mem = nullptr;
  // A context can also be added to a live object. The returned address is the one the typed
  // accessor gives from then on, and the memory is zeroed like a context made at creation.
  ASSERT_EQ(WdfObjectAllocateContext(a, &attr2, &mem), STATUS_SUCCESS);
  EXPECT_EQ(mem, GetCtx2(a));
  EXPECT_EQ(GetCtx2(a)->b, 0u);
  EXPECT_NE(WdfObjectAllocateContext(a, &attr2, &mem), STATUS_SUCCESS) << "one context per type";
  EXPECT_EQ(WdfTimerGetParentObject(b), a);

  // Deleting the root takes its descendants along, so b and c are dead handles after this line
  // too. Cleanup runs from the deepest child up, C, B, A, and only then destroyA.
  WdfObjectDelete(a);
  EXPECT_EQ(g_order, (std::vector<std::string>{"C", "B", "A", "destroyA"}));
  EXPECT_EQ(GetCtx1(a), nullptr) << "a deleted handle has no context";
}

TEST_F(FrameworkTest, DeviceLifecycleRunsPnpCallbacksAndWithdrawsTheInterface) {
  {
    // The inner scope ends the host while the test goes on, so that its destructor's calls can be
    // checked.
    DriverHost host;
    StartDevice(host);
    EXPECT_EQ(test_driver::Calls().Take(),
              (std::vector<std::string>{"Entry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDriver",
                                        "DeviceAdd", "PrepareHardware", "D0Entry 5"}));
    EXPECT_EQ(platform::ListDeviceInterfaces(test_driver::kInterfaceText).size(), 1u);
    EXPECT_EQ(host.Devices(), std::vector<std::string>{"ROOT\\TEST\\0000"});

    // A restart only leaves and re-enters D0: no DeviceAdd, PrepareHardware or ReleaseHardware is
    // recorded, so the device object and its hardware stay. The argument is 4 both ways, against 5
    // at first start and final removal.
    EXPECT_EQ(host.RestartDevice("ROOT\\TEST\\0000"), STATUS_SUCCESS);
    EXPECT_EQ(test_driver::Calls().Take(), (std::vector<std::string>{"D0Exit 4", "D0Entry 4"}));

    // Surprise removal puts one more callback in front; the three after it are the same as in the
    // orderly removal at the host's end.
    host.RemoveDevice("ROOT\\TEST\\0000", /*surprise=*/true);
    EXPECT_EQ(test_driver::Calls().Take(),
              (std::vector<std::string>{"SurpriseRemoval", "D0Exit 5", "ReleaseHardware", "DeviceCleanup"}));
    EXPECT_TRUE(platform::ListDeviceInterfaces(test_driver::kInterfaceText).empty());
    EXPECT_TRUE(host.Devices().empty());

    ASSERT_EQ(host.AddDevice("ROOT\\TEST\\0001"), STATUS_SUCCESS);
    // Discards the start-up calls of the second device, so the list after the scope holds only the
    // teardown.
    test_driver::Calls().Take();
  }
  // The host's end removes the device in order and unloads the driver.
  EXPECT_EQ(test_driver::Calls().Take(),
            (std::vector<std::string>{"D0Exit 5", "ReleaseHardware", "DeviceCleanup", "Unload"}));
  EXPECT_TRUE(platform::ListDeviceInterfaces(test_driver::kInterfaceText).empty());
}

TEST_F(FrameworkTest, AFailingStartStepDeletesTheDeviceAndReportsItsStatus) {
  DriverHost host;
  std::string error;
  ASSERT_TRUE(host.LoadEntry(test_driver::Entry, "TestDriver", &error));
  // The first device fails late, in D0Entry, and the second early, in DeviceAdd. AddDevice passes
  // on each status unchanged.
  test_driver::g_d0EntryStatus = STATUS_DEVICE_NOT_READY;
  EXPECT_EQ(host.AddDevice("ROOT\\TEST\\0000"), STATUS_DEVICE_NOT_READY);
  test_driver::g_d0EntryStatus = STATUS_SUCCESS;
  test_driver::g_deviceAddStatus = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(host.AddDevice("ROOT\\TEST\\0001"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(host.Devices().empty());
  EXPECT_TRUE(platform::ListDeviceInterfaces(test_driver::kInterfaceText).empty());
  auto calls = test_driver::Calls().Take();
  // One cleanup for each failed start: the device object is deleted in both cases, not just hidden
  // from the device list.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DeviceCleanup"), 2);
}

TEST_F(FrameworkTest, LoadingRefusesAMissingLibraryAndAFailingEntry) {
  DriverHost host;
  std::string error;
  EXPECT_FALSE(host.LoadLibrary((dir_ / "libNothing.so").string(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(host.LoadEntry([](PDRIVER_OBJECT, const char*) -> NTSTATUS { return STATUS_UNSUCCESSFUL; }, "Bad",
                              &error));
  // The error text carries the entry's status in hex. Looking for the number also shows that the
  // text was replaced, since the failed library load above already left a message in the same
  // string.
  EXPECT_NE(error.find("0xC0000001"), std::string::npos) << error;
  EXPECT_TRUE(host.Drivers().empty());
}

// One request and its expected result. The error is compared only when ok is false, but returned
// is checked in both cases, because a failing request can still report bytes.
struct IoCase {
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  uint32_t outCap;
  bool ok;
  int error;
  uint32_t returned;
};

TEST_F(FrameworkTest, RequestsFollowBufferRulesAndStatusMapping) {
  DriverHost host;
  StartDevice(host);
  auto handle = Open();
  ASSERT_NE(handle, nullptr);
  // Packs a status into the four input bytes from which kStatus takes the status it completes
  // with.
  auto status = [](uint32_t s) {
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &s, 4);
    return v;
  };
  // Echo needs at least 4 input bytes and room for all of them: 5 bytes into 8 return 5, while 5
  // into 4 fail instead of being cut. A driver that reports more than the buffer holds is clamped
  // to its capacity, 4 here. A warning status counts as failure for the caller yet delivers its 2
  // bytes, and a request the driver never completes ends with an error instead of a hang.
  const std::vector<IoCase> cases = {
      {"echo", test_driver::kEcho, {1, 2, 3, 4, 5}, 8, true, 0, 5},
      {"input below minimum", test_driver::kEcho, {1, 2, 3}, 8, false, platform::ERROR_INSUFFICIENT_BUFFER, 0},
      {"no input", test_driver::kEcho, {}, 8, false, platform::ERROR_INSUFFICIENT_BUFFER, 0},
      {"output below input", test_driver::kEcho, {1, 2, 3, 4, 5}, 4, false, platform::ERROR_INSUFFICIENT_BUFFER, 0},
      {"no output", test_driver::kEcho, {1, 2, 3, 4}, 0, false, platform::ERROR_INSUFFICIENT_BUFFER, 0},
      {"invalid parameter", test_driver::kStatus, status(STATUS_INVALID_PARAMETER), 0, false, 87, 0},
      {"revision mismatch", test_driver::kStatus, status(STATUS_REVISION_MISMATCH), 0, false, 1306, 0},
      {"device not ready", test_driver::kStatus, status(STATUS_DEVICE_NOT_READY), 0, false, 21, 0},
      {"not supported", test_driver::kStatus, status(STATUS_NOT_SUPPORTED), 0, false, 50, 0},
      {"not found", test_driver::kStatus, status(STATUS_NOT_FOUND), 0, false, 1168, 0},
      {"unknown code", 0x22FFFC, {}, 0, false, platform::ERROR_INVALID_FUNCTION, 0},
      {"never completed", test_driver::kNeverComplete, {}, 4, false, platform::ERROR_GEN_FAILURE, 0},
      {"information beyond the buffer", test_driver::kOverInform, {}, 4, true, 0, 4},
      {"warning keeps output", test_driver::kWarning, {}, 2, false, platform::ERROR_MORE_DATA, 2},
  };
  for (const IoCase& c : cases) {
    // The extra byte keeps the output pointer non-null when the capacity is 0, so that case tests
    // the length and not a null pointer.
    std::vector<uint8_t> out(c.outCap + 1, 0);
    // No case expects 99, so a call that leaves the count untouched fails the check, also where 0
    // is expected.
    uint32_t returned = 99;
    int err = 0;
    const bool ok = platform::DeviceIoControl(*handle, c.code, c.input.data(), c.input.size(), out.data(), c.outCap,
                                              &returned, &err);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(err, c.error) << c.name;
    }
    EXPECT_EQ(returned, c.returned) << c.name;
    if (c.code == test_driver::kEcho && c.ok) {
      // The 5 is the input length of the only echo case that succeeds.
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), c.input) << c.name;
    }
  }
}

TEST_F(FrameworkTest, TwoHandlesInterleaveTheirRequests) {
  DriverHost host;
  StartDevice(host);
  auto h1 = Open();
  auto h2 = Open();
  ASSERT_TRUE(h1 && h2);
  std::atomic<int> failures{0};
  auto run = [&](platform::DeviceHandle& h, uint8_t tag) {
    for (int i = 0; i < 50; ++i) {
      // The tag tells the handles apart and the index the rounds: round 3 sends 1,3,1,3 on one
      // handle and 2,3,2,3 on the other, so a reply given to the wrong caller or round shows in
      // the comparison.
      uint8_t in[4] = {tag, uint8_t(i), tag, uint8_t(i)};
      uint8_t out[4] = {};
      uint32_t n = 0;
      int err = 0;
      if (!platform::DeviceIoControl(h, test_driver::kEcho, in, 4, out, 4, &n, &err) || n != 4 ||
          std::memcmp(in, out, 4) != 0)
        ++failures;
    }
  };
  std::thread t1([&] { run(*h1, 1); });
  std::thread t2([&] { run(*h2, 2); });
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
}

// A cancelable request outlives its callback: completed from another thread, cancelled by the
// caller, by its handle closing or by the device going.
TEST_F(FrameworkTest, KeptRequestsCompleteLaterOrAreCancelled) {
  DriverHost host;
  StartDevice(host);
  test_driver::Calls().Take();
  auto paths = platform::ListDeviceInterfaces(test_driver::kInterfaceText);
  ASSERT_EQ(paths.size(), 1u);
  int err = 0;
  // Opened for overlapped use so that a kept request returns as pending instead of blocking this
  // thread.
  auto h = platform::OpenDevice(paths[0], &err, platform::kFileFlagOverlapped);
  ASSERT_TRUE(h) << err;
  // Waits up to 2000 times 5 ms, about 10 s, until the driver holds n requests. A pending result
  // alone does not show that the driver has taken the request yet.
  auto waitKept = [](size_t n) {
    for (int i = 0; i < 2000 && test_driver::KeptCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return test_driver::KeptCount() >= n;
  };

  const uint8_t in[3] = {4, 5, 6};
  uint8_t out[3] = {};
  platform::Overlapped ov;
  uint32_t n = 0;
  // Pending is reported as false with ERROR_IO_PENDING. The buffers and ov belong to the request
  // until it ends, so they have to outlive it.
  EXPECT_FALSE(platform::DeviceIoControl(*h, test_driver::kKeep, in, 3, out, 3, &n, &err, &ov));
  EXPECT_EQ(err, platform::ERROR_IO_PENDING);
  ASSERT_TRUE(waitKept(1));
  // Other requests are served meanwhile.
  const uint8_t ping[4] = {1, 2, 3, 4};
  uint8_t pong[4] = {};
  // Without an Overlapped the call waits for its own result, even on this handle, and the kept
  // request does not hold it up.
  EXPECT_TRUE(platform::DeviceIoControl(*h, test_driver::kEcho, ping, 4, pong, 4, &n, &err)) << err;
  std::thread([] { EXPECT_TRUE(test_driver::CompleteKept()); }).join();
  EXPECT_TRUE(platform::GetOverlappedResult(*h, ov, &n, true, &err)) << err;
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(in, out, 3), 0);

  // The same ov can serve again because the earlier request has finished.
  EXPECT_FALSE(platform::DeviceIoControl(*h, test_driver::kKeep, in, 3, out, 3, &n, &err, &ov));
  ASSERT_TRUE(waitKept(1));
  // Success here only means that the cancel was delivered; the request's own outcome comes from
  // GetOverlappedResult.
  EXPECT_TRUE(platform::CancelIoEx(*h, &ov, &err));
  EXPECT_FALSE(platform::GetOverlappedResult(*h, ov, &n, true, &err));
  EXPECT_EQ(err, platform::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(test_driver::KeptCount(), 0u);
  EXPECT_EQ(test_driver::Calls().Take(), std::vector<std::string>{"Cancel"});

  // The handle closing cancels what it left pending.
  EXPECT_FALSE(platform::DeviceIoControl(*h, test_driver::kKeep, in, 3, out, 3, &n, &err, &ov));
  ASSERT_TRUE(waitKept(1));
  h.reset();
  // The handle is gone, so the result is read straight from ov. It has to be final when the close
  // returns, while the driver's own list may empty a little later, hence the polling below.
  EXPECT_EQ(ov.internal, platform::STATUS_CANCELLED);
  for (int i = 0; i < 2000 && test_driver::KeptCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(test_driver::KeptCount(), 0u);
  EXPECT_EQ(test_driver::Calls().Take(), std::vector<std::string>{"Cancel"});

  // The device going cancels before it stops; a synchronous caller gets an error, not a wait.
  auto sync = platform::OpenDevice(paths[0], &err);
  ASSERT_TRUE(sync);
  // Starts as true so that only the call itself can make the check below pass.
  bool ok = true;
  int syncErr = 0;
  std::thread waiter([&] {
    uint32_t m = 0;
    ok = platform::DeviceIoControl(*sync, test_driver::kKeep, in, 3, out, 3, &m, &syncErr);
  });
  ASSERT_TRUE(waitKept(1));
  host.RemoveDevice("ROOT\\TEST\\0000");
  // The join comes before ok and syncErr are read, as both are plain variables written by the
  // other thread.
  waiter.join();
  EXPECT_FALSE(ok);
  // The caller learns that the device left, not merely that its request was aborted as with
  // CancelIoEx.
  EXPECT_EQ(syncErr, platform::ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(test_driver::KeptCount(), 0u);
  const auto calls = test_driver::Calls().Take();
  ASSERT_FALSE(calls.empty());
  // Cancel comes ahead of the D0Exit and release calls, so the driver gives up its requests while
  // the device still works.
  EXPECT_EQ(calls.front(), "Cancel");
}

TEST_F(FrameworkTest, TheDeviceSecurityDescriptorDecidesWhoMayOpen) {
  struct Case {
    const char* identity;
    const char* security;
    int expected;  // 0: opened
  };
  // Grants all access to the system and administrators, and read plus write to interactive users.
  // Both user identities fall under the last entry; a service matches none and is refused.
  const char* kInf = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
  const Case cases[] = {
      {"user:console", kInf, 0},
      {"user:other", kInf, 0},
      {"system", kInf, 0},
      {"service", kInf, platform::ERROR_ACCESS_DENIED},
      {"user:console", "D:P(A;;GR;;;IU)", platform::ERROR_ACCESS_DENIED},  // read alone is not enough
      {"user:console", "not a descriptor", platform::ERROR_ACCESS_DENIED},
      {"service", "", 0},  // no descriptor admits everyone
  };
  DriverHost host;
  std::string error;
  ASSERT_TRUE(host.LoadEntry(test_driver::Entry, "TestDriver", &error));
  for (const Case& c : cases) {
    // The descriptor is given when the device is added, so each case needs a fresh device.
    // Malformed text does not fail the add; it shows up as a refusal at open.
    ASSERT_EQ(host.AddDevice("ROOT\\TEST\\0000", "TestDriver", c.security), STATUS_SUCCESS);
    ::setenv("QEL_IDENTITY", c.identity, 1);
    auto paths = platform::ListDeviceInterfaces(test_driver::kInterfaceText);
    ASSERT_EQ(paths.size(), 1u);
    int err = 0;
    auto handle = platform::OpenDevice(paths[0], &err);
    EXPECT_EQ(handle ? 0 : err, c.expected) << c.identity << " / " << c.security;
    ::unsetenv("QEL_IDENTITY");
    // Closed before the removal, so that no client is left and the next round can add the same
    // instance name again.
    handle.reset();
    host.RemoveDevice("ROOT\\TEST\\0000");
  }
}

// ---- timers on the injected clock ----

std::atomic<uint64_t> g_now{1000};
std::atomic<int> g_ticksA{0}, g_ticksB{0}, g_overlap{0}, g_inside{0};
// fetch_add returns the count before the increment: 0 for a lone callback, 1 when another is still
// inside, which is recorded as an overlap.
void TickA(WDFTIMER) {
  if (g_inside.fetch_add(1) != 0) ++g_overlap;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widens the window an overlap would need
  ++g_ticksA;
  --g_inside;
}
// Goes through TickA to share its overlap check, so g_ticksA counts the ticks of both timers and
// g_ticksB only those of b.
void TickB(WDFTIMER t) { TickA(t), ++g_ticksB; }

TEST_F(FrameworkTest, TimersRunOnTheInjectedClockSerialisedPerDevice) {
  HostOptions options;
  // The clock is handed over at construction; GetTickCount64 then reads it as well, which gives
  // the 1000 below.
  options.tickMs = [] { return g_now.load(); };
  DriverHost host(options);
  StartDevice(host);
  EXPECT_EQ(GetTickCount64(), 1000u);

  WDF_TIMER_CONFIG tc;
  WDF_OBJECT_ATTRIBUTES attr;
  WDF_OBJECT_ATTRIBUTES_INIT(&attr);
  attr.ParentObject = test_driver::g_lastDevice;
  WDFTIMER a, b;
  WDF_TIMER_CONFIG_INIT_PERIODIC(&tc, TickA, 1000);
  ASSERT_EQ(WdfTimerCreate(&tc, &attr, &a), STATUS_SUCCESS);
  WDF_TIMER_CONFIG_INIT_PERIODIC(&tc, TickB, 1000);
  ASSERT_EQ(WdfTimerCreate(&tc, &attr, &b), STATUS_SUCCESS);
  // WdfTimerStart returns whether the timer was already queued, so the first start gives false.
  // Both are now due at 2000.
  EXPECT_FALSE(WdfTimerStart(a, WDF_REL_TIMEOUT_IN_MS(1000)));
  EXPECT_FALSE(WdfTimerStart(b, WDF_REL_TIMEOUT_IN_MS(1000)));

  host.RunDueTimers();
  EXPECT_EQ(g_ticksA.load(), 0) << "nothing is due before the clock moves";
  for (int i = 1; i <= 20; ++i) {
    g_now += 1000;
    // The callbacks have finished when this returns, so the count can be checked without waiting.
    // After 20 rounds a and b have ticked 20 times each, which makes 40 in g_ticksA.
    host.RunDueTimers();
    EXPECT_EQ(g_ticksB.load(), i);
  }
  EXPECT_EQ(g_ticksA.load(), 40);
  EXPECT_EQ(g_overlap.load(), 0);

  EXPECT_TRUE(WdfTimerStop(a, true));
  EXPECT_FALSE(WdfTimerStop(a, true)) << "already stopped";
  // The jump spans five periods but yields a single tick of b, 40 to 41: missed periods are not
  // made up.
  g_now += 5000;
  host.RunDueTimers();
  EXPECT_EQ(g_ticksA.load(), 41) << "only b still ticks";
}

std::mutex g_blockMutex;
std::condition_variable g_blockCv;
bool g_entered = false, g_release = false, g_returned = false;
// Stays inside the callback until g_release is set. The wait lets go of the mutex, so the test can
// see g_entered meanwhile, and g_returned is set as the last step.
void BlockingTick(WDFTIMER) {
  std::unique_lock lock(g_blockMutex);
  g_entered = true;
  g_blockCv.notify_all();
  g_blockCv.wait(lock, [] { return g_release; });
  g_returned = true;
}

TEST_F(FrameworkTest, StopWithWaitReturnsOnlyAfterTheRunningCallback) {
  DriverHost host;  // real clock: a one-shot timer due at once
  StartDevice(host);
  WDF_TIMER_CONFIG tc;
  // A period of 0 makes the timer fire once only.
  WDF_TIMER_CONFIG_INIT_PERIODIC(&tc, BlockingTick, 0);
  WDF_OBJECT_ATTRIBUTES attr;
  WDF_OBJECT_ATTRIBUTES_INIT(&attr);
  attr.ParentObject = test_driver::g_lastDevice;
  WDFTIMER t;
  ASSERT_EQ(WdfTimerCreate(&tc, &attr, &t), STATUS_SUCCESS);
  WdfTimerStart(t, 0);
  {
    // Without this wait the stop could take the timer off the queue before it ever ran, and no
    // running callback would be tested.
    std::unique_lock lock(g_blockMutex);
    g_blockCv.wait(lock, [] { return g_entered; });
  }
  // The release needs its own thread because the test thread blocks in WdfTimerStop. The delay
  // gives the stop time to begin while the callback is still held.
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(g_blockMutex);
    g_release = true;
    g_blockCv.notify_all();
  });
  WdfTimerStop(t, true);
  {
    std::lock_guard lock(g_blockMutex);
    // A stop that did not wait would normally get here within the 20 ms delay and find this still
    // false.
    EXPECT_TRUE(g_returned);
  }
  releaser.join();
}

TEST_F(FrameworkTest, KernelServices) {
  SetLastError(5);
  int other = -1;
  // A new thread starts with its own last error of 0 and leaves the 5 set here alone.
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(GetLastError(), 5);
  EXPECT_EQ(other, 0) << "the last error is per thread";
  int64_t f = 0, a = 0, b = 0;
  EXPECT_TRUE(QueryPerformanceFrequency(&f));
  // The counter runs in nanoseconds, 1000000000 to the second.
  EXPECT_EQ(f, 1000000000);
  QueryPerformanceCounter(&a);
  QueryPerformanceCounter(&b);
  // Two quick readings may be equal, so the check only rules out a step backwards.
  EXPECT_LE(a, b);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
}

}  // namespace
