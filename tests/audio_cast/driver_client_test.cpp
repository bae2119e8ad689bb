// The virtual audio driver client: the control device's visibility request and its texts, the
// virtual endpoints found by name, and the default output moved away from the speaker.
#include <gtest/gtest.h>

#include <mutex>

#include "host/media/audio/driver/audio_driver_client.h"
#include "host/media/audio/driver/render_endpoints.h"
#include "host/process_log.h"
#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/audio/standin_controls.h"
#include "platform/devices/device_io.h"
#include "platform/process/com.h"
#include "tests/audio_cast/cast_fixture.h"
#include "tests/support/temp_env.h"

namespace {

using cast_test::Eventually;
using platform::Endpoint;
using platform::Flow;
using testing_support::ReadAll;

class DriverClientTest : public ::testing::Test {
 protected:
  DriverClientTest() : log_(env_.dir() / "qel_screencast.log") { host::Log().OpenAt(log_); }
  ~DriverClientTest() override { host::Log().CloseForTest(); }
  std::string LogText() {
    host::Log().Flush();
    return ReadAll(log_);
  }
  static std::string Default(platform::Role role) {
    platform::ComScope com(platform::Apartment::Sta);
    return platform::GetDefaultEndpointId(Flow::Render, role).value_or("");
  }

  testing_support::TempEnv env_;
  std::filesystem::path log_;
};

TEST_F(DriverClientTest, VisibilityTextsFollowTheOpenAndTheRequest) {
  auto r = host::SetMicEndpointVisible(true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "driver chua cai");
  EXPECT_FALSE(host::IsAudioDriverPresent());

  std::mutex mu;
  std::vector<std::vector<uint8_t>> inputs;
  platform::NtStatus answer = platform::STATUS_SUCCESS;
  bool admit = true;
  platform::DeviceEndpoint driver(
      [&](const platform::IoRequest& req) {
        std::lock_guard lock(mu);
        inputs.push_back(req.input);
        EXPECT_EQ(req.code, host::kIoctlSetEndpointVisible);
        return platform::IoReply{answer, {}};
      },
      {},
      [&](const platform::CallerIdentity&) {
        std::lock_guard lock(mu);
        return admit;
      });
  ASSERT_TRUE(driver.PublishNamed("QELAudioCtl"));
  EXPECT_TRUE(host::IsAudioDriverPresent());

  // The text follows the requested state, whatever the endpoint was.
  for (int i = 0; i < 2; ++i) {
    r = host::SetSpeakerEndpointVisible(false);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "endpoint an");
  }
  r = host::SetMicEndpointVisible(true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "endpoint hien");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(inputs[2], (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
    answer = platform::STATUS_INVALID_DEVICE_REQUEST;
  }
  r = host::SetSpeakerEndpointVisible(true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "IOCTL loi 1");
  {
    std::lock_guard lock(mu);
    admit = false;
  }
  r = host::SetSpeakerEndpointVisible(true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "driver tu choi truy cap");
}

TEST_F(DriverClientTest, VirtualNamesAreTheOnesHoldingQel) {
  struct Case {
    const char* name;
    bool isVirtual;
  };
  const Case cases[] = {{"QEL Speaker", true}, {"Loa qel", true},   {"xQeLx", true}, {"qel", true},
                        {"QE", false},         {"Speakers", false}, {"", false},     {"Q E L", false}};
  for (const auto& c : cases) EXPECT_EQ(host::IsVirtualEndpointName(c.name), c.isVirtual) << c.name;
}

TEST_F(DriverClientTest, MicIsFoundByNameAmongCaptureEndpoints) {
  platform::SetAudioEndpoints({{"spk", "QEL Speaker", Flow::Render},
                               {"in1", "Microphone Array", Flow::Capture},
                               {"in2", "Mic (qel virtual)", Flow::Capture},
                               {"in3", "QEL Mic", Flow::Capture}},
                              "spk", "in1");
  EXPECT_EQ(host::FindMicEndpointId(), "in2");
  platform::SetAudioEndpoints({{"spk", "QEL Speaker", Flow::Render}, {"in1", "Line In", Flow::Capture}}, "spk", "in1");
  EXPECT_EQ(host::FindMicEndpointId(), "");
}

TEST_F(DriverClientTest, DefaultOutputLeavesTheVirtualSpeakerForTheFirstRealOne) {
  platform::SetAudioEndpoints({{"r0", "QEL Speaker 2", Flow::Render},
                               {"v", "QEL Speaker", Flow::Render},
                               {"r1", "Headphones", Flow::Render},
                               {"r2", "HDMI", Flow::Render}},
                              "v", "");
  EXPECT_TRUE(host::RestoreRealDefaultOutput());
  for (auto role : {platform::Role::Console, platform::Role::Multimedia, platform::Role::Communications})
    EXPECT_EQ(Default(role), "r1");
  EXPECT_NE(LogText().find("[audio] default dang la loa ao -> chuyen sang endpoint that: OK"), std::string::npos);

  // Already real: nothing changes.
  EXPECT_FALSE(host::RestoreRealDefaultOutput());
  EXPECT_EQ(Default(platform::Role::Console), "r1");

  platform::SetAudioEndpoints({{"v", "QEL Speaker", Flow::Render}}, "v", "");
  EXPECT_FALSE(host::RestoreRealDefaultOutput());
  EXPECT_NE(LogText().find("[audio] default dang la loa ao nhung KHONG co endpoint that nao khac de chuyen sang"),
            std::string::npos);
}

TEST_F(DriverClientTest, DefaultEndpointAndRenderListThroughTheEngine) {
  platform::SetAudioEndpoints({{"a", "Speakers", Flow::Render}, {"b", "QEL Speaker", Flow::Render}}, "a", "");
  EXPECT_EQ(host::GetDefaultRenderEndpointId(), "a");
  EXPECT_FALSE(host::SetDefaultEndpoint(""));
  EXPECT_FALSE(host::SetDefaultEndpoint("nope"));
  EXPECT_TRUE(host::SetDefaultEndpoint("b"));
  EXPECT_EQ(Default(platform::Role::Communications), "b");
  const auto list = host::ListRenderEndpoints();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].name, "Speakers");
  EXPECT_FALSE(list[0].isDefault);
  EXPECT_TRUE(list[1].isDefault);

  // An endpoint without a friendly name is listed as "?" (and counts as a real output).
  platform::Endpoint nameless{"n", "", Flow::Render};
  nameless.hasFriendlyName = false;
  platform::SetAudioEndpoints({{"v", "QEL Speaker", Flow::Render}, nameless}, "v", "");
  const auto again = host::ListRenderEndpoints();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].name, "?");
  EXPECT_TRUE(host::RestoreRealDefaultOutput());
  EXPECT_EQ(Default(platform::Role::Multimedia), "n");
}

TEST_F(DriverClientTest, VolumesInPercentAndTheMuteThatGoesWithZero) {
  namespace audio = platform::audio;
  platform::SetAudioEndpoints({{"a", "Speakers", Flow::Render}}, "a", "");
  auto state = [] {
    audio::StandInEndpoint e;
    EXPECT_TRUE(audio::GetStandInEndpoint("a", &e));
    return std::make_pair(e.volume, e.muted);
  };
  platform::ComScope com(platform::Apartment::Sta);  // the holder's calls rely on the caller's
  host::EndpointVolumeHolder holder;
  ASSERT_TRUE(host::CacheEndpointVolume(holder, "a"));
  struct Case {
    int set;
    float volume;
    bool muted;
  };
  for (const Case& c : {Case{150, 1.0f, false}, Case{0, 0.0f, true}, Case{-5, 0.0f, true}, Case{30, 0.30f, false}}) {
    EXPECT_TRUE(host::SetCachedVolumePercent(holder, c.set));
    EXPECT_NEAR(state().first, c.volume, 1e-6) << c.set;
    EXPECT_EQ(state().second, c.muted) << c.set;
  }
  EXPECT_EQ(host::GetCachedVolumePercent(holder), 30);
  EXPECT_TRUE(host::SetEndpointVolumePercent("a", 0));
  EXPECT_EQ(state(), std::make_pair(0.0f, true));
  // The percent is the scalar × 100 + 0.5, truncated.
  for (auto [scalar, percent] : {std::pair{0.494f, 49}, {0.496f, 50}, {1.0f, 100}}) {
    ASSERT_EQ(holder->SetMasterVolumeLevelScalar(scalar), platform::S_OK);
    EXPECT_EQ(host::GetCachedVolumePercent(holder), percent);
    EXPECT_EQ(host::GetEndpointVolumePercent("a"), percent);
  }
  host::ReleaseEndpointVolume(holder);
  EXPECT_FALSE(holder);
  EXPECT_EQ(host::GetCachedVolumePercent(holder), -1);
  EXPECT_EQ(host::GetEndpointVolumePercent("gone"), -1);
  // Failures of the engine answer -1 or false.
  ASSERT_TRUE(host::CacheEndpointVolume(holder, "a"));
  audio::InjectAudioFailure(audio::AudioStep::GetVolume, platform::E_FAIL);
  EXPECT_EQ(host::GetCachedVolumePercent(holder), -1);
  audio::InjectAudioFailure(audio::AudioStep::SetVolume, platform::E_FAIL);
  EXPECT_FALSE(host::SetCachedVolumePercent(holder, 20));
  audio::ClearAudioFailures();
}

TEST_F(DriverClientTest, DefaultOutputAndFormatThroughThePolicyObject) {
  namespace audio = platform::audio;
  platform::SetAudioEndpoints({{"a", "Speakers", Flow::Render}, {"b", "Headphones", Flow::Render}}, "a", "");
  // One role failing does not stop the others.
  audio::InjectAudioFailure(audio::AudioStep::SetDefaultMultimedia, platform::E_FAIL);
  EXPECT_FALSE(host::SetDefaultEndpoint("b"));
  EXPECT_EQ(Default(platform::Role::Console), "b");
  EXPECT_EQ(Default(platform::Role::Communications), "b");
  audio::ClearAudioFailures();
  audio::InjectAudioFailure(audio::AudioStep::CreatePolicyConfig, audio::AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_FALSE(host::SetDefaultEndpoint("a"));
  EXPECT_NE(LogText().find("[audio] khong tao duoc IPolicyConfig (hr=0x88890010) -> khong tu doi output"),
            std::string::npos);
  EXPECT_FALSE(host::SetDeviceFormat("a", 48000, 16));  // no object: no line either
  audio::ClearAudioFailures();

  EXPECT_EQ(host::GetMixSampleRate("a"), 48000);
  EXPECT_TRUE(host::SetDeviceFormat("a", 44100, 24));
  EXPECT_TRUE(Eventually([] { return host::GetMixSampleRate("a") == 44100; }));
  ASSERT_EQ(audio::SetStandInFormatHold("a", audio::FormatHold::Refuse), platform::S_OK);
  EXPECT_FALSE(host::SetDeviceFormat("a", 96000, 16));
  EXPECT_NE(LogText().find("[audio] SetDeviceFormat 96000Hz/16bit that bai (hr=0x88890008)"), std::string::npos);
  EXPECT_EQ(host::GetMixSampleRate("gone"), -1);
}

TEST_F(DriverClientTest, FormatAndVolumeCallsRefuseEmptyIdsAndBadDepths) {
  EXPECT_FALSE(host::SetDeviceFormat("b", 48000, 32));
  EXPECT_FALSE(host::SetDeviceFormat("", 48000, 16));
  EXPECT_EQ(host::GetMixSampleRate(""), -1);
  EXPECT_EQ(host::GetEndpointVolumePercent(""), -1);
  EXPECT_FALSE(host::SetEndpointVolumePercent("", 50));
  host::EndpointVolumeHolder holder;
  EXPECT_FALSE(host::CacheEndpointVolume(holder, ""));
  EXPECT_EQ(host::GetCachedVolumePercent(holder), -1);
  EXPECT_FALSE(host::SetCachedVolumePercent(holder, 50));
  EXPECT_EQ(LogText().find("SetDeviceFormat"), std::string::npos);
}

}  // namespace
