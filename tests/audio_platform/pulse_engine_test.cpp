// The PulseAudio back-end against a private server: endpoints, defaults, volumes, loopback
// before the sink volume, the virtual speaker and microphone modules and the speaker's format.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <cmath>
#include <thread>

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/audio/standin_controls.h"
#include "platform/process/com.h"
#include "tests/support/audio_apps.h"
#include "tests/support/child_process.h"
#include "tests/support/private_pulse.h"
#include "tests/support/temp_env.h"

using namespace platform;
using namespace platform::audio;
using audio_apps::Player;
using audio_apps::Recorder;
using audio_apps::Recording;

namespace {

class PulseEngineTest : public testing_support::PrivatePulseTest {
 protected:
  // Counts by friendly name and not by id, so a second copy of a module shows up as 2 even if the
  // server gave it another id.
  static int CountNamed(Flow flow, const std::string& name) {
    int n = 0;
    for (const auto& e : ListEndpoints(flow)) n += e.friendlyName == name;
    return n;
  }
  static bool Listed(Flow flow, const std::string& id) {
    for (const auto& e : ListEndpoints(flow))
      if (e.id == id) return true;
    return false;
  }
  // Returns the level first and the frequency second. Only the part of channel 0 above -40 dB is
  // measured, which leaves out the silence around the tone. Less than half a second of it, 24000
  // samples at 48 kHz, gives -300 and 0, which fail the callers' tolerances. The test e <= b must
  // come first, as a negative difference would wrap to a huge size_t and pass the length check.
  static std::pair<double, double> Tone(const Recording& r, double hz) {
    auto ch = r.Channel(0);
    auto [b, e] = audio_apps::LoudSpan(ch, r.format.rate, -40);
    if (e <= b || e - b < size_t(r.format.rate / 2)) return {-300.0, 0.0};
    const auto m = audio_apps::MeasureTone(ch.data() + b, e - b, r.format.rate, hz);
    return {m.dbfs, m.hz};
  }

  // As a member it is entered before SetUp and left only after TearDown, so the test body runs
  // wholly inside the apartment.
  ComScope com_{Apartment::Mta};
};

TEST_F(PulseEngineTest, EndpointsDefaultsAndVolumes) {
  EXPECT_EQ(ActiveBackend(), Backend::Pulse);
  EXPECT_EQ(CreateDeviceEnumerator(), S_OK);
  EXPECT_EQ(CreatePolicyConfig(), S_OK);
  auto render = ListEndpoints(Flow::Render);
  ASSERT_EQ(render.size(), 2u);
  EXPECT_EQ(render[0].id, "test_out");
  EXPECT_EQ(render[0].friendlyName, "Test Output");
  auto capture = ListEndpoints(Flow::Capture);
  ASSERT_EQ(capture.size(), 1u);  // monitors are no inputs
  EXPECT_EQ(capture[0].id, "test_in");
  EXPECT_EQ(capture[0].friendlyName, "Test Microphone");
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Communications), "test_out");
  EXPECT_EQ(GetDefaultEndpointId(Flow::Capture, Role::Console), "test_in");

  // One default serves every role.
  EXPECT_EQ(SetDefaultEndpoint("test_out2", Role::Console), S_OK);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Multimedia), "test_out2");
  EXPECT_EQ(SetDefaultEndpoint("nope", Role::Console), E_NOTFOUND);
  // The monitor is a real source on the server, but the back-end does not list it, so its name is
  // answered like an unknown one. The client activation at the end of this test keeps to the same
  // rule.
  EXPECT_EQ(SetDefaultEndpoint("test_out.monitor", Role::Console), E_NOTFOUND);

  std::unique_ptr<IEndpointVolume> v;
  EXPECT_EQ(ActivateEndpointVolume("nope", &v), E_NOTFOUND);
  for (const char* id : {"test_out", "test_in"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(ActivateEndpointVolume(id, &v), S_OK);
    // Both start at the opposite of what is expected, so a getter that returned S_OK without
    // writing its result would fail.
    float level = 0;
    bool muted = true;
    ASSERT_EQ(v->GetMasterVolumeLevelScalar(&level), S_OK);
    EXPECT_NEAR(level, 1.0f, 0.01f);
    ASSERT_EQ(v->SetMasterVolumeLevelScalar(0.3f), S_OK);
    ASSERT_EQ(v->GetMasterVolumeLevelScalar(&level), S_OK);
    EXPECT_NEAR(level, 0.3f, 0.01f);
    EXPECT_EQ(v->SetMasterVolumeLevelScalar(-0.1f), E_INVALIDARG);
    ASSERT_EQ(v->GetMute(&muted), S_OK);
    EXPECT_FALSE(muted);
    ASSERT_EQ(v->SetMute(true), S_OK);
    ASSERT_EQ(v->GetMute(&muted), S_OK);
    EXPECT_TRUE(muted);
  }

  std::unique_ptr<IAudioClient> c;
  ASSERT_EQ(ActivateAudioClient("test_out", &c), S_OK);
  WaveFormat mix;
  ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
  EXPECT_EQ(mix, (WaveFormat{48000, 2, 32, 3}));
  // An output can be played to or recorded by loopback, but a plain capture stream on it is
  // refused at Initialize, not at activation.
  EXPECT_EQ(c->Initialize(StreamKind::Capture, false, 0, mix), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  EXPECT_EQ(ActivateAudioClient("test_out.monitor", &c), E_NOTFOUND);
}

// A volume read many times a second is kept between the server's notices: what another client
// sets shows once the server told of it, and a set of its own at once.
TEST_F(PulseEngineTest, VolumeReadsFollowOtherClientsChanges) {
  std::unique_ptr<IEndpointVolume> v;
  ASSERT_EQ(ActivateEndpointVolume("test_out", &v), S_OK);
  float level = 0;
  // Takes in both ends of the range. Each value is also far from the 20 % that the pass before
  // leaves behind, so the wait below cannot be met by a stale reading.
  for (const int percent : {40, 75, 0, 100}) {
    SCOPED_TRACE(percent);
    auto set = testing_support::RunCaptured(
        "/usr/bin/pactl", {"set-sink-volume", "test_out", std::to_string(percent) + "%"}, root_.parent_path());
    ASSERT_EQ(set.code, 0) << set.err;
    // The change comes from another process and its notice arrives on its own time, hence the
    // polling. The read after our own set further down has no such wait.
    EXPECT_TRUE(testing_support::WaitFor([&] {
      return v->GetMasterVolumeLevelScalar(&level) == S_OK && std::abs(level - percent / 100.0f) < 0.01f;
    }, 10000)) << level;
    ASSERT_EQ(v->SetMasterVolumeLevelScalar(0.2f), S_OK);
    ASSERT_EQ(v->GetMasterVolumeLevelScalar(&level), S_OK);
    EXPECT_NEAR(level, 0.2f, 0.01f);
  }
  auto mute = testing_support::RunCaptured("/usr/bin/pactl", {"set-sink-mute", "test_out", "1"}, root_.parent_path());
  ASSERT_EQ(mute.code, 0) << mute.err;
  bool muted = false;
  EXPECT_TRUE(testing_support::WaitFor([&] { return v->GetMute(&muted) == S_OK && muted; }, 10000));
}

TEST_F(PulseEngineTest, TheServerThatAnswersIsChosen) {
  testing_support::EnvGuard env;
  // With the variable cleared no back-end is named, so the choice must come from the server that
  // answers. The reset has to follow the change, or a choice made earlier could stand.
  env.Set("QEL_AUDIO_BACKEND", nullptr);
  ResetAudioBackendForTest();
  EXPECT_EQ(ActiveBackend(), Backend::Pulse);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Console), "test_out");
}

TEST_F(PulseEngineTest, LoopbackKeepsTheToneAtThirtyPercent) {
  std::unique_ptr<IEndpointVolume> v;
  ASSERT_EQ(ActivateEndpointVolume("test_out", &v), S_OK);
  // PulseAudio's volume scale is cubic: 0.3 gives a factor of 0.027, about -31 dB. A loopback
  // taken after the sink volume would therefore read near -37 dBFS instead of the -6 expected
  // below.
  ASSERT_EQ(v->SetMasterVolumeLevelScalar(0.3f), S_OK);
  Player p;
  ASSERT_TRUE(p.PlaySine("test_out", 1000.0, -6.0)) << p.error();
  // Tone needs at least half a second of loud signal, so 1500 ms leaves room for the streams to
  // start.
  Recording r = Recorder::Record("test_out", StreamKind::Loopback, 1500);
  p.Stop();
  ASSERT_EQ(r.result, S_OK);
  EXPECT_EQ(p.result(), S_OK) << p.error();
  auto [db, hz] = Tone(r, 1000.0);
  EXPECT_NEAR(db, -6.0, 0.5);
  EXPECT_NEAR(hz, 1000.0, 2.0);
}

TEST_F(PulseEngineTest, VirtualEndpointsAreOurModulesLoadedOnce) {
  EXPECT_EQ(VirtualEndpointId(VirtualEndpoint::Speaker), "");
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Speaker, true), S_OK);
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Mic, true), S_OK);
  // A QEL that starts again finds its modules and loads none twice.
  ResetAudioBackendForTest();
  // Asking for an endpoint that is already there must succeed and change nothing; the counts below
  // would read 2 if it loaded another.
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Speaker, true), S_OK);
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Mic, true), S_OK);
  EXPECT_EQ(VirtualEndpointId(VirtualEndpoint::Speaker), "qel_speaker");
  EXPECT_EQ(VirtualEndpointId(VirtualEndpoint::Mic), "qel_mic");
  EXPECT_EQ(CountNamed(Flow::Render, "QEL Speaker"), 1);
  EXPECT_EQ(CountNamed(Flow::Capture, "QEL Mic"), 1);
  // The microphone's feed sink is no output, and nothing in the list but the speaker says "qel".
  for (const auto& e : ListEndpoints(Flow::Render)) {
    EXPECT_NE(e.id, "qel_mic_feed");
    if (e.id != "qel_speaker") {
      EXPECT_EQ(e.friendlyName.find("QEL"), std::string::npos) << e.friendlyName;
    }
  }

  // A stream on a hidden endpoint is invalidated.
  Recorder rec;
  // The recorder must be running before the speaker is hidden, so that there is a stream to
  // invalidate.
  ASSERT_TRUE(rec.Start("qel_speaker", StreamKind::Loopback)) << rec.error();
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Speaker, false), S_OK);
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Mic, false), S_OK);
  EXPECT_FALSE(Listed(Flow::Render, "qel_speaker"));
  EXPECT_FALSE(Listed(Flow::Capture, "qel_mic"));
  EXPECT_EQ(VirtualEndpointId(VirtualEndpoint::Mic), "");
  // The recorder learns of the loss asynchronously, so its result is polled before Stop is called.
  EXPECT_TRUE(testing_support::WaitFor([&] { return rec.result() == AUDCLNT_E_DEVICE_INVALIDATED; }, 10000));
  rec.Stop();
  // The feed exists only together with the microphone, which was hidden above.
  std::unique_ptr<IMicFeed> feed;
  EXPECT_EQ(OpenMicFeed(&feed), E_NOTFOUND);
}

TEST_F(PulseEngineTest, MicFeedReachesARecordingOfQelMic) {
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Mic, true), S_OK);
  std::unique_ptr<IMicFeed> feed;
  ASSERT_EQ(OpenMicFeed(&feed), S_OK);
  std::atomic<bool> run{true};
  std::thread writer([&] {
    // Ten seconds of mono tone, well beyond the 1.5 s recorded, so the feed does not run dry
    // during the recording.
    const auto tone = audio_apps::SineInt16(440.0, -6.0, 48000, 1, 10.0);
    size_t written = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (run && written + 480 <= tone.size()) {
      const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Keeps the feed 0.2 s ahead of the clock. At the start the target is 9600 samples, so 20
      // blocks of 480 go out at once; after that about one block follows every 10 ms. Pacing by
      // elapsed time and not by counting sleeps makes up for sleeps that last too long.
      const size_t target = static_cast<size_t>((elapsed + 0.2) * 48000);
      // The smaller of target and tone length keeps the last block from reading past the end of
      // the tone.
      while (written + 480 <= std::min(target, tone.size())) {
        feed->Write(tone.data() + written, 480);
        written += 480;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Recording r = Recorder::Record("qel_mic", StreamKind::Capture, 1500);
  // The writer is told to stop and joined before the first assertion that can return: destroying a
  // thread that is still joinable ends the whole process, and the writer uses this function's
  // locals.
  run = false;
  writer.join();
  ASSERT_EQ(r.result, S_OK);
  auto [db, hz] = Tone(r, 440.0);
  EXPECT_NEAR(db, -6.0, 0.5);
  EXPECT_NEAR(hz, 440.0, 2.0);
}

TEST_F(PulseEngineTest, FormatChangeReloadsOnlyOurSpeaker) {
  const WaveFormat dev96{96000, 2, 24, 1}, mix96{96000, 2, 32, 3};
  // A sink that exists but is not ours is refused as unsupported, while an unknown id is not
  // found.
  EXPECT_EQ(SetEndpointFormat("test_out", dev96, mix96), AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(SetEndpointFormat("nope", dev96, mix96), E_NOTFOUND);
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Speaker, true), S_OK);
  // The default and the 50 % volume are set first so that the format change has something to lose;
  // both are checked again afterwards.
  ASSERT_EQ(SetDefaultEndpoint("qel_speaker", Role::Console), S_OK);
  std::unique_ptr<IEndpointVolume> v;
  ASSERT_EQ(ActivateEndpointVolume("qel_speaker", &v), S_OK);
  ASSERT_EQ(v->SetMasterVolumeLevelScalar(0.5f), S_OK);

  // Another application plays into the speaker; our own stream too.
  const pid_t app = testing_support::Spawn("/usr/bin/pacat", {"--playback", "-d", "qel_speaker", "/dev/zero"}, "/");
  ASSERT_GT(app, 0);
  // Our own player starts only after this wait, so a line in the list here stands for the other
  // application's stream. Changing the format earlier could miss that stream altogether.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        auto out = testing_support::RunCaptured("/usr/bin/pactl", {"list", "short", "sink-inputs"}, root_.parent_path());
        return out.out.find("\n") != std::string::npos;
      },
      10000));
  Player ours;
  ASSERT_TRUE(ours.PlaySine("qel_speaker", 1000.0, -6.0)) << ours.error();

  ASSERT_EQ(SetEndpointFormat("qel_speaker", dev96, mix96), S_OK);
  std::unique_ptr<IAudioClient> c;
  ASSERT_EQ(ActivateAudioClient("qel_speaker", &c), S_OK);
  WaveFormat mix;
  ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
  EXPECT_EQ(mix.rate, 96000);
  EXPECT_EQ(CountNamed(Flow::Render, "QEL Speaker"), 1);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Console), "qel_speaker");
  float level = 0;
  // The volume is activated again by id, so the level read is that of the speaker as it stands
  // after the change and not one held by the earlier object.
  ASSERT_EQ(ActivateEndpointVolume("qel_speaker", &v), S_OK);
  ASSERT_EQ(v->GetMasterVolumeLevelScalar(&level), S_OK);
  EXPECT_NEAR(level, 0.5f, 0.01f);
  // The other application's stream was moved back; ours ended as a restart ends it.
  auto inputs = testing_support::RunCaptured("/usr/bin/pactl", {"list", "short", "sink-inputs"}, root_.parent_path());
  auto sinks = testing_support::RunCaptured("/usr/bin/pactl", {"list", "short", "sinks"}, root_.parent_path());
  // The loop leaves the speaker's whole line in the string, and the cut at the first tab keeps its
  // index: a line starting with 7, a tab and qel_speaker gives 7. Without a match the last getline
  // leaves the string empty, which the assertion below catches.
  std::string speakerIndex;
  for (std::istringstream in(sinks.out); std::getline(in, speakerIndex);)
    if (speakerIndex.find("\tqel_speaker\t") != std::string::npos) break;
  speakerIndex = speakerIndex.substr(0, speakerIndex.find('\t'));
  ASSERT_FALSE(speakerIndex.empty());
  // The tabs on both sides keep index 7 from matching 17 or 70, and the stream's own index, first
  // on its line, has no tab before it.
  EXPECT_NE(inputs.out.find("\t" + speakerIndex + "\t"), std::string::npos) << inputs.out;
  // Our player notices the end in its own time, so its result is read only once it has finished.
  EXPECT_TRUE(testing_support::WaitFor([&] { return ours.Finished(); }, 10000));
  EXPECT_EQ(ours.result(), AUDCLNT_E_DEVICE_INVALIDATED);
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);

  // The same format again changes nothing.
  EXPECT_EQ(SetEndpointFormat("qel_speaker", dev96, mix96), S_OK);
}

}  // namespace
