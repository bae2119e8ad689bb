// PC audio and the microphone through the whole controller with an emulated device on loopback:
// the device asks, the plugins get the session's keys, the device's reports act, and the end of
// its session stops what it held.
#include "app/controller/devices/device_links.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "tests/controller_audio/audio_fixture.h"
#include "tests/e2e/controller_e2e_fixture.h"

namespace {

using namespace e2e;
using audio_test::status;

QByteArray keyArg(const routes_test::ScriptedPlugin& plugin, const std::string& method) {
  const auto* call = plugin.last(method);
  const engine::EncodableValue* value = call ? engine::Find(call->ArgumentMap(), "key") : nullptr;
  const auto* bytes = value ? value->get_if<std::vector<uint8_t>>() : nullptr;
  return bytes ? QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())) : QByteArray();
}

class AudioE2E : public ControllerE2E {
 protected:
  void SetUp() override {
    caster = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::AudioCasterClient::kChannel);
    receiver = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::MicReceiverClient::kChannel);
    caster->reply("startCast", status(true, "QEL Speaker"));
    receiver->reply("startReceiver", status(true, "QEL Mic"));
    ControllerE2E::SetUp();
  }

  std::unique_ptr<routes_test::ScriptedPlugin> caster;
  std::unique_ptr<routes_test::ScriptedPlugin> receiver;
};

TEST_F(AudioE2E, ADeviceAsksForAudioAndOffersItsMicThenItsReportsAndItsLeaveAct) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate()));
  connectRemembered(dev);
  const QString id = qs(dev.id());
  const auto keys = dev.keys();
  ASSERT_TRUE(keys);

  // PC audio: the cast runs on the session's audio key and the device hears it started.
  size_t mark = dev.sealedCommands().size();
  dev.sendCommand("START_AUDIO_STREAM");
  ASSERT_TRUE(runUntil([&] { return dev.sealedCommands().size() >= mark + 2; }));
  EXPECT_EQ(sealedSince(dev, mark), (std::vector<std::string>{"MIC_DSP:ns=0,aec=0", "START_AUDIO_STREAM"}));
  EXPECT_EQ(keyArg(*caster, "startCast"), qb(keys->key(emu::Purpose::audio)));
  EXPECT_EQ(c->audioHolderId(), id);
  EXPECT_EQ(c->pendingOf(StreamFunction::audio), true);

  // Its volume report confirms the stream and moves the shared volume; a negative one does not.
  dev.sendCommand("AUDIO_VOLUME:pct=35");
  dev.sendCommand("AUDIO_VOLUME:pct=-5");
  ASSERT_TRUE(sync(dev));
  EXPECT_FALSE(c->pendingOf(StreamFunction::audio).has_value());
  EXPECT_EQ(c->androidVolume(), 35.0);
  EXPECT_EQ(engine::GetInt(caster->last("setOutVolume")->ArgumentMap(), "percent"), 35);

  // The microphone: received on the session's mic key; the reports act, a broken gain does not.
  mark = dev.sealedCommands().size();
  dev.sendCommand("START_MIC_STREAM");
  ASSERT_TRUE(runUntil([&] { return dev.sealedCommands().size() >= mark + 2; }));
  EXPECT_EQ(sealedSince(dev, mark), (std::vector<std::string>{"MIC_DSP:ns=0,aec=0", "START_MIC_STREAM"}));
  EXPECT_EQ(keyArg(*receiver, "startReceiver"), qb(keys->key(emu::Purpose::mic)));
  dev.sendCommand("MIC_DSP_STATE:comm=1,aec=hw");
  dev.sendCommand("MIC_GAIN:db=nan");
  ASSERT_TRUE(sync(dev));
  EXPECT_FALSE(c->pendingOf(StreamFunction::mic).has_value());
  EXPECT_FALSE(c->micDspStatus().isEmpty());
  EXPECT_EQ(c->micGainDb(), 0.0);
  c->setMicGainDb(6);
  ASSERT_TRUE(runUntil([&] { return dev.hasSealedCommand("SET_MIC_GAIN:db=6.0"); }));
  EXPECT_EQ(engine::GetDouble(receiver->last("setGain")->ArgumentMap(), "db"), 6.0);

  // The device ends PC audio itself.
  dev.sendCommand("STOP_AUDIO_STREAM");
  ASSERT_TRUE(runUntil([&] { return !c->audioHolderId().has_value(); }));
  EXPECT_EQ(caster->count("stopCast"), 1);

  // It goes away holding the microphone: after the reconnect wait the receiver stops.
  dev.disconnect();
  ASSERT_TRUE(runUntil([&] { return c->reconnecting().contains(id); }));
  EXPECT_EQ(receiver->count("stopReceiver"), 0);
  advance(app::DeviceLinks::kHolderWaitMs);
  ASSERT_TRUE(runUntil([&] { return receiver->count("stopReceiver") == 1 && !c->micHolderId(); }));
  EXPECT_TRUE(c->micDspStatus().isEmpty());
}

}  // namespace
