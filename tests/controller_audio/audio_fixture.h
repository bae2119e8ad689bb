#pragma once
// The audio members of a controller that is never started, over a scripted audio caster and a
// scripted microphone receiver on their channels. Devices have session keys and a link that
// serves the audio and microphone channels over TCP or the USB accessory link.
#include "app/common/ui_language.h"
#include "app/controller/audio/audio_settings.h"
#include "app/controller/audio/audio_streams.h"
#include "app/controller/devices/device_links.h"
#include "app/link/auth/handshake2.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/support/peers/scripted_plugin.h"

#include <optional>
#include <string>
#include <vector>

namespace audio_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

inline EncodableMap map(std::initializer_list<std::pair<const char*, EncodableValue>> items) {
  EncodableMap out;
  for (const auto& [k, v] : items) out[EncodableValue(k)] = v;
  return out;
}

// {"ok": ok, "status": status}, the plugins' answer to a start or a format change.
inline MethodReply status(bool ok, const std::string& text) {
  return MethodReply::Success(map({{"ok", EncodableValue(ok)}, {"status", EncodableValue(text)}}));
}

inline MethodReply deviceList(const std::vector<std::pair<std::string, std::string>>& devices) {
  EncodableList list;
  for (const auto& [id, name] : devices) {
    list.push_back(EncodableValue(map({{"id", EncodableValue(id)}, {"isDefault", EncodableValue(false)},
                                       {"name", EncodableValue(name)}})));
  }
  return MethodReply::Success(EncodableValue(list));
}

class AudioFixture : public dispatch_test::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    caster = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::AudioCasterClient::kChannel);
    receiver = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::MicReceiverClient::kChannel);
    caster->reply("startCast", status(true, "loopback: Speakers"));
    receiver->reply("startReceiver", status(true, "QEL Mic"));
    app::S::english = true;
  }
  void TearDown() override {
    app::S::english = false;
    DispatchFixture::TearDown();
    testing_support::spin();
    caster.reset();
    receiver.reset();
  }

  app::AudioStreams& streams() { return *ctx().audioStreams; }
  app::AudioSettings& settings() { return *ctx().audioSettings; }

  // A device with session keys whose link serves the media channels (over USB when usb).
  void addTablet(const QString& id, bool usb = false) {
    addDevice(id, QStringLiteral("Tab ") + id);
    const app::ChannelEndpoint endpoint =
        usb ? app::ChannelEndpoint{QStringLiteral("usb"), 0, app::ChannelEndpointKind::usbAccessory}
            : app::ChannelEndpoint{QStringLiteral("127.0.0.1"), 8185, app::ChannelEndpointKind::tcp};
    auto link = std::make_shared<testing_support::RecordingLink>(id, QStringLiteral("127.0.0.1"), endpoint);
    link->name = QStringLiteral("Tab ") + id;
    ctx().linkOf[id] = link;
    newKeys(id);
  }
  // The device authenticated again: new session keys.
  void newKeys(const QString& id) {
    ctx().keysOf[id] = std::make_shared<const app::Auth2Keys>(
        app::Auth2Keys::derive(QByteArray(32, char(++keySeed_)), QByteArrayLiteral("transcript")));
  }

  // Runs the loop until the task ends; false when it did not.
  template <typename T>
  bool run(QCoro::Task<T> task) {
    auto done = std::make_shared<bool>(false);
    auto wrap = [](QCoro::Task<T> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    };
    ctx().spawn(wrap(std::move(task), done));
    return testing_support::runUntil([done] { return *done; });
  }

  // Gives PC audio (or the microphone) to the device and takes the lines it was sent.
  void startAudio(const QString& id) {
    ASSERT_TRUE(run(controller->setAudioDevice(id)));
    ASSERT_EQ(controller->audioHolderId(), id);
    takeSent(id);
  }
  void startMic(const QString& id) {
    ASSERT_TRUE(run(controller->setMicDevice(id)));
    ASSERT_EQ(controller->micHolderId(), id);
    takeSent(id);
  }

  // The methods the plugin was called with since the last clear, in order.
  static std::vector<std::string> calls(const routes_test::ScriptedPlugin& plugin) {
    std::vector<std::string> out;
    for (const auto& call : plugin.calls()) out.push_back(call.method);
    return out;
  }
  static const EncodableMap& args(const routes_test::ScriptedPlugin& plugin, const std::string& method) {
    static const EncodableMap none;
    const auto* call = plugin.last(method);
    return call ? call->ArgumentMap() : none;
  }

  std::unique_ptr<routes_test::ScriptedPlugin> caster;
  std::unique_ptr<routes_test::ScriptedPlugin> receiver;

 private:
  int keySeed_ = 0;
};

}  // namespace audio_test
