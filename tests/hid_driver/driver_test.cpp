// The virtual HID driver in-process in the driver host, on an injected clock,
// through its control interface as QEL and touchctl reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "drivers/hid/hid_driver.h"
#include "platform/devices/device_io.h"
#include "platform/devices/qel_devices.h"
#include "platform/setup/device_nodes.h"
#include "platform/setup/device_tree.h"
#include "platform/stores/registry.h"
#include "platform/trace/trace.h"
#include "platform/wdf/driver_host.h"
#include "platform/wdf/vhf.h"
#include "tests/hid_driver/records.h"
#include "tests/support/hid_sink_decoder.h"
#include "tests/support/temp_root.h"

namespace {

using namespace hidtest;
using platform::wdf::DriverHost;
using platform::wdf::HostOptions;

// A protected DACL: full access for the system and administrators, read and write for interactive
// users. An identity outside these three groups cannot open the interface.
constexpr const char* kSecurity = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";

// Outcome of one control call; out is cut down to the bytes the call reported as returned.
struct Reply {
  bool ok = false;
  int error = 0;
  std::vector<uint8_t> out;
};

// Fixture that runs the driver inside a host in the test process. Time moves only through Tick, so
// lease tests need no waiting. Boot hands options to a new host, so a test sets its faults before
// Start; changing them later takes SetOptions on the running host.
class HidHost : public TempRootTest {
 protected:
  // Clears both environment variables first, so that a value inherited from the shell cannot
  // change the caller's identity or switch on test mode. The tests that need them set them
  // afterwards.
  void SetUp() override {
    TempRootTest::SetUp();
    ::unsetenv("QEL_IDENTITY");
    ::unsetenv("QEL_HID_TEST_MODE");
    // The callback captures the fixture, so the host must be gone before the fixture is.
    options.tickMs = [this] { return now.load(); };
    options.compositor = false;
    platform::trace::EnableInProcess(qelhid::kTraceProviderName, platform::trace::kInformation);
    // Tests count events by name, often expecting exactly one, so none may remain from an earlier
    // test.
    platform::trace::ClearEvents(qelhid::kTraceProviderName);
    platform::setup::DeviceNode node;
    int error = 0;
    ASSERT_TRUE(platform::setup::CreateNode("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", &node, &error));
    ASSERT_TRUE(platform::setup::SetHardwareIds(node.instanceId, {"Root\\QelHid"}, &error));
    ASSERT_TRUE(platform::setup::RegisterNode(node.instanceId, &error));
    instanceId = node.instanceId;
  }
  // The handle is closed before the host that serves it is destroyed, and both go before the base
  // class tears down.
  void TearDown() override {
    handle.reset();
    host.reset();
    ::unsetenv("QEL_IDENTITY");
    ::unsetenv("QEL_HID_TEST_MODE");
    platform::trace::EnableInProcess(qelhid::kTraceProviderName, 0);
    TempRootTest::TearDown();
  }

  // Returns the status of adding the device instead of asserting on it, so that the failed-start
  // test can compare it. Loading the driver's entry is expected to succeed in either case.
  NTSTATUS Boot() {
    host = std::make_unique<DriverHost>(options);
    std::string error;
    EXPECT_TRUE(host->LoadEntry(qelhid::HidDriverEntry, "QelHidUm", &error)) << error;
    return host->AddDevice(instanceId, "QelHidUm", kSecurity);
  }
  void Start() {
    ASSERT_EQ(STATUS_SUCCESS, Boot());
    Open();
  }
  // Opens the single HID interface, dropping the previous handle first. Tests that change
  // QEL_IDENTITY call this again so that the handle is opened under the new identity.
  void Open() {
    handle.reset();
    auto paths = platform::ListDeviceInterfaces(platform::kHidInterfaceGuid);
    ASSERT_EQ(1u, paths.size());
    int err = 0;
    handle = platform::OpenDevice(paths[0], &err);
    ASSERT_NE(nullptr, handle) << err;
  }
  // Sends one control code and captures result, error and output. Since got starts at 0, a failure
  // that reports no bytes leaves out empty.
  Reply Call(uint32_t code, const std::vector<uint8_t>& in = {}, uint32_t outLen = 0) {
    Reply r;
    r.out.assign(outLen, 0);
    uint32_t got = 0;
    r.ok = platform::DeviceIoControl(*handle, code, in.data(), uint32_t(in.size()), r.out.data(), outLen, &got,
                                     &r.error);
    r.out.resize(got);
    return r;
  }
  Reply Submit(const std::vector<std::vector<uint8_t>>& records) {
    return Call(platform::kIoctlHidSubmit, Batch(records));
  }
  Reply SetLease(uint32_t ms, uint32_t version = 1) { return Call(platform::kIoctlHidSetLease, Lease(ms, version)); }
  // The reply is exactly 40 bytes. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value; ParseInfo gives an all-zero Info if the reply is short.
  Info GetInfo() {
    auto r = Call(platform::kIoctlHidGetInfo, {}, 40);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(40u, r.out.size());
    return ParseInfo(r.out);
  }
  // Advances the clock and runs the timers that are due.
  void Tick(uint64_t ms) {
    now += ms;
    host->RunDueTimers();
  }
  // An empty optional means the value is absent, which tests can tell apart from a stored 0.
  std::optional<uint32_t> RegistryValue(const char* name) {
    return platform::ReadDword(platform::Hive::LocalMachine, platform::wdf::DeviceHardwareKeyPath(instanceId), name);
  }
  std::vector<platform::trace::EventRecord> EventsNamed(const std::string& name) {
    std::vector<platform::trace::EventRecord> out;
    for (auto& e : platform::trace::Events(qelhid::kTraceProviderName))
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Expects the field to hold a uint64_t; std::get throws for any other alternative. A missing
  // field fails the test and yields 0.
  static uint64_t FieldU(const platform::trace::EventRecord& e, const std::string& name) {
    for (auto& f : e.fields)
      if (f.name == name) return std::get<uint64_t>(f.value);
    ADD_FAILURE() << "no field " << name << " in " << e.name;
    return 0;
  }
  // Reading does not consume the reports, so the counts in a test are totals since its start.
  std::vector<platform::vhf::SinkReport> Sink() { return platform::vhf::ReadSink(); }

  std::atomic<uint64_t> now{100000};
  HostOptions options;
  std::unique_ptr<DriverHost> host;
  std::unique_ptr<platform::DeviceHandle> handle;
  std::string instanceId;
};

TEST_F(HidHost, StartWritesDiagnosticsAndBringsUpTheDeviceNodes) {
  Start();
  // Step 3 with status 0 marks a completed start. The failed-start test below ties steps 1, 2, 10,
  // 11 and 12 to their failures.
  EXPECT_EQ(3u, RegistryValue("LastStartStep"));
  EXPECT_EQ(0u, RegistryValue("LastStartStatus"));
  const Info info = GetInfo();
  EXPECT_EQ(3u, info.caps);
  EXPECT_EQ(1u, info.ready);
  EXPECT_EQ(10u, info.maxContacts);
  EXPECT_EQ(0x7FFFu, info.logicalMax);
  EXPECT_EQ(3000u, info.leaseMs);
  EXPECT_EQ(0u, info.submit);

  ASSERT_EQ(1u, EventsNamed("DriverLoaded").size());
  EXPECT_EQ(3u, FieldU(EventsNamed("DriverLoaded")[0], "Caps"));
  EXPECT_EQ(1u, EventsNamed("DeviceAdded").size());
  ASSERT_EQ(1u, EventsNamed("VhfStarted").size());
  EXPECT_EQ(978u, FieldU(EventsNamed("VhfStarted")[0], "DescLen"));

  auto devices = platform::vhf::StartedDevices();
  ASSERT_EQ(1u, devices.size());
  EXPECT_EQ(0x1D6B, devices[0].vendorId);
  EXPECT_EQ(0x5145, devices[0].productId);
  EXPECT_EQ(1, devices[0].version);
  EXPECT_EQ(0xB2C3D4E5u, devices[0].containerId.Data1);
  EXPECT_EQ(0x7C, devices[0].containerId.Data4[7]);
  EXPECT_EQ(978u, devices[0].descriptorLength);

  // The collections' grandparent is the driver's node, whose hardware id names the driver.
  auto ids = platform::setup::ListDeviceIds("HID");
  // The device above the collections also has an id containing HID_DEVICE_SYSTEM_VHF, so the &COL
  // part is what picks out the collection nodes.
  std::vector<std::string> collections;
  for (auto& id : ids)
    if (id.find("HID_DEVICE_SYSTEM_VHF&COL") != std::string::npos) collections.push_back(id);
  ASSERT_EQ(3u, collections.size());
  EXPECT_NE(std::string::npos, collections[0].find("&COL01"));
  EXPECT_NE(std::string::npos, collections[2].find("&COL03"));
  for (auto& c : collections) {
    auto parent = platform::setup::ParentOf(c);
    ASSERT_TRUE(parent);
    // A find result of 0 means the parent's id begins with this prefix.
    EXPECT_EQ(0u, parent->find("HID\\HID_DEVICE_SYSTEM_VHF\\"));
    auto grandparent = platform::setup::ParentOf(*parent);
    ASSERT_TRUE(grandparent);
    EXPECT_EQ(instanceId, *grandparent);
    auto hw = platform::setup::HardwareIdsOf(*grandparent);
    ASSERT_TRUE(hw);
    EXPECT_EQ("Root\\QelHid", hw->at(0));
  }
  auto hw1 = platform::setup::HardwareIdsOf(collections[0]);
  ASSERT_TRUE(hw1);
  // The id carries the usage page and usage of the first top-level collection, 0x0D and 0x04, as
  // the descriptor declares them.
  EXPECT_NE(hw1->end(), std::find(hw1->begin(), hw1->end(), "HID_DEVICE_UP:000D_U:0004"));

  // Removal takes the virtual HID device and its nodes away.
  handle.reset();
  host->RemoveDevice(instanceId);
  EXPECT_TRUE(platform::vhf::StartedDevices().empty());
  EXPECT_TRUE(platform::setup::ListDeviceIds("HID").empty());
}

// Injects one fault at a time and checks that the same step and status reach the caller's return
// value, the registry and the trace, with no device, node or interface left over.
TEST_F(HidHost, FailedStartRecordsStepAndStatus) {
  struct Case {
    const char* name;
    void (*set)(HostOptions*);
    uint32_t step;
    NTSTATUS status;
    const char* event;
  };
  // Being constexpr, it can be read by the lambdas below without a capture, and only captureless
  // lambdas convert to the plain function pointer in Case.
  constexpr NTSTATUS kFail = 0xC0000017u;
  const std::vector<Case> cases = {
      {"target create", [](HostOptions* o) { o->ioTargetCreateStatus = kFail; }, 10, kFail, "TargetCreateFailed"},
      {"target open", [](HostOptions* o) { o->ioTargetOpenStatus = kFail; }, 11, kFail, "TargetOpenFailed"},
      {"no file handle", [](HostOptions* o) { o->ioTargetWithoutFileHandle = true; }, 12, 0xC0000008u,
       "TargetHandleNull"},
      {"vhf create", [](HostOptions* o) { o->vhfCreateStatus = kFail; }, 1, kFail, "VhfCreateFailed"},
      {"vhf start", [](HostOptions* o) { o->vhfStartStatus = kFail; }, 2, kFail, "VhfStartFailed"},
  };
  for (const auto& c : cases) {
    // Restored at the end of the loop body, so that faults do not pile up from case to case.
    HostOptions base = options;
    c.set(&options);
    platform::trace::ClearEvents(qelhid::kTraceProviderName);
    EXPECT_EQ(c.status, Boot()) << c.name;
    EXPECT_EQ(c.step, RegistryValue("LastStartStep")) << c.name;
    EXPECT_EQ(c.status, RegistryValue("LastStartStatus")) << c.name;
    EXPECT_EQ(1u, EventsNamed(c.event).size()) << c.name;
    EXPECT_TRUE(EventsNamed("VhfStarted").empty()) << c.name;
    // Nothing of the virtual HID device is left behind.
    EXPECT_TRUE(platform::vhf::StartedDevices().empty()) << c.name;
    EXPECT_TRUE(platform::setup::ListDeviceIds("HID").empty()) << c.name;
    EXPECT_TRUE(platform::ListDeviceInterfaces(platform::kHidInterfaceGuid).empty()) << c.name;
    // Needed before the next Boot: its assignment would build the new host while the old one still
    // exists.
    host.reset();
    options = base;
  }
  // A good start afterwards reads 3 and 0.
  Start();
  EXPECT_EQ(3u, RegistryValue("LastStartStep"));
  EXPECT_EQ(0u, RegistryValue("LastStartStatus"));
}

// The start diagnostics are optional: if the hardware key cannot be opened, the device still
// starts and reports ready.
TEST_F(HidHost, WithoutTheHardwareKeyNothingIsWritten) {
  options.registryOpenStatus = STATUS_ACCESS_DENIED;
  Start();
  EXPECT_FALSE(RegistryValue("LastStartStep"));
  EXPECT_EQ(1u, GetInfo().ready);
}

// The arguments are device index, report ID and length. The answer is the ID byte followed by 10,
// the contact maximum, so a length of 1 is too short, and index 1 fails because only one device is
// started.
TEST_F(HidHost, GetFeatureAnswersContactCountMaximumOnlyForReportOne) {
  Start();
  std::vector<uint8_t> report;
  EXPECT_EQ(STATUS_SUCCESS, platform::vhf::RequestFeature(0, 1, 2, &report));
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x0A}), report);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, platform::vhf::RequestFeature(0, 2, 2, &report));
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(STATUS_INVALID_PARAMETER, platform::vhf::RequestFeature(0, 1, 1, &report));
  EXPECT_EQ(platform::STATUS_NO_SUCH_DEVICE, platform::vhf::RequestFeature(1, 1, 2, &report));
}

TEST_F(HidHost, LeaseLapseLiftsTwoContactsOnceThenNothing) {
  Start();
  // Flag 1 marks both contacts as down, so the driver now holds touch input under the default
  // lease of 3000 ms.
  ASSERT_TRUE(Submit({TouchRecord({{3, 1, 1000, 2000}, {4, 1, 3000, 4000}})}).ok);
  ASSERT_EQ(1u, Sink().size());
  // Up to 3 s after the SUBMIT nothing happens; the tick after lifts both contacts.
  for (int i = 0; i < 3; ++i) Tick(1000);
  EXPECT_EQ(1u, Sink().size());
  // The clock is now 4000 ms past the SUBMIT; at exactly 3000 ms the lease had not yet lapsed.
  Tick(1000);
  auto reports = Sink();
  ASSERT_EQ(2u, reports.size());
  auto lift = testing_support::DecodeHidReport(reports[1].bytes);
  ASSERT_EQ(1, lift.kind);
  ASSERT_EQ(2u, lift.touch.contacts.size());
  // A slot takes 10 bytes after the ID, so bytes 1 and 11 are the flags of the first two slots.
  // 0x01 keeps confidence while tip and in-range are off, and the positions stay those last
  // submitted.
  EXPECT_EQ(0x01, lift.bytes[1]);
  EXPECT_EQ(0x01, lift.bytes[11]);
  EXPECT_EQ(3, lift.touch.contacts[0].id);
  EXPECT_EQ(1000, lift.touch.contacts[0].x);
  EXPECT_EQ(4000, lift.touch.contacts[1].y);
  EXPECT_EQ(1u, GetInfo().leaseExpired);
  ASSERT_EQ(1u, EventsNamed("LeaseExpired").size());
  EXPECT_EQ(1u, FieldU(EventsNamed("LeaseExpired")[0], "Count"));
  Tick(1000);
  Tick(1000);
  // After the release nothing is held, so later ticks send no report and do not count another
  // lapse.
  EXPECT_EQ(2u, Sink().size());
  EXPECT_EQ(1u, GetInfo().leaseExpired);

  testing_support::HidConsumer consumer;
  consumer.ApplyAll(Sink());
  EXPECT_TRUE(consumer.ContactsDown().empty());
}

TEST_F(HidHost, LeaseReleasesPenAndKeysAndRenewsWithEachSubmit) {
  Start();
  ASSERT_TRUE(Submit({PenRecord(0x11, 10, 20, 300), KeyRecord(0x01, {4})}).ok);
  Tick(2500);
  ASSERT_TRUE(Submit({Record(7)}).ok);  // only an unknown kind: still renews the lease
  Tick(1000);
  Tick(1000);
  // The clock stands at 4500 ms, but only 2000 ms after the second SUBMIT. Without the renewal,
  // the tick at 3500 ms would already have released pen and keys.
  EXPECT_EQ(2u, Sink().size());
  Tick(1000);
  Tick(1000);
  auto frames = testing_support::DecodeHidReports(Sink());
  ASSERT_EQ(4u, frames.size());
  EXPECT_EQ(2, frames[2].kind);
  // The report ID is zeroed in a copy so that the other 11 bytes can be compared with zeros in one
  // step.
  EXPECT_EQ(std::vector<uint8_t>(12, 0), [&] { auto b = frames[2].bytes; b[0] = 0; return b; }());
  EXPECT_EQ((std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0}), frames[3].bytes);
  // The batch with the unknown kind produced no report but still counts as a SUBMIT.
  EXPECT_EQ(2u, GetInfo().submit);
}

// A non-zero lease is clamped to 1000..30000 ms, so 500 becomes 1000 and 45000 becomes 30000. Zero
// is not clamped but refused, and a refused request leaves the stored lease as it was.
TEST_F(HidHost, SetLeaseClampsAndRefusesZeroOutsideTestMode) {
  Start();
  struct Case {
    uint32_t asked, stored;
  };
  for (auto c : std::vector<Case>{{500, 1000}, {1, 1000}, {45000, 30000}, {1000, 1000}, {30000, 30000}, {2500, 2500}}) {
    EXPECT_TRUE(SetLease(c.asked).ok) << c.asked;
    EXPECT_EQ(c.stored, GetInfo().leaseMs) << c.asked;
  }
  auto zero = SetLease(0);
  EXPECT_FALSE(zero.ok);
  EXPECT_EQ(platform::ERROR_INVALID_PARAMETER, zero.error);
  EXPECT_EQ(2500u, GetInfo().leaseMs);
  auto v2 = SetLease(2000, 2);
  EXPECT_FALSE(v2.ok);
  EXPECT_EQ(platform::ERROR_REVISION_MISMATCH, v2.error);
  // Four bytes hold the version but not the milliseconds.
  auto shortIn = Call(platform::kIoctlHidSetLease, {1, 0, 0, 0});
  EXPECT_FALSE(shortIn.ok);
  EXPECT_EQ(platform::ERROR_INSUFFICIENT_BUFFER, shortIn.error);
  EXPECT_EQ(2500u, GetInfo().leaseMs);
}

TEST_F(HidHost, LeaseZeroInTestModeHoldsInput) {
  ::setenv("QEL_HID_TEST_MODE", "1", 1);
  Start();
  ASSERT_TRUE(SetLease(0).ok);
  EXPECT_EQ(0u, GetInfo().leaseMs);
  ASSERT_TRUE(Submit({TouchRecord({{1, 1, 5, 5}})}).ok);
  // Forty seconds is longer than the largest lease that can be set, so the contact stays down only
  // because 0 turns expiry off.
  for (int i = 0; i < 40; ++i) Tick(1000);
  EXPECT_EQ(1u, Sink().size());
  EXPECT_EQ(0u, GetInfo().leaseExpired);
}

// Refusal works on whole batches: one keyboard record from another identity also stops the touch
// record beside it, and the batch is not counted.
TEST_F(HidHost, KeyboardRecordsOnlyFromTheConsoleUser) {
  Start();
  const auto keys = KeyRecord(0x02, {0x04});
  for (const char* who : {"user:mallory", "admin:other", "system"}) {
    ::setenv("QEL_IDENTITY", who, 1);
    Open();
    // The whole batch is refused, its touch record too.
    auto r = Submit({TouchRecord({{1, 1, 5, 5}}), keys});
    EXPECT_FALSE(r.ok) << who;
    EXPECT_EQ(platform::ERROR_ACCESS_DENIED, r.error) << who;
    // Touch alone is fine for any caller the interface admits.
    EXPECT_TRUE(Submit({TouchRecord({{1, 0, 5, 5}})}).ok) << who;
  }
  // One touch-only batch per identity was accepted; the three refused ones are missing from the
  // count.
  EXPECT_EQ(3u, GetInfo().submit);
  auto frames = testing_support::DecodeHidReports(Sink());
  ASSERT_EQ(3u, frames.size());
  for (auto& f : frames) EXPECT_EQ(1, f.kind);

  ::setenv("QEL_IDENTITY", "user:console", 1);
  Open();
  ASSERT_TRUE(Submit({keys}).ok);
  ASSERT_TRUE(Submit({KeyRecord(0, {})}).ok);
  testing_support::HidConsumer consumer;
  consumer.ApplyAll(Sink());
  // The earlier touch frames lifted a contact that was never down, so they add no events here.
  EXPECT_EQ((std::vector<std::string>{"keys 02 4", "keys 00 "}), consumer.Events());

  // A service is not admitted to the interface at all.
  ::setenv("QEL_IDENTITY", "service", 1);
  auto paths = platform::ListDeviceInterfaces(platform::kHidInterfaceGuid);
  int err = 0;
  // The interface is still listed for a service; it is the open that fails.
  EXPECT_EQ(nullptr, platform::OpenDevice(paths.at(0), &err));
  EXPECT_EQ(platform::ERROR_ACCESS_DENIED, err);
}

// Each bad request must fail with its own error and leave the counters, the sink and the lease
// untouched.
TEST_F(HidHost, BadRequestsChangeNothing) {
  Start();
  ASSERT_TRUE(Submit({TouchRecord({{1, 1, 5, 5}})}).ok);
  const auto one = TouchRecord({{2, 1, 9, 9}});
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int error;
  };
  // The 33 records are really present, so that case fails on the count alone. 97 bytes is one
  // short of a single record (8 + 90), let alone the 188 that two need.
  const std::vector<Case> cases = {
      {"no input", {}, platform::ERROR_INSUFFICIENT_BUFFER},
      {"seven bytes", cut(Batch({one}), 7), platform::ERROR_INSUFFICIENT_BUFFER},
      {"count 0", Batch({}, 1, 0), platform::ERROR_INVALID_PARAMETER},
      {"count 33", Batch(std::vector<std::vector<uint8_t>>(33, one)), platform::ERROR_INVALID_PARAMETER},
      {"count 2 in 97 bytes", cut(Batch({one, one}), 97), platform::ERROR_INSUFFICIENT_BUFFER},
      {"version 2", Batch({one}, 2), platform::ERROR_REVISION_MISMATCH},
  };
  for (const auto& c : cases) {
    auto r = Call(platform::kIoctlHidSubmit, c.in);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(c.error, r.error) << c.name;
  }
  auto unknown = Call(0xBA00C, Batch({one}));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(platform::ERROR_INVALID_FUNCTION, unknown.error);
  // One byte less than the 40-byte reply.
  auto shortInfo = Call(platform::kIoctlHidGetInfo, {}, 39);
  EXPECT_FALSE(shortInfo.ok);
  EXPECT_EQ(platform::ERROR_INSUFFICIENT_BUFFER, shortInfo.error);

  const Info info = GetInfo();
  EXPECT_EQ(1u, info.submit);
  EXPECT_EQ(1u, info.report);
  EXPECT_EQ(1u, Sink().size());
  // The refused batches did not renew the lease: contact 1 is lifted on time.
  for (int i = 0; i < 4; ++i) Tick(1000);
  EXPECT_EQ(2u, Sink().size());
}

TEST_F(HidHost, CountersAndRejectedReports) {
  Start();
  // count 1 in exactly 98 bytes; then a batch of touch (12 contacts claimed), pen and an unknown kind.
  ASSERT_EQ(98u, Batch({PenRecord(0x10, 1, 1)}).size());
  ASSERT_TRUE(Submit({PenRecord(0x10, 1, 1)}).ok);
  std::vector<Contact> ten;
  for (uint8_t i = 0; i < 10; ++i) ten.push_back({i, 1, i, i});
  ASSERT_TRUE(Submit({TouchRecord(ten, 12), PenRecord(0x14, 7, 8, 9), Record(0)}).ok);
  Info info = GetInfo();
  EXPECT_EQ(2u, info.submit);
  // Pen, touch and pen make three reports; the record of kind 0 adds none.
  EXPECT_EQ(3u, info.report);
  auto frames = testing_support::DecodeHidReports(Sink());
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(10u, frames[1].touch.contacts.size());
  // The contact count follows the ID and ten 10-byte slots, at offset 101, and is capped at 10
  // although the record claimed 12.
  EXPECT_EQ(10, frames[1].bytes[101]);
  // The record's 0x14 arrives as 0x18 because bits 2 and 3 trade places in the report.
  EXPECT_EQ(0x18, frames[2].bytes[1]);

  // Reports the system rejects are not counted and are traced.
  options.vhfSubmitStatus = STATUS_DEVICE_NOT_READY;
  // Swaps the options of the running host, so the fault applies to the next report.
  host->SetOptions(options);
  ASSERT_TRUE(Submit({KeyRecord(1, {})}).ok);
  info = GetInfo();
  // The batch itself succeeded, so submit rises to 3 while report stays at 3 for the rejected key
  // report.
  EXPECT_EQ(3u, info.submit);
  EXPECT_EQ(3u, info.report);
  auto failed = EventsNamed("ReadSubmitFailed");
  ASSERT_EQ(1u, failed.size());
  EXPECT_EQ(3u, FieldU(failed[0], "ReportId"));
  EXPECT_EQ(STATUS_DEVICE_NOT_READY, FieldU(failed[0], "Status"));
}

TEST_F(HidHost, ReportsReadAsTouchPenAndKeyEvents) {
  Start();
  ASSERT_TRUE(Submit({TouchRecord({{1, 1, 100, 100}})}).ok);
  ASSERT_TRUE(Submit({TouchRecord({{1, 1, 150, 120}, {2, 1, 500, 500}})}).ok);
  ASSERT_TRUE(Submit({TouchRecord({{1, 0, 150, 120}, {2, 1, 500, 500}})}).ok);
  ASSERT_TRUE(Submit({TouchRecord({{2, 0, 500, 500}})}).ok);
  ASSERT_TRUE(Submit({PenRecord(0x10, 10, 10)}).ok);
  ASSERT_TRUE(Submit({PenRecord(0x11, 10, 10, 2048)}).ok);
  ASSERT_TRUE(Submit({PenRecord(0x13, 12, 10, 2048)}).ok);
  ASSERT_TRUE(Submit({PenRecord(0x10, 12, 10)}).ok);
  ASSERT_TRUE(Submit({PenRecord(0x18, 12, 10)}).ok);
  ASSERT_TRUE(Submit({PenRecord(0x00, 0, 0)}).ok);
  testing_support::HidConsumer consumer;
  consumer.ApplyAll(Sink());
  // Only changes become events: contact 2 stays put in the third batch and gives no line. Going
  // from 0x13 to 0x10 drops barrel and tip together, hence barrel off, pen up and a hover at the
  // new position.
  const std::vector<std::string> expected = {
      "down 1 100 100", "move 1 150 120", "down 2 500 500", "up 1",          "up 2",
      "pen hover 10 10", "pen down 10 10 2048", "barrel on",   "barrel off", "pen up",
      "pen hover 12 10", "eraser on",          "eraser off",  "pen out"};
  EXPECT_EQ(expected, consumer.Events());
}

}  // namespace
