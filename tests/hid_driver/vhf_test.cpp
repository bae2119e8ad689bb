// The system's side of a virtual HID device: what VhfCreate accepts, the
// length check of submitted reports, feature requests and clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "drivers/hid/hid_descriptor.h"
#include "platform/setup/device_nodes.h"
#include "platform/setup/device_tree.h"
#include "platform/wdf/driver_host.h"
#include "platform/wdf/vhf.h"
#include "tests/support/temp_root.h"

namespace {

// A driver whose only job is to open the local target the virtual HID device needs.
std::atomic<void*> g_file{nullptr};
std::atomic<int> g_cleanups{0};

// Runs while the device is being added. The file handle is stored whatever WdfIoTargetOpen
// returned, while the status of that call is what goes back to the host, so SetUp checks both:
// AddDevice for the status and g_file for the handle.
NTSTATUS ProbePrepare(WDFDEVICE device) {
  WDFIOTARGET target = nullptr;
  NTSTATUS s = WdfIoTargetCreate(device, nullptr, &target);
  if (!NT_SUCCESS(s)) return s;
  WDF_IO_TARGET_OPEN_PARAMS params;
  WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_LOCAL_TARGET_BY_FILE(&params, nullptr);
  s = WdfIoTargetOpen(target, &params);
  g_file = WdfIoTargetWdmGetTargetFileHandle(target);
  return s;
}

// The prepare callback has to be put into init before WdfDeviceCreate, because that call uses up
// init. Set any later, ProbePrepare would not run and g_file would stay unfilled.
NTSTATUS ProbeAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = ProbePrepare;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDFDEVICE device = nullptr;
  return WdfDeviceCreate(&init, nullptr, &device);
}

NTSTATUS ProbeEntry(PDRIVER_OBJECT driver, const char* path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, ProbeAdd);
  return WdfDriverCreate(driver, path, nullptr, &config, nullptr);
}

// Drops the operation handle without calling VhfAsyncOperationComplete, so the feature request
// that led here is left without an answer.
void NeverCompletes(void*, VHFOPERATIONHANDLE, void*, HID_XFER_PACKET*) {}
// The counter runs on over the whole process and is not reset between tests, so a test has to
// compare it with a value taken just before its own VhfDelete.
void Cleanup(void*) { ++g_cleanups; }

class VhfSystem : public TempRootTest {
 protected:
  // The order matters: the temporary root comes first, the node must exist before it is
  // registered, and the driver must be loaded before AddDevice takes it through ProbeAdd and
  // ProbePrepare. After that g_file holds the handle that Config needs.
  void SetUp() override {
    TempRootTest::SetUp();
    platform::setup::DeviceNode node;
    int error = 0;
    ASSERT_TRUE(platform::setup::CreateNode("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", &node, &error));
    ASSERT_TRUE(platform::setup::RegisterNode(node.instanceId, &error));
    host = std::make_unique<platform::wdf::DriverHost>();
    std::string why;
    ASSERT_TRUE(host->LoadEntry(ProbeEntry, "probe", &why)) << why;
    ASSERT_EQ(STATUS_SUCCESS, host->AddDevice(node.instanceId));
    ASSERT_NE(nullptr, g_file.load());
    descriptor = qelhid::ReportDescriptor();
  }
  // The host goes first, so the driver and its device are taken down while the temporary root they
  // were set up on still exists.
  void TearDown() override {
    host.reset();
    TempRootTest::TearDown();
  }
  // The configuration points into descriptor and copies neither bytes nor length later on. After a
  // change to the vector, build a new one, as the tests do, or the pointer and
  // ReportDescriptorLength may no longer fit it.
  VHF_CONFIG Config(void* file) {
    VHF_CONFIG c;
    VHF_CONFIG_INIT(&c, file, static_cast<USHORT>(descriptor.size()), descriptor.data());
    c.EvtVhfCleanup = Cleanup;
    return c;
  }
  // Reads report[0], so the report must not be empty. The id normally equals the first byte;
  // idDelta moves only the id, which gives a packet whose two ids disagree. The packet points at
  // this function's own copy, valid until the return.
  static NTSTATUS Send(VHFHANDLE vhf, std::vector<uint8_t> report, int idDelta = 0) {
    HID_XFER_PACKET p{report.data(), static_cast<ULONG>(report.size()), static_cast<UCHAR>(report[0] + idDelta)};
    return VhfReadReportSubmit(vhf, &p);
  }

  std::unique_ptr<platform::wdf::DriverHost> host;
  std::vector<uint8_t> descriptor;
};

TEST_F(VhfSystem, CreateRefusesBadConfigurations) {
  VHFHANDLE vhf = nullptr;
  int dummy = 0;
  VHF_CONFIG c = Config(nullptr);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, VhfCreate(&c, &vhf));
  c = Config(&dummy);  // not a file the system opened
  EXPECT_EQ(STATUS_INVALID_PARAMETER, VhfCreate(&c, &vhf));
  c = Config(g_file);
  c.ReportDescriptorLength = 0;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, VhfCreate(&c, &vhf));

  const std::vector<uint8_t> whole = descriptor;
  // Without the last End Collection the descriptor does not read.
  descriptor.pop_back();
  c = Config(g_file);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, VhfCreate(&c, &vhf));
  // Readable, but the keyboard's six keys become five: report 3 is 8 bytes.
  descriptor = whole;
  // In HID items 0x95 sets the report count and 0x75 the report size in bits, so the pattern reads
  // as six fields of 8 bits, and at[1] is the count. Lowering it to five takes one byte off the
  // report and leaves the descriptor well formed.
  const std::vector<uint8_t> sixKeys{0x95, 0x06, 0x75, 0x08};
  auto at = std::search(descriptor.begin(), descriptor.end(), sixKeys.begin(), sixKeys.end());
  ASSERT_NE(at, descriptor.end());
  at[1] = 0x05;
  c = Config(g_file);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, VhfCreate(&c, &vhf));
  // The handle has stayed null through all the refusals above: a failed VhfCreate does not write
  // one.
  EXPECT_EQ(nullptr, vhf);
}

TEST_F(VhfSystem, SubmittedReportsMustMatchTheDescriptor) {
  VHF_CONFIG c = Config(g_file);
  VHFHANDLE vhf = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, VhfCreate(&c, &vhf));
  std::vector<uint8_t> pen(12, 0);
  pen[0] = 2;
  EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, Send(vhf, pen));  // not started yet
  ASSERT_EQ(STATUS_SUCCESS, VhfStart(vhf));
  // Empties the sink, so that what is read below can only come from the submissions of this test.
  platform::vhf::ClearSink();

  std::vector<uint8_t> touch(102, 0);
  touch[0] = 1;
  std::vector<uint8_t> shortTouch(101, 0);
  shortTouch[0] = 1;
  std::vector<uint8_t> unknown(9, 0);
  unknown[0] = 4;
  std::vector<uint8_t> featureSized{1, 10};
  EXPECT_NE(STATUS_SUCCESS, Send(vhf, shortTouch));
  EXPECT_NE(STATUS_SUCCESS, Send(vhf, featureSized));
  EXPECT_NE(STATUS_SUCCESS, Send(vhf, unknown));
  // The bytes are a valid touch report with id 1, but the packet says 2, so the refusal comes from
  // the mismatch and not from the length.
  EXPECT_NE(STATUS_SUCCESS, Send(vhf, touch, 1));  // packet id differs from the first byte
  EXPECT_TRUE(platform::vhf::ReadSink().empty());
  EXPECT_EQ(STATUS_SUCCESS, Send(vhf, touch));
  EXPECT_EQ(STATUS_SUCCESS, Send(vhf, pen));
  auto sink = platform::vhf::ReadSink();
  ASSERT_EQ(2u, sink.size());
  EXPECT_EQ(touch, sink[0].bytes);
  EXPECT_EQ(pen, sink[1].bytes);
  EXPECT_EQ(1u, platform::vhf::ReadSink(1).size());

  // No get-feature callback; a bogus operation cannot be completed.
  std::vector<uint8_t> feature;
  EXPECT_EQ(STATUS_NOT_SUPPORTED, platform::vhf::RequestFeature(0, 1, 2, &feature));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, VhfAsyncOperationComplete(nullptr, STATUS_SUCCESS));

  const int before = g_cleanups;
  // By the time this returns, the cleanup callback has run once, and both the started device and
  // its HID node are gone.
  VhfDelete(vhf, true);
  EXPECT_EQ(before + 1, g_cleanups);
  EXPECT_TRUE(platform::vhf::StartedDevices().empty());
  EXPECT_TRUE(platform::setup::ListDeviceIds("HID").empty());
}

TEST_F(VhfSystem, AMissingUhidIsSaidAtMostOnceForTheRun) {
  std::vector<std::string> lines;
  host->SetLogger([&](const std::string& line) { lines.push_back(line); });
  for (int start = 0; start < 3; ++start) {
    VHF_CONFIG c = Config(g_file);
    VHFHANDLE vhf = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, VhfCreate(&c, &vhf));
    ASSERT_EQ(STATUS_SUCCESS, VhfStart(vhf));
    VhfDelete(vhf, true);
  }
  // The logger writes to the local vector, while the host lives on until TearDown, so it has to be
  // detached before the vector goes out of scope.
  host->SetLogger({});
  // Zero lines pass as well, so the check does not depend on whether uhid is present or on which
  // test ran before this one.
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("uhid") != std::string::npos; }),
            1);
  for (const auto& l : lines) EXPECT_EQ(l.find("the sink"), std::string::npos) << l;
}

TEST_F(VhfSystem, AFeatureRequestTheDriverNeverCompletesFails) {
  VHF_CONFIG c = Config(g_file);
  c.EvtVhfAsyncOperationGetFeature = NeverCompletes;
  VHFHANDLE vhf = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, VhfCreate(&c, &vhf));
  ASSERT_EQ(STATUS_SUCCESS, VhfStart(vhf));
  // Starts with one byte in it, so that finding it empty afterwards shows the failed request
  // cleared the buffer.
  std::vector<uint8_t> feature{9};
  EXPECT_EQ(STATUS_UNSUCCESSFUL, platform::vhf::RequestFeature(0, 1, 2, &feature));
  EXPECT_TRUE(feature.empty());
  VhfDelete(vhf, true);
}

}  // namespace
