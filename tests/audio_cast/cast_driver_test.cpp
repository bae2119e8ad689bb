// The cast against the virtual audio driver as the system runs it (the driver host with the
// driver's device node) and the device emulator's player of the PC's sound: "QEL Speaker" shown,
// made the default output and read straight from the driver, its tone where the player finds it,
// the endpoint's volume left out of it, the old default back and the speaker hidden after the
// cast; an older driver read by loopback instead, and a driver that refuses the caller.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/audio/standin_controls.h"
#include "platform/base/text_case.h"
#include "platform/devices/qel_devices.h"
#include "platform/setup/device_nodes.h"
#include "platform/stores/registry.h"
#include "platform/wdf/driver_host.h"
#include "tests/audio_cast/cast_fixture.h"
#include "tests/emulator/media/audio/audio_receiver.h"
#include "tests/support/audio_apps.h"
#include "tests/support/driver_host_fixture.h"

namespace {

using namespace cast_test;
using engine::EncodableValue;
namespace audio = platform::audio;

std::string DefaultOutput() {
  platform::ComScope com(platform::Apartment::Sta);
  return platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console).value_or("");
}

bool SpeakerListed() {
  platform::ComScope com(platform::Apartment::Sta);
  for (const auto& e : platform::ListEndpoints(platform::Flow::Render))
    if (e.friendlyName == "QEL Speaker") return true;
  return false;
}

// The driver's TestMode for the opens from now on (0 current, 1 old, 2 refusing).
bool SetDriverMode(uint32_t mode) {
  for (const auto& node : platform::setup::ListNodes("ROOT"))
    for (const auto& id : node.hardwareIds)
      if (node.registered && platform::LowerText(id) == "root\\qelaudio")
        return platform::WriteDword(platform::Hive::LocalMachine, platform::wdf::DeviceHardwareKeyPath(node.instanceId),
                                    "TestMode", mode);
  return false;
}

class CastDriverTest : public DriverHostTest {
 protected:
  void SetUp() override {
    DriverHostTest::SetUp();  // the system root of the driver host from now on
    if (HasFatalFailure()) return;
    audio::SetStandInArrivalDelayMs(20);
    ASSERT_EQ(InstallDriver("QelAudio.inf", "Root\\QelAudio"), 0);
    ASSERT_TRUE(Eventually([] {
      int e = 0;
      return platform::OpenDevice(platform::kAudioControlDevicePath, &e) != nullptr;
    }));
    speakers_ = DefaultOutput();
  }
  void TearDown() override {
    player_.Stop();
    rig_.ResetPlugin();
    DriverHostTest::TearDown();
  }
  // The device's player on the cast's port.
  std::unique_ptr<emu::media::AudioReceiver> Player() {
    emu::media::AudioReceiver::Options o;
    o.audioKey = kKey;
    o.tcpPort = rig_.plugin().boundPort();
    auto r = std::make_unique<emu::media::AudioReceiver>(o);
    r->Start();
    return r;
  }
  // Waits until the device's player has `seconds` of the last format.
  static emu::media::ToneStats Heard(const emu::media::AudioReceiver& r, double seconds) {
    Eventually([&] { return r.SecondsInLastSegment() >= seconds + 0.3; }, 30000, 50);
    return r.Analyze(0, seconds);
  }

  PluginRig rig_;
  std::string speakers_;
  audio_apps::Player player_;
};

TEST_F(CastDriverTest, TheSpeakerIsReadFromTheDriverAndTheDeviceHearsTheTone) {
  const auto [ok, status] = rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}}));
  ASSERT_TRUE(ok) << status;
  EXPECT_EQ(
      status,
      "QEL Speaker - doc thang tu driver (-> gui 48000Hz/16bit/2ch)  [QEL Speaker: endpoint hien, thu QEL Speaker]");
  const std::string speaker = DefaultOutput();
  ASSERT_NE(speaker, speakers_);
  ASSERT_TRUE(SpeakerListed());

  auto device = Player();
  // An application plays into the default output; the speaker's volume does not reach the cast.
  EXPECT_TRUE(rig_.Call("setOutVolume", Args({{"percent", EncodableValue(int32_t(30))}})).value ==
              EncodableValue(true));
  ASSERT_TRUE(player_.PlaySine(speaker, 1000, -6, false)) << player_.error();
  const auto tone = Heard(*device, 1.0);
  EXPECT_NEAR(tone.frequencyHz, 1000, 2);
  EXPECT_NEAR(tone.levelDbfs, -6, 0.5);
  const auto stats = device->stats();
  EXPECT_EQ(stats.openFailures, 0u);
  ASSERT_FALSE(stats.headerFirst.empty());
  EXPECT_EQ(stats.pcmBeforeHeader, 0u);
  ASSERT_TRUE(device->format());
  EXPECT_EQ(*device->format(), (emu::media::AudioFormat{48000, 16, 2}));

  // The meter: about -9 dBFS of RMS for a sine at -6.
  const std::vector<double> list = SteadyLevels(
      rig_, player_, [](const std::vector<double>& l) { return !l.empty() && std::abs(l[0] + 9.0) <= 0.6; });
  ASSERT_FALSE(list.empty());
  EXPECT_NEAR(list[0], -9.0, 0.6);

  rig_.Call("stopCast");
  EXPECT_EQ(DefaultOutput(), speakers_);
  EXPECT_TRUE(SpeakerListed());
  rig_.timers().Advance(host::kSpeakerHideMs);
  EXPECT_TRUE(Eventually([] { return !SpeakerListed(); }));
  const std::string log = rig_.LogText();
  EXPECT_NE(log.find("[audio] READ_SPEAKER nguon "), std::string::npos) << log;
  EXPECT_NE(log.find("[audio] an QEL Speaker sau 120s khong phat"), std::string::npos);
}

TEST_F(CastDriverTest, AnOlderDriverFallsBackToLoopbackOfTheSpeaker) {
  ASSERT_TRUE(SetDriverMode(1));
  const auto [ok, status] = rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}}));
  ASSERT_TRUE(ok) << status;
  EXPECT_NE(status.find("QEL Speaker (48000Hz 2ch -> gui 48000Hz/16bit/2ch)  [loopback: driver loa ao ban cu (chua co "
                        "READ_SPEAKER)]"),
            std::string::npos)
      << status;
  auto device = Player();
  ASSERT_TRUE(player_.PlaySine(DefaultOutput(), 1000, -6, false)) << player_.error();
  const auto tone = Heard(*device, 1.0);
  EXPECT_NEAR(tone.frequencyHz, 1000, 2);
  EXPECT_NEAR(tone.levelDbfs, -6, 0.5);
}

TEST_F(CastDriverTest, ADriverThatRefusesTheCallerLeavesTheDefaultOutputCast) {
  ASSERT_TRUE(SetDriverMode(2));
  const auto [ok, status] = rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}}));
  ASSERT_TRUE(ok) << status;
  EXPECT_EQ(status,
            "Speakers (stand-in) (48000Hz 2ch -> gui 48000Hz/16bit/2ch)  [QEL Speaker: driver tu choi truy "
            "cap, KHONG thay QEL Speaker -> thu mac dinh]");
  EXPECT_EQ(DefaultOutput(), speakers_);
}

}  // namespace
