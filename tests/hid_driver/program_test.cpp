// The virtual HID driver in the qel-driverhost program, installed with
// qeldevnode, reached over its control interface from this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/devices/qel_devices.h"
#include "platform/setup/device_tree.h"
#include "platform/stores/registry.h"
#include "platform/wdf/driver_host.h"
#include "platform/wdf/vhf.h"
#include "tests/hid_driver/records.h"
#include "tests/support/child_process.h"
#include "tests/support/hid_driver_fixture.h"
#include "tests/support/hid_sink_decoder.h"

namespace {

using namespace hidtest;

bool Call(platform::DeviceHandle& h, uint32_t code, const std::vector<uint8_t>& in, int* error = nullptr) {
  uint32_t got = 0;
  int e = 0;
  const bool ok = platform::DeviceIoControl(h, code, in.data(), uint32_t(in.size()), nullptr, 0, &got, &e);
  if (error) *error = e;
  return ok;
}

TEST_F(HidDriverTest, TouchesReachTheSinkAndTheLeaseLiftsThemOnRealTime) {
  platform::vhf::ClearSink();
  auto h = OpenHid();
  ASSERT_NE(nullptr, h);
  // The driver host runs without test mode: no lease of 0.
  int error = 0;
  EXPECT_FALSE(Call(*h, platform::kIoctlHidSetLease, Lease(0), &error));
  EXPECT_EQ(platform::ERROR_INVALID_PARAMETER, error);
  ASSERT_TRUE(Call(*h, platform::kIoctlHidSetLease, Lease(1000)));
  ASSERT_TRUE(Call(*h, platform::kIoctlHidSubmit, Batch({TouchRecord({{5, 1, 16000, 8000}, {6, 1, 100, 200}})})));

  testing_support::HidConsumer consumer;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        consumer = {};
        consumer.ApplyAll(platform::vhf::ReadSink());
        return consumer.Events().size() == 4;
      },
      5000));
  EXPECT_EQ((std::vector<std::string>{"down 5 16000 8000", "down 6 100 200", "up 5", "up 6"}), consumer.Events());

  // The device nodes of the virtual HID device hang beneath the installed node.
  std::vector<std::string> collections;
  for (auto& id : platform::setup::ListDeviceIds("HID"))
    if (id.find("HID_DEVICE_SYSTEM_VHF&COL") != std::string::npos) collections.push_back(id);
  ASSERT_EQ(3u, collections.size());
  auto grandparent = platform::setup::ParentOf(*platform::setup::ParentOf(collections[0]));
  ASSERT_TRUE(grandparent);
  auto hw = platform::setup::HardwareIdsOf(*grandparent);
  ASSERT_TRUE(hw && !hw->empty());
  EXPECT_NE(std::string::npos, hw->at(0).find("QelHid"));
  EXPECT_EQ(3u, platform::ReadDword(platform::Hive::LocalMachine,
                                    platform::wdf::DeviceHardwareKeyPath(*grandparent), "LastStartStep"));

  // Removing the node takes the interface and the nodes away.
  h.reset();
  ASSERT_EQ(RunTool("qeldevnode", {"remove", "Root\\QelHid"}), 0);
  EXPECT_TRUE(testing_support::WaitFor(
      [] { return platform::ListDeviceInterfaces(platform::kHidInterfaceGuid).empty(); }, 5000));
  EXPECT_TRUE(testing_support::WaitFor([] { return platform::setup::ListDeviceIds("HID").empty(); }, 5000));
}

}  // namespace
