#pragma once
// The audio screens on a controller that is never started: devices registered by hand with
// session keys and audio endpoints, the audio caster and microphone receiver scripted on their
// channels (device lists, levels, starts), and the manual clock with reduced motion.
#include "app/controller/audio/audio_settings.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/screen_fixture.h"
#include "tests/ui/window_keys.h"

namespace audio_ui_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

struct Device {
  QString id;
  QString name;
  bool isDefault = false;
};

class AudioUiFixture : public testing_support::ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    caster.reply("startCast", startReply("loopback: Speakers"));
    receiver.reply("startReceiver", startReply("QEL Mic"));
  }

  // {"ok": true, "status": status}: a start the plugin accepted.
  static MethodReply startReply(const std::string& status) {
    return MethodReply::Success(
        EncodableMap{{EncodableValue("ok"), EncodableValue(true)}, {EncodableValue("status"), EncodableValue(status)}});
  }
  // A "getLevels" answer: RMS and peak in dB, 48 equal bands, 64 zero history values.
  static MethodReply levelsReply(double rmsDb, double band) {
    std::vector<double> p(size_t(app::AudioLevels::kPayloadSize), 0.0);
    p[0] = rmsDb;
    p[1] = rmsDb + 3;
    std::fill(p.begin() + 2, p.begin() + 2 + app::AudioLevels::kBands, band);
    return MethodReply::Success(EncodableValue(p));
  }

  static EncodableValue deviceList(const QList<Device>& devices) {
    EncodableList out;
    for (const Device& d : devices)
      out.push_back(EncodableMap{{EncodableValue("id"), EncodableValue(d.id.toStdString())},
                                 {EncodableValue("isDefault"), EncodableValue(d.isDefault)},
                                 {EncodableValue("name"), EncodableValue(d.name.toStdString())}});
    return out;
  }
  // The PC playback devices the caster (and the receiver) list from now on, read at once.
  void playbackDevices(const QList<Device>& devices) {
    caster.reply("listAudioDevices", MethodReply::Success(deviceList(devices)));
    receiver.reply("listAudioDevices", MethodReply::Success(deviceList(devices)));
    run(controller->refreshAudioDevices());
    run(controller->refreshMicDevices());
  }

  // A device with session keys whose audio and mic channels have TCP endpoints.
  void addTablet(const QString& id, const QString& name) { ScreenFixture::addTablet(id, name, 8185); }

  routes_test::ScriptedPlugin caster{&messenger, app::AudioCasterClient::kChannel};
  routes_test::ScriptedPlugin receiver{&messenger, app::MicReceiverClient::kChannel};
};

}  // namespace audio_ui_test
