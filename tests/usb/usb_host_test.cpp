// Listing, the accessory connect, the re-plug and the loop-back self-test against the simulated bus.
#include <thread>

#include "host/links/usb/usb_host.h"
#include "tests/usb/usb_fixture.h"

using host::UsbHost;
using platform::usb::PipeInfo;
using platform::usb::PipeType;
using platform::usb::SimInterface;
using platform::usb::SimPhoneConfig;

namespace {

constexpr uint16_t kVid = 0x04E8, kPid = 0x6860;

class UsbHostTest : public UsbFixture {
 protected:
  void SetUp() override {
    UsbFixture::SetUp();
    sleeps_.clear();
    now_ = 100.0;
    muxStops_ = 0;
    UsbHost::Hooks hooks;
    hooks.sleep = [this](int ms) {
      sleeps_.push_back(ms);
    };
    hooks.nowSeconds = [this] {
      const double t = now_;
      now_ += step_;
      return t;
    };
    hooks.stopUsbMux = [this] { ++muxStops_; };
    host_ = std::make_unique<UsbHost>(hooks);
  }
  void TearDown() override {
    if (host_) host_->WaitIdle();
    host_.reset();
    UsbFixture::TearDown();
  }
  host::UsbHostStatus ConnectAndWait(uint16_t vid = kVid, uint16_t pid = kPid) {
    EXPECT_TRUE(host_->TrySetBusy());
    host_->StartConnect(vid, pid);
    host_->WaitIdle();
    return host_->Status();
  }
  host::UsbHostStatus SelfTestAndWait(int32_t size) {
    EXPECT_TRUE(host_->TrySetBusy());
    host_->StartSelfTest(size);
    host_->WaitIdle();
    return host_->Status();
  }
  // Shortens the idle time-out of both pipes so a missing echo ends quickly; long enough that
  // a read submitted before its write still sees the echo on a loaded machine.
  void ShortPipeTimeouts() {
    std::shared_ptr<platform::usb::Device> d;
    uint8_t in = 0, out = 0;
    ASSERT_TRUE(host_->Connection(&d, &in, &out));
    d->SetPipePolicy(in, {500, false}, nullptr);
    d->SetPipePolicy(out, {500, false}, nullptr);
  }

  std::vector<int> sleeps_;
  double now_ = 100.0;
  double step_ = 0.5;  // each reading of the clock is half a second after the previous one
  int muxStops_ = 0;
  std::unique_ptr<UsbHost> host_;
};

TEST_F(UsbHostTest, ListingFlagsAndroidDevicesAndSkipsFunctions) {
  bus_->AddPhone(SimPhoneConfig{});  // MTP + debug bridge
  SimPhoneConfig camera;
  camera.vid = 0x1234, camera.pid = 0x0001;
  camera.interfaces = {SimInterface{0x06, 0x01, 0x01, {}, false, 0, {}}};  // still image only
  bus_->AddPhone(camera);
  bus_->AddDevice(0x046D, 0xC077, {SimInterface{0x03, 0x01, 0x02, {}, false, 0, {}}});  // a mouse
  const auto list = host_->ListUsbDevices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].hardwareId, "USB\\VID_04E8&PID_6860&REV_0400");
  EXPECT_EQ(list[0].vid, kVid);
  EXPECT_EQ(list[0].pid, kPid);
  EXPECT_TRUE(list[0].android);
  EXPECT_TRUE(list[1].android);
  EXPECT_EQ(list[2].vid, 0x046D);
  EXPECT_FALSE(list[2].android);
}

TEST(AndroidIds, CompatibleIdsThatMarkAPhone) {
  EXPECT_TRUE(UsbHost::HasAndroidCompatibleId({"USB\\MS_COMP_MTP"}));
  EXPECT_TRUE(UsbHost::HasAndroidCompatibleId({"USB\\Class_ff&SubClass_42&Prot_01"}));
  EXPECT_TRUE(UsbHost::HasAndroidCompatibleId({"USB\\Class_03", "USB\\Class_06&SubClass_01&Prot_01"}));
  EXPECT_FALSE(UsbHost::HasAndroidCompatibleId({"USB\\Class_FF&SubClass_42&Prot_03", "USB\\Class_08"}));
  EXPECT_FALSE(UsbHost::HasAndroidCompatibleId({}));
}

TEST_F(UsbHostTest, ConnectSwitchesWaitsForTheAccessoryAndOpensItsPipes) {
  for (uint16_t accPid : {0x2D00, 0x2D01}) {
    SCOPED_TRACE(accPid);
    TearDown();
    SetUp();
    SimPhoneConfig cfg;
    cfg.accessoryPid = accPid;
    cfg.absentListings = 7;  // gone for a while after the start request
    auto phone = bus_->AddPhone(cfg);
    Driver();
    const auto st = ConnectAndWait();
    EXPECT_EQ(st.state, "connected");
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(st.accPid, accPid);
    EXPECT_EQ(st.bulkIn, 0x81);
    EXPECT_EQ(st.bulkOut, 0x01);
    EXPECT_FALSE(st.busy);
    EXPECT_EQ(muxStops_, 1);
    // Each poll waits 100 ms and lists the bus twice (android ids, then the devices).
    EXPECT_GE(sleeps_.size(), 4u);
    EXPECT_LT(sleeps_.size(), 10u);
    for (int ms : sleeps_) EXPECT_EQ(ms, 100);
    std::shared_ptr<platform::usb::Device> d;
    uint8_t in = 0, out = 0;
    ASSERT_TRUE(host_->Connection(&d, &in, &out));
    EXPECT_EQ(d->GetPipePolicy(in).timeoutMs, 2000u);
    EXPECT_EQ(d->GetPipePolicy(out).timeoutMs, 2000u);
    EXPECT_FALSE(d->GetPipePolicy(out).shortPacketTerminate);
    const std::string log = LogText();
    EXPECT_NE(log.find("[usb] connect 04e8:6860 (switch AOA)\r\n"), std::string::npos);
    EXPECT_NE(log.find("[usb] switch AOA OK \xE2\x80\x94 cho 18D1:2D0x xuat hien\r\n"), std::string::npos);
    EXPECT_NE(log.find("[usb] pipe mo OK 18D1:" + std::string(accPid == 0x2D00 ? "2D00" : "2D01") +
                       " in=0x81 out=0x1 -> state=connected (transport se muxStart)\r\n"),
              std::string::npos);
  }
}

TEST_F(UsbHostTest, ConnectFallsBackToWinUsbWithoutTheDriver) {
  auto phone = bus_->AddPhone(SimPhoneConfig{});
  const auto st = ConnectAndWait();
  EXPECT_EQ(st.state, "connected");
  EXPECT_NE(LogText().find("[usb] switch AOA qua WinUSB (interface ADB) OK\r\n"), std::string::npos);
  for (const auto& r : phone->ControlLog()) EXPECT_FALSE(r.viaDriver);
}

TEST_F(UsbHostTest, AnAccessoryIsOpenedAtTheFirstPollWithoutASwitch) {
  SimPhoneConfig cfg;
  cfg.vid = 0x18D1;
  cfg.pid = 0x2D01;
  cfg.interfaces = {cfg.accessory, SimInterface{0xFF, 0x42, 0x01, {}, true, 0, {}}};
  auto phone = bus_->AddPhone(cfg);
  const auto st = ConnectAndWait(0x18D1, 0x2D01);
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.accPid, 0x2D01);
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_TRUE(phone->ControlLog().empty());
  EXPECT_NE(LogText().find("[usb] connect 18d1:2d01 (da o accessory -> mo thang)\r\n"), std::string::npos);
}

TEST_F(UsbHostTest, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<void(SimPhoneConfig&)> phone;
    bool driver;
    bool hideFromDriver;
    const char* error;
    uint16_t accPid;
    size_t sleeps;
  };
  auto adb = [](bool bound, int openError) {
    return [=](SimPhoneConfig& c) {
      c.interfaces = {SimInterface{0x06, 0x01, 0x01, {}, false, 0, {}},
                      SimInterface{0xFF, 0x42, 0x01, {}, bound, openError, {}}};
    };
  };
  const Case cases[] = {
      {"no driver, debug interface not bound", adb(false, 0), false, false, "driver_not_installed", 0, 0},
      {"driver without the phone, debug interface held", adb(true, platform::usb::ERROR_SHARING_VIOLATION), true,
       true, "adb_holds_device", 0, 0},
      {"driver without the phone, debug interface not ours to open", adb(true, platform::ERROR_ACCESS_DENIED), true,
       true, "usb_access_denied", 0, 0},
      {"no accessory support", [](SimPhoneConfig& c) { c.aoaProtocol = 0; }, true, false, "no_aoa_support", 0, 0},
      {"start refused", [](SimPhoneConfig& c) { c.stallRequests = {53}; }, true, false, "aoa_handshake_failed", 0,
       0},
      {"never comes back", [](SimPhoneConfig& c) { c.absentListings = -1; }, true, false, "accessory_not_appear", 0,
       200},
      {"accessory not bound to WinUSB", [](SimPhoneConfig& c) { c.accessory.winUsbBound = false; }, true, false,
       "accessory_open_failed", 0x2D01, 200},
      {"accessory refuses the open", [](SimPhoneConfig& c) { c.accessory.openError = platform::ERROR_ACCESS_DENIED; },
       true, false, "accessory_open_failed", 0x2D01, 200},
      {"interface 0 is not the accessory's", [](SimPhoneConfig& c) { c.accessory.protocol = 1; }, true, false,
       "accessory_open_failed", 0x2D01, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SimPhoneConfig cfg;
    c.phone(cfg);
    auto phone = bus_->AddPhone(cfg);
    if (c.driver) Driver();
    if (c.hideFromDriver) Driver().Hide(kVid, kPid);
    const auto st = ConnectAndWait();
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.accPid, c.accPid);
    EXPECT_FALSE(st.busy);
    EXPECT_EQ(sleeps_.size(), c.sleeps);
    std::shared_ptr<platform::usb::Device> d;
    uint8_t in, out;
    EXPECT_FALSE(host_->Connection(&d, &in, &out));
  }
  EXPECT_NE(LogText().find("[usb] LOI accessory_open_failed 18D1:2D01 (INF WinUSB chua bind?)\r\n"),
            std::string::npos);
}

TEST_F(UsbHostTest, StopEndsTheWaitForTheAccessoryAtOnce) {
  SimPhoneConfig cfg;
  cfg.absentListings = -1;
  auto phone = bus_->AddPhone(cfg);
  Driver();
  // The real waits, which shutdown must not sit out.
  UsbHost real;
  ASSERT_TRUE(real.TrySetBusy());
  real.StartConnect(kVid, kPid);
  while (LogText().find("[usb] switch AOA OK") == std::string::npos) std::this_thread::yield();
  real.Stop();
  real.WaitIdle();
  const auto st = real.Status();
  EXPECT_EQ(st.state, "idle");
  EXPECT_EQ(st.error, "");
  EXPECT_FALSE(st.busy);
  EXPECT_NE(LogText().find("[usb] connect dung: chuong trinh dang thoat"), std::string::npos);
  EXPECT_EQ(LogText().find("accessory_not_appear"), std::string::npos);
}

TEST_F(UsbHostTest, NoAccessorySupportOnTheDriverPathIsFinal) {
  SimPhoneConfig cfg;
  cfg.aoaProtocol = 0;
  auto phone = bus_->AddPhone(cfg);
  Driver();
  ConnectAndWait();
  for (const auto& r : phone->ControlLog()) EXPECT_TRUE(r.viaDriver);
  EXPECT_EQ(LogText().find("WinUSB"), std::string::npos);
  EXPECT_NE(LogText().find("[usb] switch AOA LOI: no_aoa_support\r\n"), std::string::npos);
}

// The pipes of the accessory interface as its descriptors give them.
TEST_F(UsbHostTest, BulkPipesFromTheInterfaceDescriptors) {
  struct Case {
    const char* name;
    std::vector<PipeInfo> pipes;
    uint8_t in, out;  // 0: no_bulk_pipes
  };
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"only IN", {{PipeType::Bulk, 0x81, 512}}, 0, 0},
      {"interrupt, not bulk", {{PipeType::Interrupt, 0x81, 64}, {PipeType::Interrupt, 0x02, 64}}, 0, 0},
      {"first of each direction",
       {{PipeType::Interrupt, 0x83, 64}, {PipeType::Bulk, 0x02, 512}, {PipeType::Bulk, 0x84, 512},
        {PipeType::Bulk, 0x85, 512}, {PipeType::Bulk, 0x03, 512}},
       0x84, 0x02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SimPhoneConfig cfg;
    cfg.accessory.pipes = c.pipes;
    bus_->AddPhone(cfg);
    Driver();
    const auto st = ConnectAndWait();
    if (c.in) {
      EXPECT_EQ(st.state, "connected");
      EXPECT_EQ(st.bulkIn, c.in);
      EXPECT_EQ(st.bulkOut, c.out);
    } else {
      EXPECT_EQ(st.error, "no_bulk_pipes");
      EXPECT_EQ(st.accPid, 0x2D01);
      EXPECT_EQ(st.bulkIn, 0);
      EXPECT_NE(LogText().find("[usb] LOI no_bulk_pipes\r\n"), std::string::npos);
    }
  }
}

TEST_F(UsbHostTest, TheDebugFunctionIsNeverAnAccessoryCandidate) {
  SimPhoneConfig cfg;
  cfg.vid = 0x18D1;
  cfg.pid = 0x2D01;
  cfg.interfaces = {cfg.accessory, SimInterface{0xFF, 0x42, 0x01, {}, true, 0, {}}};
  bus_->AddPhone(cfg);
  const auto paths = host_->FindAccessoryPaths(0x18D1, 0x2D01);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_NE(paths[0].find("&mi_00#"), std::string::npos);
}

TEST_F(UsbHostTest, BusyAdmitsOneWorker) {
  EXPECT_TRUE(host_->TrySetBusy());
  EXPECT_FALSE(host_->TrySetBusy());
  host_->ClearBusy();
  EXPECT_TRUE(host_->TrySetBusy());
  host_->ClearBusy();
}

TEST_F(UsbHostTest, CycleDisablesTheParentThenEnablesIt) {
  auto phone = bus_->AddPhone(SimPhoneConfig{});  // composite: parent and two functions
  std::string reason;
  ASSERT_TRUE(host_->CycleDevice(kVid, kPid, &reason)) << reason;
  EXPECT_EQ(phone->Disables(), 1);
  EXPECT_EQ(phone->Enables(), 1);
  EXPECT_EQ(sleeps_, std::vector<int>{500});
  EXPECT_EQ(host_->ListUsbDevices().size(), 1u);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint16_t pid;
    const char* reason;
  };
  const Case cases[] = {
      {"no such device", [] {}, 0x1111, "cycle_device_not_found"},
      {"disable refused", [&] { phone->FailCycle(true, false); }, kPid, "cycle_disable_failed"},
      {"enable refused", [&] { phone->FailCycle(false, true); }, kPid, "cycle_enable_failed"},
      {"no device list", [&] { bus_->FailListing(true); }, kPid, "cycle_setupdi_fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_FALSE(host_->CycleDevice(kVid, c.pid, &reason));
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(UsbHostTest, CycleOfAnAccessoryBringsThePhoneBackUnderItsOwnIds) {
  auto phone = bus_->AddPhone(SimPhoneConfig{});
  Driver();
  ASSERT_EQ(ConnectAndWait().state, "connected");
  host_->Disconnect();
  std::string reason;
  ASSERT_TRUE(host_->CycleDevice(0x18D1, 0x2D01, &reason)) << reason;
  EXPECT_FALSE(phone->InAccessoryMode());
  const auto list = host_->ListUsbDevices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pid, kPid);
}

// ---- self-test ----

class SelfTest : public UsbHostTest {
 protected:
  void SetUp() override {
    UsbHostTest::SetUp();
    phone_ = bus_->AddPhone(SimPhoneConfig{});
    Driver();
    ASSERT_EQ(ConnectAndWait().state, "connected");
  }
  std::shared_ptr<platform::usb::SimPhone> phone_;
};

TEST_F(SelfTest, SizeZeroEchoesAMebibyte) {
  const auto st = SelfTestAndWait(0);
  EXPECT_TRUE(st.lastTestOk);
  EXPECT_EQ(st.lastTestBytes, 1048576);
  EXPECT_EQ(st.lastTestFirstDiff, -1);
  EXPECT_DOUBLE_EQ(st.lastTestMbps, 2.0 * 1048576 / 1048576 / 0.5);
  EXPECT_EQ(st.state, "connected");
  EXPECT_FALSE(st.busy);
}

TEST_F(SelfTest, FaultyEchoes) {
  struct Case {
    const char* name;
    std::function<void(platform::usb::SimPhone&)> arrange;
    int32_t bytes;
    int32_t firstDiff;
  };
  const Case cases[] = {
      // Bytes after the dropped one arrive one place early; the last one never comes.
      {"one byte dropped", [](auto& p) { p.SetEcho(true, 1000); }, 4095, 1000},
      {"no echo (time-out)", [](auto& p) { p.SetEcho(false); }, 0, -1},
      {"IN pipe stalls", [](auto& p) { p.SetStall(true, false); }, 0, -1},
      {"OUT pipe stalls", [](auto& p) { p.SetStall(false, true); }, 0, -1},
      {"short write", [](auto& p) { p.SetShortWrite(1024); }, 1024, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phone_->SetEcho(true);
    phone_->SetStall(false, false);
    phone_->SetShortWrite(-1);
    c.arrange(*phone_);
    ShortPipeTimeouts();
    const auto st = SelfTestAndWait(4096);
    EXPECT_FALSE(st.lastTestOk);
    EXPECT_EQ(st.lastTestBytes, c.bytes);
    EXPECT_EQ(st.lastTestFirstDiff, c.firstDiff);
    // The rate counts only what came back.
    EXPECT_DOUBLE_EQ(st.lastTestMbps, 2.0 * c.bytes / 1048576 / 0.5);
  }
}

TEST_F(SelfTest, ASizePastTheMaximumFailsWithoutTransfers) {
  ASSERT_TRUE(SelfTestAndWait(64).lastTestOk);
  const auto st = SelfTestAndWait(host::kSelfTestMaxBytes + 1);
  EXPECT_FALSE(st.lastTestOk);
  EXPECT_EQ(st.lastTestBytes, 0);
  EXPECT_EQ(st.state, "connected");
  EXPECT_FALSE(st.busy);
}

TEST_F(SelfTest, NotConnectedEndsAtOnce) {
  host_->Disconnect();
  const auto st = SelfTestAndWait(16);
  EXPECT_FALSE(st.lastTestOk);
  EXPECT_EQ(st.lastTestBytes, 0);
  EXPECT_EQ(st.state, "idle");
}

// A disconnect while the self-test waits for its echo leaves the test's
// handle usable until it ends; the test then reports failure.
TEST_F(SelfTest, DisconnectDuringASelfTestKeepsItsHandleAlive) {
  phone_->SetEcho(false);
  ASSERT_TRUE(host_->TrySetBusy());
  host_->StartSelfTest(4096);
  while (bus_->PendingReads() == 0) std::this_thread::yield();
  host_->Disconnect();
  host_->WaitIdle();
  const auto st = host_->Status();
  EXPECT_EQ(st.state, "idle");
  EXPECT_FALSE(st.lastTestOk);
  EXPECT_EQ(st.lastTestBytes, 0);
}

}  // namespace
