// The virtual audio driver's control device as QEL uses it: both endpoints shown and hidden,
// microphone PCM reaching a recorder of "QEL Mic", blocks of what plays into "QEL Speaker",
// pending reads and their cancel, dying peers, the test modes and bad input.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/audio/standin_controls.h"
#include "platform/base/perf_counter.h"
#include "platform/devices/qel_devices.h"
#include "tests/audio_driver/audio_driver_fixture.h"
#include "tests/support/audio_apps.h"
#include "tests/support/child_process.h"

using namespace platform;
using namespace audio_driver_test;
using audio_apps::Player;
using audio_apps::Recorder;
using platform::audio::VirtualEndpoint;

namespace {

namespace fs = std::filesystem;

// Endpoint numbers as they go into the first word of SET_ENDPOINT_VISIBLE. The driver knows only
// these two: BadInputGetsAnErrorStatus expects 2 and 0xFFFFFFFF to be refused.
constexpr uint32_t kSpeaker = 0, kMic = 1;

// Each step goes through SetVisible, which opens a handle of its own, so an endpoint has to stay
// shown after the handle that showed it is gone.
TEST_F(AudioDriverTest, EndpointsAreShownAndHiddenInTheEngine) {
  // The driver starts with both hidden.
  EXPECT_TRUE(WaitListed(true, "QEL Speaker", false));
  EXPECT_TRUE(WaitListed(false, "QEL Mic", false));
  // `endpoint` is the number the driver takes and `render` the flow in which the engine lists that
  // endpoint; the two must agree in each row.
  struct Step {
    uint32_t endpoint;
    bool visible;
    bool render;
    const char* name;
  };
  // The speaker is hidden twice in a row, since hiding what is already hidden has to succeed as
  // well. The mic comes last, hidden and then shown again, so that one endpoint is still up when
  // the host stops.
  const Step steps[] = {{kSpeaker, true, true, "QEL Speaker"}, {kMic, true, false, "QEL Mic"},
                        {kSpeaker, false, true, "QEL Speaker"}, {kSpeaker, false, true, "QEL Speaker"},
                        {kMic, false, false, "QEL Mic"},       {kMic, true, false, "QEL Mic"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + (s.visible ? " shown" : " hidden"));
    int err = 0;
    EXPECT_TRUE(SetVisible(s.endpoint, s.visible, &err)) << err;
    EXPECT_TRUE(WaitListed(s.render, s.name, s.visible));
    // The id lookup has to agree with the listing: an empty id exactly when the endpoint is
    // hidden.
    EXPECT_EQ(audio::VirtualEndpointId(s.endpoint == kSpeaker ? VirtualEndpoint::Speaker : VirtualEndpoint::Mic).empty(),
              !s.visible);
  }
  // The driver going takes its endpoints with it.
  StopHost();
  // The last step left the mic shown, so this wait sees a real removal; the speaker was hidden
  // before the host stopped.
  EXPECT_TRUE(WaitListed(false, "QEL Mic", false));
  EXPECT_TRUE(WaitListed(true, "QEL Speaker", false));
}

TEST_F(AudioDriverTest, InjectedMicrophonePcmReachesARecorderOfQelMic) {
  // The mic has to be shown before anything is injected: with it hidden the driver answers
  // INJECT_MIC with ERROR_NOT_READY.
  ASSERT_TRUE(SetVisible(kMic, true));
  ASSERT_TRUE(WaitListed(false, "QEL Mic", true));
  const std::string mic = audio::VirtualEndpointId(VirtualEndpoint::Mic);
  Recorder recorder;
  // Recording starts before the injection, which is paced in real time, so that the tone is picked
  // up while it is being sent.
  ASSERT_TRUE(recorder.Start(mic, audio::StreamKind::Capture)) << recorder.error();

  // The mic sink's way: a handle of its own.
  auto sink = OpenControl();
  ASSERT_TRUE(sink);
  // 1.5 s at 48 kHz are 72000 samples, sent as 150 blocks of 10 ms.
  ASSERT_TRUE(InjectPaced(*sink, audio_apps::SineInt16(440, -6, 48000, 1, 1.5)));
  ASSERT_TRUE(recorder.WaitFor(1.5));
  const auto rec = recorder.Stop();
  const Tone t = SoundingTone(rec.Channel(0), rec.format.rate, 440);
  // Only 10 ms windows with sound are counted, so 50 of them are half a second out of the 1.5 s
  // sent. That leaves room for dropouts on a busy machine, while the medians below stay exact.
  ASSERT_GE(t.windows, 50u) << "no half second of the tone";
  EXPECT_NEAR(t.dbfs, -6.0, 0.5);
  EXPECT_NEAR(t.hz, 440.0, 2.0);
}

TEST_F(AudioDriverTest, ReadSpeakerReturnsBlocksOfWhatPlaysIntoQelSpeaker) {
  ASSERT_TRUE(SetVisible(kSpeaker, true));
  ASSERT_TRUE(WaitListed(true, "QEL Speaker", true));
  const std::string speaker = audio::VirtualEndpointId(VirtualEndpoint::Speaker);
  Player player;
  ASSERT_TRUE(player.PlaySine(speaker, 1000, -6)) << player.error();
  // The endpoint's volume does not change what is read.
  std::unique_ptr<audio::IEndpointVolume> volume;
  ASSERT_EQ(audio::ActivateEndpointVolume(speaker, &volume), S_OK);
  // If this scalar were applied to the samples as a plain factor, the tone would drop by about
  // 10.5 dB to -16.5 dBFS, far outside the 0.5 dB allowed below.
  ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.3f), S_OK);

  // SpeakerReader needs an overlapped handle, as its requests may stay pending.
  auto h = OpenControl(nullptr, kFileFlagOverlapped);
  ASSERT_TRUE(h);
  SpeakerReader reader(*h);
  // Block times are on the performance counter's clock. Reading it on both sides of the capture
  // shows that no block is older than the reading itself, although the player was already running.
  const int64_t before = QueryPerformanceCounter();
  Capture c = ReadSeconds(reader, 1.5);
  const int64_t after = QueryPerformanceCounter();
  ASSERT_FALSE(c.blocks.empty());
  for (const Block& b : c.blocks) {
    EXPECT_EQ(b.version, 1u);
    EXPECT_EQ(b.headerSize, 48u);
    EXPECT_EQ(b.rate, 48000u);
    EXPECT_EQ(b.channels, 2u);
    EXPECT_EQ(b.bits, 32u);
    EXPECT_TRUE(b.isFloat());
    // Bits 1 and 2 of the flags are float and gap; bit 4 has to stay clear in this capture.
    EXPECT_EQ(b.flags & 4, 0);
    EXPECT_EQ(b.serial, c.blocks.front().serial);
    // The count in the header has to match what the request returned after the 48 header bytes.
    EXPECT_EQ(b.pcmBytes, b.received - 48);
    EXPECT_GT(b.pcmBytes, 0u);
    // A frame is 2 channels of 4 bytes, so a block of whole frames is a multiple of 8.
    EXPECT_EQ(b.pcmBytes % 8, 0u);
    EXPECT_GE(static_cast<int64_t>(b.time), before);
    EXPECT_LE(static_cast<int64_t>(b.time), after);
  }
  EXPECT_NE(c.blocks.front().serial, 0u);
  // The tone is measured on the longest run without a gap, because a splice in the sine would
  // disturb the measured frequency.
  const Tone t = SoundingTone(audio_apps::Channel(c.run, c.channels, 0), c.rate, 1000);
  ASSERT_GE(t.windows, 50u) << "no half second of the tone without a gap";
  EXPECT_NEAR(t.dbfs, -6.0, 0.5);
  EXPECT_NEAR(t.hz, 1000.0, 2.0);
}

// One player and one handle go through three causes of change in turn: a late reader, a small
// buffer and a new format. The serial is noted first, since the last part compares against it.
TEST_F(AudioDriverTest, GapsShortBuffersAndFormatChangesAreMarked) {
  ASSERT_TRUE(SetVisible(kSpeaker, true));
  ASSERT_TRUE(WaitListed(true, "QEL Speaker", true));
  const std::string speaker = audio::VirtualEndpointId(VirtualEndpoint::Speaker);
  Player player;
  ASSERT_TRUE(player.PlaySine(speaker, 1000, -6)) << player.error();
  auto h = OpenControl(nullptr, kFileFlagOverlapped);
  ASSERT_TRUE(h);
  SpeakerReader reader(*h);
  Capture first = ReadSeconds(reader, 0.05);
  ASSERT_FALSE(first.blocks.empty());
  EXPECT_FALSE(first.blocks.front().gap()) << "a new reading starts without a gap";
  const uint32_t serial = first.blocks.front().serial;

  // A reader that stays away for longer than the driver keeps blocks has lost audio.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // One marked block among those read is enough; which of them carries the mark is left open.
  bool gap = false;
  for (const Block& b : ReadSeconds(reader, 0.3).blocks) gap |= b.gap();
  EXPECT_TRUE(gap);

  // Room for less than a block: whole frames only, and the rest is a gap.
  {
    // A second reader on the same handle, used while the first has no request of its own in use.
    // Its 100 bytes after the header hold 12 frames of 8 bytes, hence the 96 expected; the
    // remaining 4 bytes stay unused.
    SpeakerReader small(*h, 48 + 100);
    Capture s = ReadSeconds(small, 0.02);
    ASSERT_FALSE(s.blocks.empty());
    EXPECT_EQ(s.blocks.front().pcmBytes, 96u);
    // The frames cut off by the first small read are not delivered later, so the next block has to
    // say that audio is missing. Of a block of 480 frames, for example, 96 of 3840 bytes would
    // arrive and 3744 be lost.
    EXPECT_TRUE(ReadSeconds(small, 0.001).blocks.front().gap());
  }

  // The speaker's format changes: the blocks follow with another serial.
  ASSERT_EQ(audio::SetStandInMixFormat(speaker, {44100, 2, 32, 3}), S_OK);
  Player again;
  // Starting a player on the endpoint is retried for up to 10 s, as the format has only just been
  // changed.
  ASSERT_TRUE(testing_support::WaitFor([&] { return again.PlaySine(speaker, 1000, -6); }, 10000));
  bool changed = false;
  // At most 200 short reads, about 2 s of audio, so a change that never shows up fails the test
  // instead of hanging it.
  for (int i = 0; i < 200 && !changed; ++i) {
    for (const Block& b : ReadSeconds(reader, 0.01).blocks) {
      // Blocks captured before the change may still come first; they are passed over, not counted
      // as failures.
      if (b.rate != 44100) continue;
      changed = true;
      EXPECT_NE(b.serial, serial);
      EXPECT_EQ(b.pcmBytes % 8, 0u);
    }
  }
  EXPECT_TRUE(changed);
}

TEST_F(AudioDriverTest, APendingReadIsCancelledWhileTheDeviceServesOthers) {
  // No speaker: nothing to read, so the request waits.
  auto h = OpenControl(nullptr, kFileFlagOverlapped);
  ASSERT_TRUE(h);
  SpeakerReader reader(*h);
  int err = 0;
  // Issue returns true for a request that is pending and leaves ERROR_IO_PENDING in err, so both
  // are checked.
  ASSERT_TRUE(reader.Issue(&err));
  EXPECT_EQ(err, ERROR_IO_PENDING);
  Block b;
  // A wait of 0 only polls: the request stays outstanding and can be asked about again.
  EXPECT_FALSE(reader.Result(0, &b, &err));
  EXPECT_EQ(err, ERROR_IO_INCOMPLETE);

  // Meanwhile: the mic sink's handle, other handles' requests.
  ASSERT_TRUE(SetVisible(kMic, true, &err)) << err;
  auto sink = OpenControl();
  ASSERT_TRUE(sink);
  // 480 samples of 16 bits, 10 ms of silence at 48 kHz.
  const int16_t pcm[480] = {};
  uint32_t n = 0;
  EXPECT_TRUE(DeviceIoControl(*sink, kIoctlAudioInjectMic, pcm, sizeof pcm, nullptr, 0, &n, &err)) << err;
  EXPECT_TRUE(SetVisible(kMic, false, &err)) << err;
  // Neither the injection nor showing and hiding the mic may complete the speaker read.
  EXPECT_FALSE(reader.Result(0, &b, &err));
  EXPECT_EQ(err, ERROR_IO_INCOMPLETE);

  // Cancelling only asks for the end of the request. Its outcome still has to be collected with
  // Result, because the buffer and the OVERLAPPED belong to the request until then.
  EXPECT_TRUE(reader.Cancel(&err)) << err;
  EXPECT_FALSE(reader.Result(20000, &b, &err));
  EXPECT_EQ(err, ERROR_OPERATION_ABORTED);

  // The same handle reads once there is something to read.
  ASSERT_TRUE(SetVisible(kSpeaker, true));
  // Issued before the speaker is known to be listed, and no player runs in this test: the read has
  // to complete once the shown speaker delivers blocks.
  ASSERT_TRUE(reader.Issue(&err));
  ASSERT_TRUE(WaitListed(true, "QEL Speaker", true));
  bool ok = false;
  // Up to 30 waits of 1 s. The loop ends on a block or on an error other than ERROR_IO_INCOMPLETE;
  // the assignment in the condition keeps the outcome for the check below.
  for (int wait = 0; wait < 30 && !(ok = reader.Result(1000, &b, &err)) && err == ERROR_IO_INCOMPLETE; ++wait) {
  }
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(b.version, 1u);
}

// Run by the next test in a process of its own: holds a pending READ_SPEAKER until killed.
TEST(AudioDriverChild, DISABLED_HoldsAPendingRead) {
  // A plain TEST without the driver fixture, so the child starts no driver host and opens the
  // device its parent runs. Without the variable, when someone runs it by hand, it fails at once
  // instead of waiting forever.
  const char* ready = std::getenv("QEL_AUDIO_CHILD_READY");
  ASSERT_NE(ready, nullptr);
  auto h = OpenControl(nullptr, kFileFlagOverlapped);
  ASSERT_TRUE(h);
  SpeakerReader reader(*h);
  int err = 0;
  ASSERT_TRUE(reader.Issue(&err));
  ASSERT_EQ(err, ERROR_IO_PENDING);
  // Written only once the read is pending: the parent kills as soon as the file exists, and an
  // earlier kill would not test a pending read.
  std::ofstream(ready) << "ready\n";
  for (;;) pause();
}

TEST_F(AudioDriverTest, DyingPeersNeverWedgeTheOtherSide) {
  // A client killed with a READ_SPEAKER pending.
  const fs::path ready = dir_ / "child-ready";
  ::setenv("QEL_AUDIO_CHILD_READY", ready.c_str(), 1);
  // Starts this same test binary, filtered to the one disabled test. The variable is set only
  // around the spawn, so the child inherits it and later children do not.
  const pid_t child = testing_support::Spawn(fs::read_symlink("/proc/self/exe"),
                                             {"--gtest_filter=AudioDriverChild.DISABLED_HoldsAPendingRead",
                                              "--gtest_also_run_disabled_tests"},
                                             dir_);
  ::unsetenv("QEL_AUDIO_CHILD_READY");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(ready); }, 20000));
  ::kill(child, SIGKILL);
  EXPECT_FALSE(testing_support::WaitExit(child, 10000).has_value());  // killed, no exit code
  EXPECT_FALSE(testing_support::Running(child));

  // The driver goes on: endpoints change, another reader gets blocks.
  ASSERT_TRUE(SetVisible(kSpeaker, true));
  ASSERT_TRUE(WaitListed(true, "QEL Speaker", true));
  {
    // The inner scope closes this reader and its handle before the host is killed, leaving only
    // the request issued below.
    auto h = OpenControl(nullptr, kFileFlagOverlapped);
    ASSERT_TRUE(h);
    SpeakerReader reader(*h);
    EXPECT_FALSE(ReadSeconds(reader, 0.05).blocks.empty());
  }

  // The driver host killed with a READ_SPEAKER pending: the request fails, nothing waits.
  ASSERT_TRUE(SetVisible(kSpeaker, false));
  auto h = OpenControl(nullptr, kFileFlagOverlapped);
  ASSERT_TRUE(h);
  SpeakerReader reader(*h);
  int err = 0;
  ASSERT_TRUE(reader.Issue(&err));
  ::kill(host_, SIGKILL);
  testing_support::WaitExit(host_, 10000);
  // The process has been waited for and its pid may be given to another one, so the fixture must
  // not signal it again.
  host_ = -1;
  Block b;
  EXPECT_FALSE(reader.Result(20000, &b, &err));
  // A handle that was open when the host died reports a lost device, for the pending request and
  // for new ones; a fresh open finds no device at all.
  EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(reader.Issue(&err));
  EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(OpenControl(&err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
}

TEST_F(AudioDriverTest, OldRefusingAndAbsentDrivers) {
  // Old: READ_SPEAKER is unknown to it, the other requests work.
  ASSERT_TRUE(SetTestMode(1));
  {
    auto sync = OpenControl();
    auto over = OpenControl(nullptr, kFileFlagOverlapped);
    ASSERT_TRUE(sync && over);
    const uint32_t first = 1;
    std::vector<uint8_t> out(131120);
    uint32_t n = 0;
    int err = 0;
    EXPECT_FALSE(DeviceIoControl(*sync, kIoctlAudioReadSpeaker, &first, 4, out.data(), 131120, &n, &err));
    EXPECT_EQ(err, ERROR_INVALID_FUNCTION);
    // The overlapped first request is refused in the call, as the host's source tells an old driver.
    SpeakerReader reader(*over);
    // Here Issue itself returns false, unlike the pending read of a current driver, which returns
    // true with ERROR_IO_PENDING.
    EXPECT_FALSE(reader.Issue(&err));
    EXPECT_EQ(err, ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(SetVisible(kSpeaker, true, &err)) << err;
  }
  // Refusing: opens are denied.
  ASSERT_TRUE(SetTestMode(2));
  int err = 0;
  EXPECT_FALSE(OpenControl(&err));
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(OpenControl(&err, kFileFlagOverlapped));
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetTestMode(0));
  EXPECT_TRUE(OpenControl(&err)) << err;

  // Absent: the driver host not running, or the driver not installed.
  StopHost();
  EXPECT_FALSE(OpenControl(&err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  // The device node is still installed, so starting the host is enough to bring the control device
  // back. It has to be there before the removal, or the last check would prove nothing.
  StartHost();
  ASSERT_TRUE(WaitForControlDevice());
  EXPECT_EQ(RunTool("qeldevnode", {"remove", "Root\\QelAudio"}), 0);
  // The device may go a little after the tool has returned, so its absence is polled before the
  // error code is checked.
  EXPECT_TRUE(testing_support::WaitFor([] { return !OpenControl(); }, 10000));
  EXPECT_FALSE(OpenControl(&err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
}

TEST_F(AudioDriverTest, BadInputGetsAnErrorStatus) {
  auto h = OpenControl();
  ASSERT_TRUE(h);
  // Packs words as little-endian bytes: {2, 1} becomes 02 00 00 00 01 00 00 00.
  auto u32s = [](std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> b;
    for (uint32_t x : v)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return b;
  };
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t outCap;
    int error;
  };
  // The lengths sit just below the limits: 7 bytes where two words need 8, 3 where one word needs
  // 4, 47 where the header needs 48. Both endpoints are hidden throughout, which the
  // ERROR_NOT_READY row depends on.
  const Case cases[] = {
      {"visible without input", kIoctlAudioSetEndpointVisible, {}, 0, ERROR_INSUFFICIENT_BUFFER},
      {"visible with 4 bytes", kIoctlAudioSetEndpointVisible, u32s({0}), 0, ERROR_INSUFFICIENT_BUFFER},
      {"visible with 7 bytes", kIoctlAudioSetEndpointVisible, {0, 0, 0, 0, 1, 0, 0}, 0, ERROR_INSUFFICIENT_BUFFER},
      {"visible endpoint 2", kIoctlAudioSetEndpointVisible, u32s({2, 1}), 0, ERROR_INVALID_PARAMETER},
      {"visible endpoint -1", kIoctlAudioSetEndpointVisible, u32s({0xFFFFFFFF, 0}), 0, ERROR_INVALID_PARAMETER},
      {"visible 2", kIoctlAudioSetEndpointVisible, u32s({0, 2}), 0, ERROR_INVALID_PARAMETER},
      {"inject nothing", kIoctlAudioInjectMic, {}, 0, ERROR_INSUFFICIENT_BUFFER},
      {"inject with the mic hidden", kIoctlAudioInjectMic, {1, 2, 3, 4}, 0, ERROR_NOT_READY},
      {"read without input", kIoctlAudioReadSpeaker, {}, 131120, ERROR_INSUFFICIENT_BUFFER},
      {"read with 3 bytes", kIoctlAudioReadSpeaker, {1, 0, 0}, 131120, ERROR_INSUFFICIENT_BUFFER},
      {"read word 2", kIoctlAudioReadSpeaker, u32s({2}), 131120, ERROR_INVALID_PARAMETER},
      {"read into 47 bytes", kIoctlAudioReadSpeaker, u32s({1}), 47, ERROR_INSUFFICIENT_BUFFER},
      {"read into nothing", kIoctlAudioReadSpeaker, u32s({0}), 0, ERROR_INSUFFICIENT_BUFFER},
      {"unknown code", 0x22A00C, u32s({0, 1}), 0, ERROR_INVALID_FUNCTION},
      {"code 0", 0, {}, 0, ERROR_INVALID_FUNCTION},
  };
  std::vector<uint8_t> out(131120);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no failing call should leave, so the check for 0 shows that the call
    // itself cleared the count.
    uint32_t n = 99;
    int err = 0;
    EXPECT_FALSE(DeviceIoControl(*h, c.code, c.in.empty() ? nullptr : c.in.data(), static_cast<uint32_t>(c.in.size()),
                                 c.outCap ? out.data() : nullptr, c.outCap, &n, &err));
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(n, 0u);
  }
  EXPECT_TRUE(audio::VirtualEndpointId(VirtualEndpoint::Speaker).empty()) << "nothing was shown";

  // Large and odd injections are taken; the device still answers.
  ASSERT_TRUE(SetVisible(kMic, true));
  // One byte more than 1 MiB: 524288 samples of 16 bits, nearly 11 s at 48 kHz, and half a sample
  // at the end.
  std::vector<uint8_t> big((1u << 20) + 1, 0);
  uint32_t n = 0;
  int err = 0;
  EXPECT_TRUE(DeviceIoControl(*h, kIoctlAudioInjectMic, big.data(), static_cast<uint32_t>(big.size()), nullptr, 0, &n, &err))
      << err;
  const uint8_t one = 7;
  EXPECT_TRUE(DeviceIoControl(*h, kIoctlAudioInjectMic, &one, 1, nullptr, 0, &n, &err)) << err;
  EXPECT_TRUE(SetVisible(kSpeaker, true, &err)) << err;
}

}  // namespace
