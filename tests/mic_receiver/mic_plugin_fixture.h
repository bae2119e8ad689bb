/*
 * Sets up the receiver plugin with a link, a driver double, a log file and a message channel, and
 * gives tests short calls to drive it. A request goes from the app side of the messenger to the
 * plugin, and Call waits for the reply. Audio enters through StartTcp and a socket, or through
 * StartUsb and SendMux, and its effects are read from the driver double or the log. The key in
 * StartArgs and key_ hold the same bytes, so frames sealed with key_ match what the receiver was
 * given.
 */
#pragma once
// The microphone receiver driven through its channel, as the application layer calls it, with
// the mux link on a scripted transport and a scripted virtual audio driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "engine/method_channel.h"
#include "host/links/mux/mux_link.h"
#include "host/media/mic/mic_receiver_plugin.h"
#include "host/process_log.h"
#include "platform/process/com.h"
#include "tests/mic_receiver/mic_fixture.h"
#include "tests/mux/mux_fixture.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

namespace mic_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
inline constexpr const char* kChannel = "com.qel/mic_receiver";
// Tests compare the whole status text with this, so it has to match the plugin's wording exactly.
inline constexpr const char* kInjectOk = "QEL Mic inject OK (bom 48k/16/mono, driver tu convert format)";

inline EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv) {
  EncodableMap m;
  // A name given twice keeps its last value.
  for (const auto& [k, v] : kv) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

// Over any test base (a plain test, or one that runs the driver host).
template <class Base>
class MicChannel : public Base {
 protected:
  // The log opens before the link and the plugin exist, so their first lines land in it. The
  // plugin comes last because it takes the link's address.
  MicChannel() : logPath_(env_.dir() / "qel_screencast.log"), com_(platform::Apartment::Sta) {
    host::Log().OpenAt(logPath_);
    testing_support::qtApp();
    pipe_ = std::make_shared<mux_test::ScriptedTransport::Shared>();
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which GoogleTest does
    // not allow in a constructor.
    EXPECT_TRUE(link_.Start(std::make_unique<mux_test::ScriptedTransport>(pipe_, false), true));
    key_ = Bytes(32, 'k');
    MakeDriver();
    plugin_ = std::make_unique<host::MicReceiverPlugin>(&link_);
    messenger_.SetHandler(engine::BinaryMessenger::Side::kNative, kChannel,
                          [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
                            plugin_->HandleMethodCall(call, std::move(result));
                          });
  }
  ~MicChannel() override {
    // The plugin goes first, while the link it points to and the driver it may have open are still
    // there. The log closes last and can take what the others write on their way out.
    plugin_.reset();
    link_.Stop();
    driver_.reset();
    host::Log().CloseForTest();
  }
  // Replaces the driver (before a start); the default one records and feeds no engine.
  void MakeDriver(bool refuse = false, bool feedEngine = false) {
    // Both doubles publish the same device name, so the old one must give it up before the new one
    // is made.
    driver_.reset();
    driver_ = std::make_unique<DriverDouble>(refuse, feedEngine);
    ASSERT_TRUE(driver_->published());
  }

  MethodReply Call(const std::string& method, EncodableValue args = {}) {
    std::optional<MethodReply> reply;
    messenger_.Invoke(engine::BinaryMessenger::Side::kApp, kChannel, engine::MethodCall{method, std::move(args)},
                      [&](MethodReply r) { reply = std::move(r); });
    // The reply may come after Invoke has returned. If none comes in time, the caller gets an
    // error reply and not an empty optional.
    testing_support::runUntil([&] { return reply.has_value(); });
    return reply.value_or(MethodReply::Error("no reply"));
  }
  // A keyLength other than 32 gives a key of the wrong size for tests of refusals.
  EncodableValue StartArgs(const std::string& transport, int port, size_t keyLength = 32, std::string peer = "") {
    return Args({{"deviceId", EncodableValue(std::string())},
                 {"transport", EncodableValue(transport)},
                 {"key", EncodableValue(std::vector<uint8_t>(keyLength, 'k'))},
                 {"port", EncodableValue(int32_t(port))},
                 {"peerIp", EncodableValue(std::move(peer))}});
  }
  struct Started {
    bool ok = false;
    std::string status;
  };
  Started StartReply(const EncodableValue& args) {
    const MethodReply r = Call("startReceiver", args);
    const EncodableMap* m = engine::AsMap(r.value);
    // An error reply, or one that is not a map, reads as not started with an empty status; a
    // missing field falls back the same way.
    if (!r.ok() || !m) return {};
    return {engine::GetBool(*m, "ok").value_or(false), engine::GetString(*m, "status").value_or("")};
  }
  // Starts on TCP on a free port (another one when a test elsewhere took it meanwhile).
  Started StartTcp(std::string peer = "") {
    Started s;
    for (int attempt = 0; attempt < 5 && !s.ok; ++attempt) {
      // Each try stores its port, so after a success port_ is the one the receiver listens on.
      // After five failures the last reply is returned.
      port_ = FreePort();
      s = StartReply(StartArgs("tcp", port_, 32, peer));
    }
    return s;
  }
  Started StartUsb() { return StartReply(StartArgs("usb", 0)); }
  void SendMux(const Bytes& payload, uint8_t channel = 5) {
    const auto wire = mux_test::wire::frame(channel, payload);
    // A failed assertion leaves only this helper; the test itself goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(link_.Receive(rx_, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
  }
  void SendMux(MicDevice& device, const Pcm& pcm) { SendMux(device.Seal(pcm)); }
  std::string LogText() {
    // Without the flush, lines still buffered would be missing from what is read back.
    host::Log().Flush();
    std::ifstream in(logPath_);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The file keeps CRLF line ends.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
  }
  size_t Count(const std::string& text) {
    const std::string log = LogText();
    size_t n = 0;
    // Searches the whole log from its start, so a test that wants only new lines takes the count
    // before and after and subtracts.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Declared first because logPath_ is built from its directory; it is also destroyed last, after
  // everything that may use that directory.
  testing_support::TempEnv env_;
  std::filesystem::path logPath_;
  platform::ComScope com_;
  engine::BinaryMessenger messenger_;
  std::shared_ptr<mux_test::ScriptedTransport::Shared> pipe_;
  host::MuxLink link_;
  // Handed to every Receive call, so it has to live as long as the link does.
  std::vector<uint8_t> rx_;
  std::unique_ptr<DriverDouble> driver_;
  std::unique_ptr<host::MicReceiverPlugin> plugin_;
  Bytes key_;
  int port_ = 0;
};

using MicPluginTest = MicChannel<::testing::Test>;

}  // namespace mic_test
