// The "com.qel/usb_host" methods, the mux on the accessory and the pushes of both channels.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/method_channel.h"
#include "host/links/usb/usb_host_plugin.h"
#include "tests/emulator/mux/mux_wire.h"
#include "tests/mux/mux_fixture.h"
#include "tests/support/qt_app.h"
#include "tests/usb/usb_fixture.h"

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

namespace {

namespace wire = emu::mux;

class ManualClock : public host::MuxClock {
 public:
  int64_t NowMs() const override { return now_; }
  void Advance(int64_t ms) { now_ += ms; }

 private:
  std::atomic<int64_t> now_{100'000};
};

// The scripted transport, counting the writes that began.
class CountingTransport : public mux_test::ScriptedTransport {
 public:
  CountingTransport(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<int>> writes)
      : ScriptedTransport(std::move(shared), false), writes_(std::move(writes)) {}
  bool Write(host::MuxLink& link, const uint8_t* data, uint32_t len, int timeoutMs, bool fatal) override {
    ++*writes_;
    return ScriptedTransport::Write(link, data, len, timeoutMs, fatal);
  }

 private:
  std::shared_ptr<std::atomic<int>> writes_;
};

size_t ProcessThreads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return size_t(std::distance(begin(tasks), end(tasks)));
}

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
    link_ = std::make_unique<host::MuxLink>(clock_);
    plugin_ = std::make_unique<host::UsbHostPlugin>(
        std::make_unique<engine::MethodChannel>(&messenger_, "com.qel/usb_host"),
        std::make_unique<engine::MethodChannel>(&messenger_, "com.qel/rev_mux"), hooks, *link_);
  }
  void TearDown() override {
    Open();
    plugin_.reset();
    link_.reset();
    UsbFixture::TearDown();
  }
  // A phone opened as an accessory: state "connected".
  std::shared_ptr<platform::usb::SimPhone> Connected() {
    auto phone = bus_->AddPhone(platform::usb::SimPhoneConfig{});
    Driver();
    Open();
    EXPECT_EQ(Call("connect", {{"vid", 0x04E8}, {"pid", 0x6860}}).kind, MethodReply::Kind::kSuccess);
    plugin_->Usb().WaitIdle();
    EXPECT_EQ(Status().at("state"), EncodableValue("connected"));
    return phone;
  }
  // What muxPoll took so far.
  void Poll() {
    const MethodReply r = Call("muxPoll");
    const auto& m = *r.value.get_if<EncodableMap>();
    polledRunning_ = m.at("running") == EncodableValue(true);
    for (const auto& e : *m.at("events").get_if<engine::EncodableList>()) polledEvents_.push_back(*e.get_if<std::string>());
    for (const auto& p : *m.at("packets").get_if<engine::EncodableList>()) polledPackets_.push_back(p);
  }
  bool Polled(const std::string& event) {
    Poll();
    return std::find(polledEvents_.begin(), polledEvents_.end(), event) != polledEvents_.end();
  }
  static EncodableMap Data(const std::string& text, std::optional<EncodableValue> channel = {}) {
    EncodableMap m{{"data", std::vector<uint8_t>(text.begin(), text.end())}};
    if (channel) m["channel"] = *channel;
    return m;
  }
  static EncodableValue Packet(int channel, const std::string& text) {
    return EncodableMap{{"channel", channel}, {"data", std::vector<uint8_t>(text.begin(), text.end())}};
  }
  static bool WaitFor(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return cond();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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
  ManualClock clock_;
  std::unique_ptr<host::MuxLink> link_;
  std::unique_ptr<host::UsbHostPlugin> plugin_;
  bool polledRunning_ = false;
  std::vector<std::string> polledEvents_;
  engine::EncodableList polledPackets_;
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

TEST_F(UsbHostPluginTest, SelfTestSizesPastTheMaximumAreRefused) {
  Connected();
  for (const int64_t size : {int64_t(host::kSelfTestMaxBytes) + 1, int64_t(INT32_MAX), int64_t(1) << 40}) {
    SCOPED_TRACE(size);
    ExpectError(Call("selfTest", {{"size", EncodableValue(size)}}), "bad_args", "size above 67108864 bytes");
    EXPECT_EQ(Status().at("busy"), EncodableValue(false));
  }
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
}

TEST_F(UsbHostPluginTest, MuxOnTheAccessory) {
  // Refusals before a connection, and while the connect worker runs.
  ExpectError(Call("muxStart"), "not_connected", "not connected");
  ExpectError(Call("muxSend", Data("x")), "mux_not_running", "mux not running");
  ExpectError(Call("controlSend", Data("x")), "mux_not_running", "mux not running");
  bus_->AddPhone(platform::usb::SimPhoneConfig{});
  Driver();
  ASSERT_EQ(Call("connect", {{"vid", 0x04E8}, {"pid", 0x6860}}).kind, MethodReply::Kind::kSuccess);
  ExpectError(Call("muxStart"), "busy", "USB operation in progress");
  Open();
  plugin_->Usb().WaitIdle();

  // The accessory echoes: the host's own SYN comes back and brings the link up. It stays silent first.
  std::shared_ptr<platform::usb::Device> device;
  uint8_t in = 0, out = 0;
  ASSERT_TRUE(plugin_->Usb().Connection(&device, &in, &out));
  ASSERT_EQ(Call("muxStart", {{"loopTest", false}}).value, EncodableValue(true));
  EXPECT_EQ(device->GetPipePolicy(in).timeoutMs, 0u);
  EXPECT_TRUE(device->GetPipePolicy(out).shortPacketTerminate);
  ExpectError(Call("muxStart"), "mux_already_running", "mux already running");
  ExpectError(Call("selfTest", {{"size", 16}}), "mux_active", "stop mux before selfTest");
  EncodableMap st = Status();
  EXPECT_EQ(st.at("muxRunning"), EncodableValue(true));
  EXPECT_EQ(st.at("muxBusyTcp"), EncodableValue(false));
  ASSERT_TRUE(WaitFor([&] { return Polled("mux_up"); }));
  EXPECT_EQ(Status().at("muxUp"), EncodableValue(true));

  ASSERT_EQ(Call("controlSend", Data("HELLO?\n")).value, EncodableValue(true));
  ASSERT_EQ(Call("muxSend", Data("frame", EncodableValue(5))).value, EncodableValue(true));
  // Only the application layer's channels are taken; nothing is cut to its low bits.
  for (const EncodableValue& channel : {EncodableValue(6), EncodableValue(15), EncodableValue(256),
                                        EncodableValue(-1), EncodableValue(int64_t{0x100000000})}) {
    EXPECT_EQ(Call("muxSend", Data("x", channel)).value, EncodableValue(false));
  }
  ExpectError(Call("muxSend", {{"channel", 1}}), "bad_args", "missing data");
  ExpectError(Call("controlSend", {{"data", "text"}}), "bad_args", "missing data");
  ASSERT_TRUE(WaitFor([&] {
    Poll();
    return polledPackets_.size() >= 2;
  }));
  EXPECT_EQ(polledPackets_, (engine::EncodableList{Packet(0, "HELLO?\n"), Packet(5, "frame")}));
  st = Status();
  EXPECT_GE(std::get<int64_t>(st.at("muxFramesTx")), 2);
  EXPECT_GE(std::get<int64_t>(st.at("muxFramesRx")), 2);

  ASSERT_EQ(Call("muxStop").value, EncodableValue(true));
  EXPECT_EQ(device->GetPipePolicy(in).timeoutMs, host::kIdlePipeTimeoutMs);
  EXPECT_FALSE(device->GetPipePolicy(out).shortPacketTerminate);
  EXPECT_EQ(Status().at("muxRunning"), EncodableValue(false));
  ExpectError(Call("muxSend", Data("x")), "mux_not_running", "mux not running");
  Poll();
  EXPECT_FALSE(polledRunning_);
}

TEST_F(UsbHostPluginTest, ControlSendWhileHandshakingIsFalseNotAnError) {
  const auto phone = Connected();
  phone->SetEcho(false);
  ASSERT_EQ(Call("muxStart").value, EncodableValue(true));
  EXPECT_EQ(Call("controlSend", Data("x")).value, EncodableValue(false));
  // The next SYN is echoed.
  phone->SetEcho(true);
  clock_.Advance(1000);
  ASSERT_TRUE(WaitFor([&] { return Polled("mux_up"); }));
  EXPECT_EQ(Call("controlSend", Data("x")).value, EncodableValue(true));
  // disconnect stops the mux on the accessory.
  EXPECT_EQ(Call("disconnect").value, EncodableValue(true));
  EXPECT_FALSE(link_->running());
}

TEST_F(UsbHostPluginTest, AMuxOnTcpIsLeftAlone) {
  Connected();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_TRUE(link_->StartTcp(sv[0]));
  // The device's ACK queues mux_up; no loop runs, so it stays queued for the reverse dial. The
  // link is up a moment before the event is queued: a frame after the ACK marks it done.
  const wire::Bytes bytes = wire::control(wire::kAck) + wire::frame(1, "x");
  ASSERT_EQ(::send(sv[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  ASSERT_TRUE(WaitFor([&] { return link_->FramesReceived() == 1; }));

  ExpectError(Call("connect", {{"vid", 0x04E8}, {"pid", 0x6860}}), "mux_busy_tcp", "mux carries a TCP link");
  ExpectError(Call("muxStart"), "mux_busy_tcp", "mux carries a TCP link");
  ExpectError(Call("muxSend", Data("x")), "mux_not_running", "mux not running");
  const EncodableMap st = Status();
  EXPECT_EQ(st.at("muxRunning"), EncodableValue(false));
  EXPECT_EQ(st.at("muxUp"), EncodableValue(false));
  EXPECT_EQ(st.at("muxBusyTcp"), EncodableValue(true));
  EXPECT_EQ(Call("muxPoll").value,
            EncodableValue(EncodableMap{
                {"running", false}, {"up", false}, {"packets", engine::EncodableList{}}, {"events", engine::EncodableList{}}}));
  EXPECT_EQ(Call("muxStop").value, EncodableValue(true));
  EXPECT_EQ(Call("disconnect").value, EncodableValue(true));
  EXPECT_TRUE(link_->IsLive());
  EXPECT_TRUE(link_->tcp());
  EXPECT_EQ(link_->TakeEvents(), std::vector<std::string>{"mux_up"});
  ::close(sv[1]);
}

TEST_F(UsbHostPluginTest, PushesGoToTheChannelOfTheTransport) {
  testing_support::qtApp();
  std::map<std::string, std::vector<EncodableMap>> pushes;
  for (const char* channel : {"com.qel/usb_host", "com.qel/rev_mux"})
    messenger_.SetHandler(engine::BinaryMessenger::Side::kApp, channel,
                          [&pushes, channel](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
                            if (call.method == "muxPush") pushes[channel].push_back(*engine::AsMap(call.arguments));
                            r->Success();
                          });
  Connected();
  // A loop test on the echoing accessory: ten frames come back before the loop runs.
  ASSERT_EQ(Call("muxStart", {{"loopTest", true}}).value, EncodableValue(true));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Call("muxSend", Data(std::to_string(i), EncodableValue(1))).value, EncodableValue(true));
  ASSERT_TRUE(WaitFor([&] { return link_->FramesReceived() == 10; }));
  // The reader is joined: all ten are queued. The queues outlive the stop.
  link_->Stop();
  plugin_->PushToApp();
  testing_support::spin(20);
  ASSERT_EQ(pushes["com.qel/usb_host"].size(), 1u);
  const EncodableMap& first = pushes["com.qel/usb_host"][0];
  EXPECT_EQ(first.at("packets").get_if<engine::EncodableList>()->size(), 10u);
  EXPECT_EQ(*first.at("events").get_if<engine::EncodableList>(), engine::EncodableList{EncodableValue("mux_up")});
  EXPECT_TRUE(pushes["com.qel/rev_mux"].empty());

  // On TCP the pushes go to the reverse dial's channel.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_TRUE(link_->StartTcp(sv[0]));
  const wire::Bytes ack = wire::control(wire::kAck);
  ASSERT_EQ(::send(sv[1], ack.data(), ack.size(), 0), ssize_t(ack.size()));
  ASSERT_TRUE(testing_support::runUntil([&] { return !pushes["com.qel/rev_mux"].empty(); }));
  EXPECT_EQ(*pushes["com.qel/rev_mux"][0].at("events").get_if<engine::EncodableList>(),
            engine::EncodableList{EncodableValue("mux_up")});
  EXPECT_EQ(pushes["com.qel/usb_host"].size(), 1u);
  link_->Stop();
  ::close(sv[1]);
}

// A device that does not read never holds the platform thread: sends on the accessory queue
// behind a stuck write, and each stop ends that write and the sender.
TEST_F(UsbHostPluginTest, SendsNeverWaitOnAStuckWrite) {
  const size_t threads = ProcessThreads();
  for (const std::string stop : {"disconnect", "muxStop", "the plugin's end"}) {
    SCOPED_TRACE(stop);
    auto pipe = std::make_shared<mux_test::ScriptedTransport::Shared>();
    pipe->mode = mux_test::WriteMode::hold;
    auto writes = std::make_shared<std::atomic<int>>(0);
    // A loop test is up at once.
    ASSERT_TRUE(link_->Start(std::make_unique<CountingTransport>(pipe, writes), true));
    // Frees a platform thread held by a write, so a failure does not hang the test.
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false, freed = false;
    std::thread watchdog([&] {
      std::unique_lock g(mu);
      if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return answered; })) {
        freed = true;
        g.unlock();
        std::lock_guard p(pipe->mu);
        pipe->mode = mux_test::WriteMode::ok;
        pipe->cv.notify_all();
      }
    });
    const MethodReply control = Call("controlSend", Data("a"));
    const MethodReply frame = Call("muxSend", Data("b", EncodableValue(3)));
    {
      std::lock_guard g(mu);
      EXPECT_FALSE(freed) << "a send waited on the device";
      answered = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_EQ(control.value, EncodableValue(true));
    EXPECT_EQ(frame.value, EncodableValue(true));

    // The first frame's write is stuck; the second waits behind it.
    ASSERT_TRUE(WaitFor([&] { return *writes == 1; }));
    if (stop == "the plugin's end")
      plugin_.reset();
    else
      EXPECT_EQ(Call(stop).value, EncodableValue(true));
    EXPECT_FALSE(link_->running());
    EXPECT_EQ(*writes, 1);
    {
      std::lock_guard g(pipe->mu);
      EXPECT_TRUE(pipe->frames.empty());
    }
    // The link's reader and the sender are gone (a joined thread may linger in the listing a
    // moment); the plugin's end also ends the reverse dial's sender.
    const size_t left = stop == "the plugin's end" ? threads - 1 : threads;
    EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == left; })) << ProcessThreads() << " threads, not " << left;
  }
}

}  // namespace
