// "com.qel/rev_mux" against real loopback sockets: the dial, its refusals and outcomes, the mux
// it starts, and how it stands beside a mux on the accessory.
#include "host/links/rev_dial/reverse_dial_plugin.h"
#include "tests/mux/mux_fixture.h"
#include "tests/mux/tcp_support.h"
#include "tests/support/qt_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace mux_test;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
namespace wire = emu::mux;

namespace {

EncodableValue textList(std::initializer_list<EncodableValue> items) { return EncodableValue(EncodableList(items)); }

EncodableMap dialArgs(EncodableValue ips, EncodableValue port, int32_t timeoutMs = 1000) {
  return {{EncodableValue("ips"), std::move(ips)},
          {EncodableValue("port"), std::move(port)},
          {EncodableValue("timeoutMs"), EncodableValue(timeoutMs)}};
}

// A loopback port that refuses connections.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A loopback listener whose accept queue is full: further connects get no answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Fill the queue.
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
    waitFor([&] { return host::RevDial({"127.0.0.1"}, port, 50).reason == "127.0.0.1 het gio"; }, 3000);
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

class ReverseDialTest : public TcpMuxTest {
 protected:
  ReverseDialTest() {
    testing_support::qtApp();
    messenger.SetHandler(engine::BinaryMessenger::Side::kApp, "com.qel/rev_mux",
                         [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
                           if (call.method == "muxPush") pushes.push_back(call.arguments);
                           result->Success();
                         });
  }
  ~ReverseDialTest() override {
    // The dial worker holds the link: it ends before the link goes.
    testing_support::runUntil([&] { return state() != "dialing"; }, 10000);
    plugin.reset();
  }

  MethodReply call(const std::string& method, EncodableMap args = {}) {
    std::optional<MethodReply> reply;
    messenger.Invoke(engine::BinaryMessenger::Side::kApp, "com.qel/rev_mux",
                     engine::MethodCall{method, EncodableValue(std::move(args))},
                     [&](MethodReply r) { reply = std::move(r); });
    testing_support::runUntil([&] { return reply.has_value(); });
    return reply.value_or(MethodReply::Error("no reply"));
  }
  EncodableMap status() {
    const MethodReply r = call("status");
    const auto* m = engine::AsMap(r.value);
    return m ? *m : EncodableMap{};
  }
  std::string state() { return engine::GetString(status(), "state").value_or("?"); }
  std::string error() { return engine::GetString(status(), "error").value_or("?"); }
  bool dialEnds() {
    return testing_support::runUntil([&] { return state() != "dialing"; }, 10000);
  }
  // Events and channel-0 data that reached the application layer through muxPush.
  std::vector<std::string> pushedEvents() const {
    std::vector<std::string> out;
    for (const auto& p : pushes)
      if (const auto* m = engine::AsMap(p))
        if (const auto* list = engine::GetList(*m, "events"))
          for (const auto& e : *list) out.push_back(*e.get_if<std::string>());
    return out;
  }
  std::string pushedChannel0() const {
    std::string out;
    for (const auto& p : pushes)
      if (const auto* m = engine::AsMap(p))
        if (const auto* list = engine::GetList(*m, "packets"))
          for (const auto& pk : *list) {
            const auto& pm = *engine::AsMap(pk);
            if (engine::GetInt(pm, "channel") == 0) {
              const auto* d = engine::GetBytes(pm, "data");
              out.append(d->begin(), d->end());
            }
          }
    return out;
  }

  engine::BinaryMessenger messenger;
  std::unique_ptr<host::ReverseDialPlugin> plugin = std::make_unique<host::ReverseDialPlugin>(&messenger, link);
  std::vector<EncodableValue> pushes;
};

TEST_F(ReverseDialTest, DialsStartsTheMuxAndPushesWhatArrives) {
  wire::MuxPeer peer;
  const uint16_t port = peer.listen();
  const MethodReply r = call("dial", dialArgs(textList({"127.0.0.1"}), EncodableValue(int32_t(port))));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, EncodableValue(true));
  ASSERT_TRUE(dialEnds());
  auto s = status();
  EXPECT_EQ(engine::GetString(s, "state"), "connected");
  EXPECT_EQ(engine::GetString(s, "peer"), "127.0.0.1");
  EXPECT_EQ(engine::GetString(s, "error"), "");
  EXPECT_EQ(engine::GetBool(s, "muxRunning"), true);
  ASSERT_TRUE(testing_support::runUntil([&] { return !pushedEvents().empty(); }));
  EXPECT_EQ(pushedEvents(), std::vector<std::string>{"mux_up"});
  EXPECT_EQ(engine::GetBool(status(), "muxUp"), true);
  EXPECT_EQ(logCount("[rev] goi ra tablet 127.0.0.1:" + std::to_string(port) + " OK"), 1);

  // Channel 0 both ways.
  const std::vector<uint8_t> line{'C', 'M', 'D', '\n'};
  const MethodReply sent = call("controlSend", {{EncodableValue("data"), EncodableValue(line)}});
  EXPECT_EQ(sent.value, EncodableValue(true));
  EXPECT_TRUE(waitFor([&] { return peer.received(0) == std::vector<std::string>{"CMD\n"}; }));
  peer.send(0, "HELLO:");
  peer.send(0, "d:n\n");
  ASSERT_TRUE(testing_support::runUntil([&] { return pushedChannel0() == "HELLO:d:n\n"; }));
  EXPECT_EQ(call("controlSend").code, "bad_args");
  EXPECT_EQ(call("controlSend").message, "missing data");

  // poll takes what no push has taken yet.
  const auto polled = call("poll");
  const auto* pm = engine::AsMap(polled.value);
  ASSERT_NE(pm, nullptr);
  EXPECT_TRUE(engine::GetList(*pm, "packets")->empty());

  // A dial while the link is live on TCP.
  const MethodReply busy = call("dial", dialArgs(textList({"127.0.0.1"}), EncodableValue(int32_t(port))));
  EXPECT_EQ(busy.code, "mux_busy");
  EXPECT_EQ(busy.message, "tcp");

  // The device goes away: the failure word is pushed; stop leaves the dial idle.
  peer.disconnect();
  ASSERT_TRUE(testing_support::runUntil([&] { return pushedEvents().size() == 2; }));
  EXPECT_EQ(pushedEvents().back(), "tcp_link_lost");
  EXPECT_EQ(engine::GetBool(status(), "muxRunning"), false);
  EXPECT_EQ(call("controlSend", {{EncodableValue("data"), EncodableValue(line)}}).value, EncodableValue(false));
  EXPECT_TRUE(call("stop").ok());
  s = status();
  EXPECT_EQ(engine::GetString(s, "state"), "idle");
  EXPECT_EQ(engine::GetString(s, "peer"), "");
  EXPECT_FALSE(link.running());
}

TEST_F(ReverseDialTest, RefusesBadArguments) {
  struct Case {
    const char* name;
    EncodableMap args;
  };
  const std::vector<Case> cases = {
      {"port 0", dialArgs(textList({"127.0.0.1"}), EncodableValue(int32_t(0)))},
      {"port 65536", dialArgs(textList({"127.0.0.1"}), EncodableValue(int64_t(65536)))},
      {"port missing", {{EncodableValue("ips"), textList({"127.0.0.1"})}}},
      {"port as text", dialArgs(textList({"127.0.0.1"}), EncodableValue("7000"))},
      {"empty list", dialArgs(textList({}), EncodableValue(int32_t(7000)))},
      {"only numbers", dialArgs(textList({EncodableValue(int32_t(127)), EncodableValue(1.5)}), EncodableValue(int32_t(7000)))},
      {"ips not a list", dialArgs(EncodableValue("127.0.0.1"), EncodableValue(int32_t(7000)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MethodReply r = call("dial", c.args);
    EXPECT_EQ(r.code, "bad_args");
    EXPECT_EQ(r.message, "missing ips/port");
  }
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(call("nope").kind, MethodReply::Kind::kNotImplemented);
}

TEST_F(ReverseDialTest, FailedDialsNameTheirReason) {
  const uint16_t refused = closedPort();
  SilentListener silent;
  struct Case {
    const char* name;
    EncodableValue ips;
    uint16_t port;
    std::vector<std::string> reasons;  // any of
  };
  const std::vector<Case> cases = {
      {"refused", textList({"127.0.0.1"}), refused, {"127.0.0.1 tu choi", "127.0.0.1 loi 111"}},
      {"silent, then not an address", textList({"127.0.0.1", "tablet.local"}), silent.port, {"bad_ip tablet.local"}},
      {"silent", textList({"127.0.0.1"}), silent.port, {"127.0.0.1 het gio"}},
      {"outside the network scope", textList({"192.0.2.1"}), refused, {"192.0.2.1 tu choi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(call("dial", dialArgs(c.ips, EncodableValue(int32_t(c.port)), 300)).ok());
    ASSERT_TRUE(dialEnds());
    const auto s = status();
    EXPECT_EQ(engine::GetString(s, "state"), "failed");
    EXPECT_EQ(engine::GetString(s, "peer"), "");
    const std::string err = engine::GetString(s, "error").value_or("");
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), err), c.reasons.end()) << err;
    EXPECT_FALSE(link.running());
  }
  EXPECT_EQ(logCount("[rev] goi ra tablet -:" + std::to_string(silent.port) + " LOI 127.0.0.1 het gio"), 1);
}

TEST_F(ReverseDialTest, StopWhileDialingLeavesTheWorkerToDecide) {
  SilentListener silent;
  ASSERT_TRUE(call("dial", dialArgs(textList({"127.0.0.1"}), EncodableValue(int32_t(silent.port)), 400)).ok());
  EXPECT_EQ(state(), "dialing");
  const MethodReply again = call("dial", dialArgs(textList({"127.0.0.1"}), EncodableValue(int32_t(silent.port))));
  EXPECT_EQ(again.code, "busy");
  EXPECT_EQ(again.message, "dialing");
  EXPECT_TRUE(call("stop").ok());
  EXPECT_EQ(state(), "dialing");
  ASSERT_TRUE(dialEnds());
  EXPECT_EQ(state(), "failed");
  EXPECT_TRUE(call("stop").ok());
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(error(), "127.0.0.1 het gio") << "stop keeps the last reason";
}

// A mux on the accessory: left alone by poll and status, and it wins once up.
TEST_F(ReverseDialTest, BesideAMuxOnTheAccessory) {
  auto usb = std::make_shared<ScriptedTransport::Shared>();
  ASSERT_TRUE(link.Start(std::make_unique<ScriptedTransport>(usb, false), false));
  std::vector<uint8_t> rx;
  const wire::Bytes ack = wire::control(wire::kAck) + wire::frame(0, "usb data");
  ASSERT_TRUE(link.Receive(rx, reinterpret_cast<const uint8_t*>(ack.data()), ack.size()));
  ASSERT_TRUE(link.up());

  auto s = status();
  EXPECT_EQ(engine::GetBool(s, "muxRunning"), false);
  EXPECT_EQ(engine::GetBool(s, "muxUp"), false);
  const auto polled = call("poll");
  EXPECT_TRUE(engine::GetList(*engine::AsMap(polled.value), "packets")->empty());
  EXPECT_TRUE(engine::GetList(*engine::AsMap(polled.value), "events")->empty());
  testing_support::spin();
  EXPECT_TRUE(pushes.empty()) << "the accessory's queue is not pushed on this channel";
  EXPECT_EQ(link.TakePackets().size(), 1u) << "and left for its own channel";
  const std::vector<uint8_t> line{'x'};
  EXPECT_EQ(call("controlSend", {{EncodableValue("data"), EncodableValue(line)}}).value, EncodableValue(false));
  wire::MuxPeer peer;
  const uint16_t port = peer.listen();
  const MethodReply busy = call("dial", dialArgs(textList({"127.0.0.1"}), EncodableValue(int32_t(port))));
  EXPECT_EQ(busy.code, "mux_busy");
  EXPECT_EQ(busy.message, "usb");
  EXPECT_TRUE(call("stop").ok());
  EXPECT_TRUE(link.IsLive()) << "stop leaves a mux on the accessory alone";

  // Still handshaking on the accessory: the dialled link takes over.
  link.Stop();
  auto usb2 = std::make_shared<ScriptedTransport::Shared>();
  ASSERT_TRUE(link.Start(std::make_unique<ScriptedTransport>(usb2, false), false));
  ASSERT_TRUE(call("dial", dialArgs(textList({"127.0.0.1"}), EncodableValue(int32_t(port)))).ok());
  ASSERT_TRUE(dialEnds());
  EXPECT_EQ(state(), "connected");
  EXPECT_TRUE(usb2->closed);
  EXPECT_TRUE(link.tcp());
  EXPECT_EQ(logCount("[rev] mux cap chua bat tay -> nhuong cho link goi ra"), 1);
  ASSERT_TRUE(testing_support::runUntil([&] { return pushedEvents() == std::vector<std::string>{"mux_up"}; }));
}

// A device that does not read never holds the platform thread: controlSend queues the bytes,
// which leave in order once the device reads again.
TEST_F(ReverseDialTest, ControlSendNeverWaitsOnTheDevice) {
  auto pipe = std::make_shared<ScriptedTransport::Shared>();
  ASSERT_TRUE(link.Start(std::make_unique<ScriptedTransport>(pipe, true), true));
  auto setWrites = [&](WriteMode mode) {
    std::lock_guard g(pipe->mu);
    pipe->mode = mode;
    pipe->cv.notify_all();
  };
  setWrites(WriteMode::hold);
  // Frees a platform thread held by a write, so a failure does not hang the test.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false, freed = false;
  std::thread watchdog([&] {
    std::unique_lock g(mu);
    if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return answered; })) {
      freed = true;
      g.unlock();
      setWrites(WriteMode::ok);
    }
  });
  const MethodReply first = call("controlSend", {{EncodableValue("data"), EncodableValue(std::vector<uint8_t>{'a'})}});
  const MethodReply second = call("controlSend", {{EncodableValue("data"), EncodableValue(std::vector<uint8_t>{'b'})}});
  {
    std::lock_guard g(mu);
    EXPECT_FALSE(freed) << "controlSend waited on the device";
    answered = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_EQ(first.value, EncodableValue(true));
  EXPECT_EQ(second.value, EncodableValue(true));

  setWrites(WriteMode::ok);
  auto channel0 = [&] {
    std::lock_guard g(pipe->mu);
    std::string out;
    for (const auto& f : pipe->frames)
      if (f.channel == 0) out += f.payload;
    return out;
  };
  EXPECT_TRUE(waitFor([&] { return channel0() == "ab"; })) << channel0();
  link.Stop();
}

}  // namespace
