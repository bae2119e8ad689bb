// The overlapped operations of the USB layer (event, cancel, result) and its interface paths.
#include "platform/usb/sim_bus.h"
#include "tests/usb/usb_fixture.h"

namespace usb = platform::usb;

namespace {

class UsbLayerTest : public UsbFixture {
 protected:
  // An accessory already on the bus, its interface opened.
  std::unique_ptr<usb::Device> OpenAccessory(std::shared_ptr<usb::SimPhone>* phoneOut = nullptr) {
    usb::SimPhoneConfig cfg;
    cfg.vid = 0x18D1;
    cfg.pid = 0x2D00;
    cfg.interfaces = {cfg.accessory};
    auto phone = bus_->AddPhone(cfg);
    if (phoneOut) *phoneOut = phone;
    std::vector<usb::DeviceNode> nodes;
    EXPECT_TRUE(bus_->List(&nodes));
    int err = 0;
    auto d = bus_->Open(nodes.back().path, &err);  // the phone just added
    EXPECT_TRUE(d) << err;
    return d;
  }
};

TEST_F(UsbLayerTest, AReadPendsUntilDataAndReportsTheBytes) {
  std::shared_ptr<usb::SimPhone> phone;
  auto d = OpenAccessory(&phone);
  phone->SetEcho(false);
  uint8_t buf[64];
  int err = 0;
  auto t = d->SubmitBulk(0x81, buf, sizeof buf, &err);
  ASSERT_TRUE(t);
  EXPECT_EQ(err, usb::ERROR_IO_PENDING);
  uint32_t bytes = 99;
  EXPECT_FALSE(t->Result(&bytes, &err, false));
  EXPECT_EQ(err, usb::ERROR_IO_INCOMPLETE);
  const uint8_t hello[] = {'h', 'i'};
  phone->SendToHost(hello, 2);
  EXPECT_TRUE(t->Wait(-1));
  EXPECT_TRUE(t->Result(&bytes, &err, false));
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(buf[1], 'i');
}

TEST_F(UsbLayerTest, PendingReadsEndByCancelTimeOutOrUnplug) {
  struct Case {
    const char* name;
    std::function<void(usb::Device&, usb::Transfer&, usb::SimPhone&)> act;
    uint32_t timeoutMs;
    int error;
  };
  const Case cases[] = {
      {"cancel of the operation", [](auto&, auto& t, auto&) { t.Cancel(); }, 0, platform::ERROR_OPERATION_ABORTED},
      {"cancel of the handle", [](auto& d, auto&, auto&) { d.CancelAll(); }, 0, platform::ERROR_OPERATION_ABORTED},
      {"pipe time-out", [](auto&, auto&, auto&) {}, 10, usb::ERROR_SEM_TIMEOUT},
      {"unplugged", [](auto&, auto&, auto& p) { p.Unplug(); }, 0, platform::ERROR_DEVICE_NOT_CONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<usb::SimPhone> phone;
    auto d = OpenAccessory(&phone);
    phone->SetEcho(false);
    d->SetPipePolicy(0x81, {c.timeoutMs, false}, nullptr);
    uint8_t buf[16];
    int err = 0;
    auto t = d->SubmitBulk(0x81, buf, sizeof buf, &err);
    ASSERT_TRUE(t);
    c.act(*d, *t, *phone);
    uint32_t bytes = 0;
    EXPECT_FALSE(t->Result(&bytes, &err, true));
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(bytes, 0u);
  }
}

TEST_F(UsbLayerTest, AnUnpluggedHandleRefusesNewWork) {
  std::shared_ptr<usb::SimPhone> phone;
  auto d = OpenAccessory(&phone);
  phone->Unplug();
  uint8_t buf[4] = {};
  int err = 0;
  EXPECT_FALSE(d->SubmitBulk(0x01, buf, 4, &err));
  EXPECT_EQ(err, platform::ERROR_DEVICE_NOT_CONNECTED);
  uint32_t moved = 0;
  EXPECT_FALSE(d->WritePipe(0x01, buf, 4, &moved, &err));
  std::vector<usb::DeviceNode> nodes;
  ASSERT_TRUE(bus_->List(&nodes));
  EXPECT_TRUE(nodes.empty());
}

TEST(InterfacePath, ParsesOnlyItsOwnForm) {
  uint16_t vid = 0, pid = 0;
  int n = 0;
  std::string loc;
  ASSERT_TRUE(usb::ParseInterfacePath(usb::InterfacePath(0x18D1, 0x2D01, 1, "3-1.2"), &vid, &pid, &n, &loc));
  EXPECT_EQ(vid, 0x18D1);
  EXPECT_EQ(pid, 0x2D01);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(loc, "3-1.2");
  ASSERT_TRUE(usb::ParseInterfacePath(usb::InterfacePath(0x04E8, 0x6860, -1, "1-4"), &vid, &pid, &n, &loc));
  EXPECT_EQ(n, -1);
  for (const char* bad : {"", "\\\\?\\usb#vid_18d1&pid_2d01", "\\\\?\\usb#vid_18d1&pid_2d01##{x}",
                          "\\\\?\\usb#vid_+8d1&pid_2d01#1-1#{x}", "\\\\?\\usb#vid_18d1&pid_2d01&mi_0#1-1#{x}",
                          "\\\\?\\usb#vid_18D1&pid_2d01#1-1#{x}", "\\\\?\\usb#vid_18d1&pid_2d01x#1-1#{x}"}) {
    EXPECT_FALSE(usb::ParseInterfacePath(bad, &vid, &pid, &n, &loc)) << bad;
  }
}

}  // namespace
