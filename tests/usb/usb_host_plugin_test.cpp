// The "com.qel/usb_host" methods that do not need the mux link.
#include <condition_variable>
#include <mutex>

#include "engine/method_channel.h"
#include "host/links/usb/usb_host_plugin.h"
#include "tests/usb/usb_fixture.h"

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

namespace {

class UsbHostPluginTest : public UsbFixture {
 protected:
  void SetUp() override {
    UsbFixture::SetUp();
    host::UsbHost::Hooks hooks;
    // The connect worker's waits hold while the gate is shut.
    hooks.sleep = [this](int) {
      std::unique_lock<std::mutex> lock(gateMu_);
      gateCv_.wait(lock, [&] { return open_; });
    };
    plugin_ = std::make_unique<host::UsbHostPlugin>(
        std::make_unique<engine::MethodChannel>(&messenger_, "com.qel/usb_host"),
        std::make_unique<engine::MethodChannel>(&messenger_, "com.qel/rev_mux"), hooks);
  }
  void TearDown() override {
    Open();
    plugin_.reset();
    UsbFixture::TearDown();
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(gateMu_);
      open_ = true;
    }
    gateCv_.notify_all();
  }
  MethodReply Call(const std::string& method, EncodableMap args = {}) {
    MethodReply out;
    plugin_->HandleUsbHostCall(engine::MethodCall{method, args},
                               std::make_unique<engine::MethodResult>([&](MethodReply r) { out = std::move(r); }));
    return out;
  }
  EncodableMap Status() { return *Call("status").value.get_if<EncodableMap>(); }
  static void ExpectError(const MethodReply& r, const char* code, const char* message) {
    EXPECT_EQ(r.kind, MethodReply::Kind::kError);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.message, message);
  }

  engine::BinaryMessenger messenger_;
  std::unique_ptr<host::UsbHostPlugin> plugin_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool open_ = false;
};

TEST_F(UsbHostPluginTest, ConnectArgumentsAndTheBusyFlag) {
  for (const EncodableMap& args : {EncodableMap{{"vid", 0x18D1}, {"pid", 0}}, EncodableMap{{"vid", 0x18D1}},
                                   EncodableMap{{"vid", 0x18D1}, {"pid", int64_t{0x7FFF0000}}},
                                   EncodableMap{{"vid", "18D1"}, {"pid", 0x2D01}}}) {
    ExpectError(Call("connect", args), "bad_args", "missing vid/pid");
    EXPECT_EQ(Status()[EncodableValue("busy")], EncodableValue(false));
  }
  bus_->AddPhone(platform::usb::SimPhoneConfig{});
  Driver();
  // A 64-bit integer counts by its low bits.
  const MethodReply first = Call("connect", {{"vid", int64_t{0x100004E8}}, {"pid", 0x6860}});
  EXPECT_EQ(first.kind, MethodReply::Kind::kSuccess);
  ExpectError(Call("connect", {{"vid", 0x04E8}, {"pid", 0x6860}}), "busy", "USB operation in progress");
  Open();
  plugin_->Usb().WaitIdle();
  const EncodableMap st = Status();
  EXPECT_EQ(st.at("state"), EncodableValue("connected"));
  EXPECT_EQ(st.at("accPid"), EncodableValue(0x2D01));
  EXPECT_EQ(st.at("bulkIn"), EncodableValue(0x81));
  EXPECT_EQ(st.at("busy"), EncodableValue(false));
  EXPECT_EQ(st.at("lastTestFirstDiff"), EncodableValue(-1));
}

TEST_F(UsbHostPluginTest, SelfTestNeedsAConnection) {
  ExpectError(Call("selfTest", {{"size", 16}}), "not_connected", "not connected");
  EXPECT_EQ(Status().at("busy"), EncodableValue(false));
}

TEST_F(UsbHostPluginTest, ListAndCycle) {
  bus_->AddPhone(platform::usb::SimPhoneConfig{});
  const MethodReply list = Call("listDevices");
  ASSERT_EQ(list.kind, MethodReply::Kind::kSuccess);
  const auto* l = list.value.get_if<engine::EncodableList>();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0], EncodableValue(EncodableMap{
                         {"vid", 0x04E8}, {"pid", 0x6860}, {"hwid", "USB\\VID_04E8&PID_6860&REV_0400"}, {"android", true}}));

  ExpectError(Call("cycleDevice", {{"vid", 0x04E8}}), "bad_args", "missing vid/pid");
  ExpectError(Call("cycleDevice", {{"vid", 0x04E8}, {"pid", 0x1111}}), "cycle_device_not_found", "cycle failed");
  Open();
  EXPECT_EQ(Call("cycleDevice", {{"vid", 0x04E8}, {"pid", 0x6860}}).kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(Status().at("state"), EncodableValue("idle"));
  EXPECT_EQ(Call("muxStart").kind, MethodReply::Kind::kNotImplemented);
}

}  // namespace
