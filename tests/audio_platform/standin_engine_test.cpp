// The stand-in audio engine: shared real-time rings across threads and processes, loopback
// before the endpoint volume, the virtual microphone feed, format changes, virtual endpoints
// and injected failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <thread>

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/audio/standin_controls.h"
#include "platform/process/com.h"
#include "tests/support/audio_apps.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

using namespace platform;
using namespace platform::audio;
using audio_apps::Player;
using audio_apps::Recorder;
using audio_apps::Recording;

namespace {

namespace fs = std::filesystem;

// Gives each test a COM apartment on its own thread and the ids of the default console endpoints.
// The helpers work on whatever endpoint they are given, so a test can swap the engine's endpoints
// and still use Listed, Show and Measure.
class StandInAudioTest : public TempRootTest {
 protected:
  void SetUp() override {
    // The engine keeps its rings under root_ (KilledWritersWedgeNobody looks them up there), so
    // the base class sets up before the first audio call.
    TempRootTest::SetUp();
    // A missing default becomes an empty id, and the fatal assertion in SetUp then keeps the test
    // body from running without an output.
    speakers_ = GetDefaultEndpointId(Flow::Render, Role::Console).value_or("");
    ASSERT_FALSE(speakers_.empty());
    mic_ = GetDefaultEndpointId(Flow::Capture, Role::Console).value_or("");
  }

  // Takes a fresh list on every call, so WaitFor can poll it while an endpoint is still arriving.
  static bool Listed(Flow flow, const std::string& id) {
    for (const auto& e : ListEndpoints(flow))
      if (e.id == id) return true;
    return false;
  }

  // Shows a virtual endpoint and waits until it is listed.
  std::string Show(VirtualEndpoint which) {
    // Set on every call, so a long delay left by the test itself, such as the 600000 ms in
    // VirtualEndpointsArriveLateAndLeaveAtOnce, does not hold up this arrival.
    SetStandInArrivalDelayMs(20);
    EXPECT_EQ(SetVirtualEndpointPresent(which, true), S_OK);
    const std::string id = VirtualEndpointId(which);
    const Flow flow = which == VirtualEndpoint::Speaker ? Flow::Render : Flow::Capture;
    // ASSERT needs a function that returns void, so a timeout is only recorded here and the id
    // still goes back to the caller.
    EXPECT_TRUE(testing_support::WaitFor([&] { return Listed(flow, id); }, 10000));
    return id;
  }

  // The level and frequency of the tone in the steady part of a recording's first channel.
  struct Tone {
    // These defaults stand for a recording with no loud part. Tests check seconds before the
    // level, so silence shows up as a missing tone and not as a strange level.
    double dbfs = -300;
    double hz = 0;
    double seconds = 0;
  };
  // Cuts the recording down to its loud span before measuring, because the silence before a player
  // starts or after it ends would pull the level down. With an empty span the defaults are
  // returned.
  static Tone Measure(const Recording& r, double hz, double thresholdDbfs = -40) {
    Tone t;
    auto ch = r.Channel(0);
    auto [b, e] = audio_apps::LoudSpan(ch, r.format.rate, thresholdDbfs);
    if (e <= b) return t;
    const auto m = audio_apps::MeasureTone(ch.data() + b, e - b, r.format.rate, hz);
    t.dbfs = m.dbfs;
    t.hz = m.hz;
    t.seconds = double(e - b) / r.format.rate;
    return t;
  }

  // A member and not a step of SetUp: the apartment is entered before SetUp makes its first audio
  // call and is left only after TearDown.
  ComScope com_{Apartment::Mta};
  std::string speakers_;
  std::string mic_;
};

// Runs fn in a child process (before this process starts threads of its own) and returns its pid.
template <class F>
pid_t Fork(F fn) {
  // fork copies only the calling thread. A lock that another thread held at that moment would stay
  // locked in the child for good, which is why the children come before any thread of the test.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // fn may end the child with a code of its own; returning counts as success. _exit skips the
    // atexit handlers and the stdio buffers copied from the parent, so nothing is run or printed
    // twice.
    fn();
    ::_exit(0);
  }
  return pid;
}

// Exit codes lie within 0 to 255, so -1 for a child ended by a signal matches no expected code.
int WaitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child plays, the parent records, and a byte through the pipe lets the child stop only after
// the recording is complete. The tone therefore has to cross the process boundary through the
// shared ring.
TEST_F(StandInAudioTest, LoopbackFromAnotherProcessKeepsTheToneAtAnyVolume) {
  std::unique_ptr<IEndpointVolume> volume;
  ASSERT_EQ(ActivateEndpointVolume(speakers_, &volume), S_OK);
  // At 0.3 a tap behind the volume would give -6 + 20*log10(0.3), about -16.5 dBFS. The -6
  // expected below holds only if loopback is taken before the volume.
  ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.3f), S_OK);

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const std::string id = speakers_;
  const pid_t child = Fork([&] {
    ComScope com(Apartment::Mta);
    Player p;
    // The exit codes tell the child's failures apart: 2 when the player did not start, 3 when no
    // byte came through the pipe.
    if (!p.PlaySine(id, 1000.0, -6.0)) ::_exit(2);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);  // plays until the parent has its recording
    p.Stop();
    ::_exit(0);
  });
  ::close(go[0]);
  // The child may begin its tone after the recording has started. Measure trims that quiet start,
  // and of the 1500 ms more than half a second must be loud.
  Recording r = Recorder::Record(speakers_, StreamKind::Loopback, 1500);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  EXPECT_EQ(WaitChild(child), 0);

  ASSERT_EQ(r.result, S_OK);
  EXPECT_EQ(r.format, (WaveFormat{48000, 2, 32, 3}));
  const Tone t = Measure(r, 1000.0);
  ASSERT_GT(t.seconds, 0.5);
  EXPECT_NEAR(t.dbfs, -6.0, 0.5);
  EXPECT_NEAR(t.hz, 1000.0, 2.0);
  float level = 0;
  EXPECT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  EXPECT_FLOAT_EQ(level, 0.3f);
}

// Two tones at -12 dBFS add up to at most about -6 dBFS, so the 16-bit mix has headroom and each
// tone can be measured at its own level.
TEST_F(StandInAudioTest, TwoPlayersMixAndIntegerMixFormatsConvert) {
  // A 16-bit 44.1 kHz endpoint: players and recorders use its mix format as it is.
  ASSERT_EQ(SetStandInMixFormat(speakers_, WaveFormat{44100, 2, 16, 1}), S_OK);
  Player a, b;
  ASSERT_TRUE(a.PlaySine(speakers_, 1000.0, -12.0)) << a.error();
  // One player waits for events and the other polls, so both ways of filling the ring feed the
  // same mix.
  ASSERT_TRUE(b.PlaySine(speakers_, 1500.0, -12.0, /*eventDriven=*/false)) << b.error();
  EXPECT_EQ(a.format(), (WaveFormat{44100, 2, 16, 1}));
  // Both players run before the recording starts (a starved machine may start one late).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // 4410 frames are 100 ms at 44100 Hz. After 30 seconds the loop gives up, and the measurements
  // below then decide the test.
  while ((a.framesWritten() < 4410 || b.framesWritten() < 4410) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Recording r = Recorder::Record(speakers_, StreamKind::Loopback, 1500);
  a.Stop();
  b.Stop();
  ASSERT_EQ(r.result, S_OK);
  // The second channel is used here because Measure only looks at the first.
  auto ch = r.Channel(1);
  auto [begin, end] = audio_apps::LoudSpan(ch, r.format.rate, -40);
  ASSERT_GT(end - begin, size_t(r.format.rate / 2));
  EXPECT_NEAR(audio_apps::MeasureTone(ch.data() + begin, end - begin, 44100, 1000.0).dbfs, -12.0, 0.5);
  EXPECT_NEAR(audio_apps::MeasureTone(ch.data() + begin, end - begin, 44100, 1500.0).dbfs, -12.0, 0.5);
  // Nobody plays 1250 Hz, halfway between the two tones. Energy there would point to a wrong
  // conversion or to distortion in the mix.
  EXPECT_LT(audio_apps::MeasureTone(ch.data() + begin, end - begin, 44100, 1250.0).dbfs, -40.0);
}

TEST_F(StandInAudioTest, NothingPlayingGivesSilentPackets) {
  Recording r = Recorder::Record(speakers_, StreamKind::Loopback, 200);
  ASSERT_EQ(r.result, S_OK);
  // Without this check a recording with no packets at all would pass the next line as 0 == 0. An
  // idle endpoint must deliver packets marked silent, not nothing.
  EXPECT_GT(r.packets, 0u);
  EXPECT_EQ(r.silentPackets, r.packets);
}

// One continuous feed is recorded three times: at the initial volume, at half volume and muted.
// Only the microphone's volume changes between the recordings, so the differences in level come
// from it.
TEST_F(StandInAudioTest, MicFeedReachesRecordersThroughTheMicVolume) {
  const std::string qelMic = Show(VirtualEndpoint::Mic);
  ASSERT_FALSE(qelMic.empty());
  std::unique_ptr<IMicFeed> feed;
  ASSERT_EQ(OpenMicFeed(&feed), S_OK);

  // The feed stays 800 ms ahead of real time (within the second the microphone queues), in
  // 10 ms blocks, so that a stall of the writer on a busy machine leaves no gap. The recordings
  // start once the first blocks are in.
  const auto tone = audio_apps::SineInt16(440.0, -6.0, 48000, 1, 10.0);
  // Both flags cross threads: run ends the writer, and queued tells the test that the first blocks
  // are in.
  std::atomic<bool> run{true};
  std::atomic<bool> queued{false};
  std::thread writer([&] {
    size_t written = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The writer also ends when the 10 second tone has no full block of 480 frames left. The three
    // recordings ask for 2.3 seconds together, so the tone outlasts them with room for a slow
    // machine.
    while (run && written + 480 <= tone.size()) {
      const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // At the start the target is 0.8 * 48000 = 38400 frames, so 80 blocks go out at once. Each
      // 10 ms after that raises it by 480 frames, one more block, and a late wakeup is made up in
      // the inner loop.
      const size_t target = static_cast<size_t>((elapsed + 0.8) * 48000);
      while (written + 480 <= std::min(target, tone.size())) {
        feed->Write(tone.data() + written, 480);
        written += 480;
      }
      queued = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_TRUE(testing_support::WaitFor([&] { return queued.load(); }, 20000));
  Recording full = Recorder::Record(qelMic, StreamKind::Capture, 1000);

  std::unique_ptr<IEndpointVolume> volume;
  ASSERT_EQ(ActivateEndpointVolume(qelMic, &volume), S_OK);
  ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.5f), S_OK);
  // Some 800 ms are already queued when the volume changes. Were it applied as blocks are written,
  // most of this recording would still be at -6 dBFS; the expected -12 needs it applied on the way
  // to the recorder.
  Recording half = Recorder::Record(qelMic, StreamKind::Capture, 1000);
  ASSERT_EQ(volume->SetMute(true), S_OK);
  Recording muted = Recorder::Record(qelMic, StreamKind::Capture, 300);
  // A failed ASSERT below returns from the test, so the writer, which uses the test's locals by
  // reference, is joined first.
  run = false;
  writer.join();

  ASSERT_EQ(full.result, S_OK);
  const Tone t = Measure(full, 440.0);
  ASSERT_GT(t.seconds, 0.5);
  EXPECT_NEAR(t.dbfs, -6.0, 0.5);
  EXPECT_NEAR(t.hz, 440.0, 2.0);
  EXPECT_NEAR(Measure(half, 440.0).dbfs, -6.0 + 20 * std::log10(0.5), 0.5);
  ASSERT_EQ(muted.result, S_OK);
  // Mute has to silence every sample, so the peak is checked and not one frequency. One step of
  // 16-bit audio is about -90 dBFS, which means that -100 leaves no room for even a single step.
  EXPECT_LT(audio_apps::PeakDbfs(muted.samples.data(), muted.samples.size()), -100.0);
}

TEST_F(StandInAudioTest, MicFeedFarAheadKeepsItsNewestSecond) {
  const std::string qelMic = Show(VirtualEndpoint::Mic);
  std::unique_ptr<IMicFeed> feed;
  ASSERT_EQ(OpenMicFeed(&feed), S_OK);
  // The recorder runs before the write, so it opens with silence that LoudSpan trims and misses
  // nothing of what stays queued.
  Recorder rec;
  ASSERT_TRUE(rec.Start(qelMic, StreamKind::Capture)) << rec.error();
  // Three seconds at once: 300 Hz, then 600 Hz, then 900 Hz; only the last second stays queued.
  std::vector<int16_t> pcm;
  for (double hz : {300.0, 600.0, 900.0}) {
    auto s = audio_apps::SineInt16(hz, -6.0, 48000, 1, 1.0);
    pcm.insert(pcm.end(), s.begin(), s.end());
  }
  // The write takes all 144000 frames and answers S_OK even though the first 96000, the 300 and
  // 600 Hz parts, are pushed out by the newer ones.
  ASSERT_EQ(feed->Write(pcm.data(), pcm.size()), S_OK);
  // One and a half seconds cover the queued second and some silence behind it, so the loud span
  // ends where the queue ran dry and not where the recording stopped.
  ASSERT_TRUE(rec.WaitFor(1.5));
  Recording r = rec.Stop();
  auto ch = r.Channel(0);
  auto [b, e] = audio_apps::LoudSpan(ch, 48000, -40);
  ASSERT_GT(e - b, size_t{24000});
  EXPECT_NEAR(audio_apps::MeasureTone(ch.data() + b, e - b, 48000, 900.0).dbfs, -6.0, 0.5);
  EXPECT_LT(audio_apps::ToneDbfs(ch.data() + b, e - b, 48000, 300.0), -40.0);
  // A span longer than one second, with 50 ms of tolerance, would mean that more than the newest
  // second was kept.
  EXPECT_LT(double(e - b) / 48000, 1.05);
}

// The order a render client needs is Initialize, SetEventHandle, Start, then GetRenderBuffer
// paired with ReleaseRenderBuffer. Steps are also tried too early or twice, and each refused call
// must leave the client fit for the correct one that follows.
TEST_F(StandInAudioTest, RenderPaddingEventsAndBufferLimits) {
  std::unique_ptr<IAudioClient> c;
  ASSERT_EQ(ActivateAudioClient(speakers_, &c), S_OK);
  WaveFormat mix;
  ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
  AudioEvent event;
  EXPECT_EQ(c->SetEventHandle(&event), AUDCLNT_E_NOT_INITIALIZED);
  WaveFormat other = mix;
  other.rate = 44100;
  // Shared streams take the endpoint's mix format only; another rate is refused, not converted.
  // The refusal does not count as initialization, so the next call still succeeds.
  EXPECT_EQ(c->Initialize(StreamKind::Render, true, 0, other), AUDCLNT_E_UNSUPPORTED_FORMAT);
  ASSERT_EQ(c->Initialize(StreamKind::Render, true, 0, mix), S_OK);
  EXPECT_EQ(c->Initialize(StreamKind::Render, true, 0, mix), AUDCLNT_E_ALREADY_INITIALIZED);
  // The stream was initialized as event-driven, so it cannot start until it has an event to
  // signal.
  EXPECT_EQ(c->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  ASSERT_EQ(c->SetEventHandle(&event), S_OK);
  EXPECT_EQ(c->GetService(StreamKind::Loopback), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  EXPECT_EQ(c->GetService(StreamKind::Render), S_OK);
  // padding begins at 1, so the zero expected further down must have been written by the call.
  uint32_t size = 0, padding = 1;
  ASSERT_EQ(c->GetBufferSize(&size), S_OK);
  EXPECT_GE(size, 480u);
  ASSERT_EQ(c->Start(), S_OK);
  EXPECT_EQ(c->Start(), AUDCLNT_E_NOT_STOPPED);
  // The event keeps firing although nothing has been written, so a player that has run dry is
  // still woken to refill.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(event.Wait(2000));
  ASSERT_EQ(c->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 0u);
  uint8_t* data = nullptr;
  EXPECT_EQ(c->GetRenderBuffer(size + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  // With no padding the whole buffer is free, so exactly size frames may be taken, while size + 1
  // was refused above.
  ASSERT_EQ(c->GetRenderBuffer(size, &data), S_OK);
  uint8_t* again = nullptr;
  // A second buffer is refused while the first is out. The first stays valid and is filled and
  // released below.
  EXPECT_EQ(c->GetRenderBuffer(1, &again), AUDCLNT_E_OUT_OF_ORDER);
  std::memset(data, 0, size_t{size} * mix.BytesPerFrame());
  ASSERT_EQ(c->ReleaseRenderBuffer(size, 0), S_OK);
  ASSERT_EQ(c->GetCurrentPadding(&padding), S_OK);
  // The engine may already have consumed part of the buffer between the release and this query, so
  // only the range is fixed: more than zero, at most size.
  EXPECT_GT(padding, 0u);
  EXPECT_LE(padding, size);
  EXPECT_EQ(c->GetNextPacketSize(&padding), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  EXPECT_EQ(c->Stop(), S_OK);
  // Stopping a stopped stream is a success code, not an error, so callers may stop twice.
  EXPECT_EQ(c->Stop(), S_FALSE);

  // An event-driven player keeps its queue within its buffer.
  Player p;
  ASSERT_TRUE(p.PlaySine(speakers_, 500.0, -20.0));
  ASSERT_TRUE(testing_support::WaitFor([&] { return p.wakeups() > 20; }, 20000));
  p.Stop();
  EXPECT_EQ(p.result(), S_OK);
  EXPECT_EQ(p.bufferFrames(), 9600u);  // the 200 ms it asked for
  // Padding above the buffer size would mean that the player had written more than the free space.
  EXPECT_LE(p.maxPadding(), p.bufferFrames());
  EXPECT_GT(p.framesWritten(), 0u);
}

// A loopback stream that nobody reads must drop its oldest audio and then hand out the rest in
// packets of 10 ms, one held at a time.
TEST_F(StandInAudioTest, CapturePacketsAndALaggingReader) {
  std::unique_ptr<IAudioClient> c;
  ASSERT_EQ(ActivateAudioClient(speakers_, &c), S_OK);
  WaveFormat mix;
  ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
  // A render endpoint cannot be opened for plain capture, only for loopback. The same client can
  // still be initialized with the right kind afterwards.
  EXPECT_EQ(c->Initialize(StreamKind::Capture, false, 2'000'000, mix), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  ASSERT_EQ(c->Initialize(StreamKind::Loopback, false, 2'000'000, mix), S_OK);  // 200 ms
  const uint8_t* data = nullptr;
  uint32_t frames = 0, flags = 0;
  // Even a release of zero frames needs a packet taken before it.
  EXPECT_EQ(c->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
  ASSERT_EQ(c->Start(), S_OK);
  Player p;
  ASSERT_TRUE(p.PlaySine(speakers_, 1000.0, -6.0));
  // Far more than the buffer plays while nobody reads: only the newest 200 ms remain.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  uint32_t waiting = 0, next = 0;
  ASSERT_EQ(c->GetCurrentPadding(&waiting), S_OK);
  // 600 ms are 28800 frames at 48 kHz, three times the buffer of 9600, so the padding stands at
  // the full buffer size.
  EXPECT_EQ(waiting, 9600u);
  uint32_t packets = 0;
  ASSERT_EQ(c->GetNextPacketSize(&next), S_OK);
  // The stream keeps filling while it is drained, so the loop is bounded: 9600 frames in packets
  // of 480 make 20.
  while (next > 0 && packets < 20) {
    ASSERT_EQ(c->GetBuffer(&data, &frames, &flags), S_OK);
    EXPECT_EQ(frames, 480u);
    EXPECT_EQ(c->GetBuffer(&data, &frames, &flags), AUDCLNT_E_OUT_OF_ORDER);
    // Releasing more than the packet holds is refused and the packet stays taken, so the correct
    // release on the next line still works.
    EXPECT_EQ(c->ReleaseBuffer(frames + 1), AUDCLNT_E_INVALID_SIZE);
    ASSERT_EQ(c->ReleaseBuffer(frames), S_OK);
    ++packets;
    ASSERT_EQ(c->GetNextPacketSize(&next), S_OK);
  }
  EXPECT_EQ(packets, 20u);
  p.Stop();
}

// The hold setting steers how the endpoint answers a format change. The cases build on each other:
// streams opened before one change are used to see whether that change ended them.
TEST_F(StandInAudioTest, FormatChangeRestartsTheEndpoint) {
  // ASSERT needs a void function, so the running stream comes back through the pointer. A failure
  // leaves only the lambda, though it still marks the test as failed.
  auto loopback = [&](std::unique_ptr<IAudioClient>* c) {
    ASSERT_EQ(ActivateAudioClient(speakers_, c), S_OK);
    WaveFormat mix;
    ASSERT_EQ((*c)->GetMixFormat(&mix), S_OK);
    ASSERT_EQ((*c)->Initialize(StreamKind::Loopback, false, 2'000'000, mix), S_OK);
    ASSERT_EQ((*c)->Start(), S_OK);
  };
  // Opens a new client each time, because a restart invalidates the older ones. -1 stands for an
  // endpoint that cannot be opened and matches no rate.
  auto mixRate = [&] {
    std::unique_ptr<IAudioClient> c;
    WaveFormat mix;
    if (Failed(ActivateAudioClient(speakers_, &c)) || Failed(c->GetMixFormat(&mix))) return -1;
    return mix.rate;
  };
  const WaveFormat dev96{96000, 2, 24, 1}, mix96{96000, 2, 32, 3};
  // A malformed format and an unknown endpoint are turned down before any restart, each with its
  // own code.
  EXPECT_EQ(SetEndpointFormat(speakers_, WaveFormat{96000, 2, 32, 1}, mix96), E_INVALIDARG);
  EXPECT_EQ(SetEndpointFormat("nope", dev96, mix96), E_NOTFOUND);

  // Refused: nothing changes.
  std::unique_ptr<IAudioClient> before;
  loopback(&before);
  std::unique_ptr<IEndpointVolume> volume;
  ASSERT_EQ(ActivateEndpointVolume(speakers_, &volume), S_OK);
  ASSERT_EQ(SetStandInFormatHold(speakers_, FormatHold::Refuse), S_OK);
  EXPECT_EQ(SetEndpointFormat(speakers_, dev96, mix96), AUDCLNT_E_UNSUPPORTED_FORMAT);
  uint32_t next = 0;
  // The stream opened before the refused change still answers, so no restart took place.
  EXPECT_EQ(before->GetNextPacketSize(&next), S_OK);

  // Accepted but the mix stays: a restart all the same.
  ASSERT_EQ(SetStandInFormatHold(speakers_, FormatHold::KeepMix), S_OK);
  EXPECT_EQ(SetEndpointFormat(speakers_, dev96, mix96), S_OK);
  EXPECT_EQ(before->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  float level = 0;
  // The volume object was activated before the restart and ends with it, just like the stream;
  // both must be activated again.
  EXPECT_EQ(volume->GetMasterVolumeLevelScalar(&level), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(mixRate(), 48000);

  // Taken: the mix follows after the delay; streams opened meanwhile end when it does.
  ASSERT_EQ(SetStandInFormatHold(speakers_, FormatHold::None), S_OK);
  // Ten minutes keep the mix from following while the test runs, which holds the state between
  // restart and new rate still long enough to be checked.
  SetStandInRateFollowDelayMs(600000);
  loopback(&before);
  EXPECT_EQ(SetEndpointFormat(speakers_, dev96, mix96), S_OK);
  EXPECT_EQ(before->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  std::unique_ptr<IAudioClient> during;
  loopback(&during);
  EXPECT_EQ(during->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(mixRate(), 48000);

  SetStandInRateFollowDelayMs(0);
  const WaveFormat dev44{44100, 2, 16, 1}, mix44{44100, 2, 32, 3};
  EXPECT_EQ(SetEndpointFormat(speakers_, dev44, mix44), S_OK);
  // With the delay at zero the mix follows at once. The stream opened in the meantime was built on
  // the 48000 Hz mix, so it ends here.
  EXPECT_EQ(during->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(mixRate(), 44100);
  // Long enough that the median level outlasts a player stalled beyond its buffer on a busy
  // machine.
  Player p;
  ASSERT_TRUE(p.PlaySine(speakers_, 1000.0, -6.0));
  Recording r = Recorder::Record(speakers_, StreamKind::Loopback, 1500);
  EXPECT_EQ(p.result(), S_OK);
  EXPECT_EQ(r.format.rate, 44100);
  EXPECT_NEAR(Measure(r, 1000.0).dbfs, -6.0, 0.5);
}

// Follows the virtual speaker and microphone from request to arrival, use and removal, including
// what happens to streams, the default endpoint and the feed that depend on them.
TEST_F(StandInAudioTest, VirtualEndpointsArriveLateAndLeaveAtOnce) {
  SetStandInArrivalDelayMs(600000);
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Speaker, true), S_OK);
  const std::string speaker = VirtualEndpointId(VirtualEndpoint::Speaker);
  ASSERT_FALSE(speaker.empty());
  // Until the delay has passed the endpoint has an id but is neither listed nor open to clients.
  EXPECT_FALSE(Listed(Flow::Render, speaker));
  std::unique_ptr<IAudioClient> c;
  EXPECT_EQ(ActivateAudioClient(speaker, &c), E_NOTFOUND);
  // Removing an endpoint that is still on its way cancels the arrival, and its id is empty again.
  EXPECT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Speaker, false), S_OK);
  EXPECT_EQ(VirtualEndpointId(VirtualEndpoint::Speaker), "");

  EXPECT_EQ(Show(VirtualEndpoint::Speaker), speaker);  // the same id every time
  EXPECT_EQ(ListEndpoints(Flow::Render).back().friendlyName, "QEL Speaker");
  // The speaker becomes the default and gets a running stream, so that its removal has a default
  // to move and a stream to end.
  ASSERT_EQ(SetDefaultEndpoint(speaker, Role::Console), S_OK);
  ASSERT_EQ(ActivateAudioClient(speaker, &c), S_OK);
  WaveFormat mix;
  ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
  ASSERT_EQ(c->Initialize(StreamKind::Loopback, false, 0, mix), S_OK);
  ASSERT_EQ(c->Start(), S_OK);
  const std::string qelMic = Show(VirtualEndpoint::Mic);
  EXPECT_EQ(ListEndpoints(Flow::Capture).back().friendlyName, "QEL Mic");

  std::unique_ptr<IMicFeed> feed;
  ASSERT_EQ(OpenMicFeed(&feed), S_OK);
  const auto block = audio_apps::SineInt16(440.0, -6.0, 48000, 1, 0.01);
  EXPECT_EQ(feed->Write(block.data(), block.size()), S_OK);

  EXPECT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Speaker, false), S_OK);
  // Checked without waiting: unlike arrival, removal has no delay.
  EXPECT_FALSE(Listed(Flow::Render, speaker));
  uint32_t next = 0;
  EXPECT_EQ(c->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  // An invalidated client cannot be started again; it takes a new one on a present endpoint.
  EXPECT_EQ(c->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  // The default went back to the remaining output.
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Console), speakers_);
  EXPECT_TRUE(Listed(Flow::Capture, qelMic));

  // The feed drops blocks while the microphone is hidden and finds it again when it is back.
  EXPECT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Mic, false), S_OK);
  EXPECT_EQ(feed->Write(block.data(), block.size()), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(OpenMicFeed(&feed), E_NOTFOUND);
  ASSERT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Mic, true), S_OK);
  // The feed opens right after the microphone is switched on, without the wait for the listing
  // that Show makes.
  ASSERT_EQ(OpenMicFeed(&feed), S_OK);
  EXPECT_EQ(feed->Write(block.data(), block.size()), S_OK);
}

// Each change of the environment is followed by a reset, so that the backend is chosen anew from
// the new values.
TEST_F(StandInAudioTest, TheStandInServesWhenNoServerAnswers) {
  testing_support::EnvGuard env;
  env.Set("QEL_AUDIO_BACKEND", nullptr);
  // The path lies in the test's own directory and no server listens there, so a sound server
  // running on the machine cannot answer instead.
  env.Set("PULSE_SERVER", ("unix:" + (dir_ / "no-server").string()).c_str());
  ResetAudioBackendForTest();
  EXPECT_EQ(ActiveBackend(), Backend::StandIn);
  EXPECT_EQ(ListEndpoints(Flow::Render).front().friendlyName, "Speakers (stand-in)");
  env.Set("QEL_AUDIO_BACKEND", "pulse");
  ResetAudioBackendForTest();
  EXPECT_EQ(ActiveBackend(), Backend::Pulse);  // forced: no engine, no endpoints
  EXPECT_EQ(CreateDeviceEnumerator(), AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_TRUE(ListEndpoints(Flow::Render).empty());
  env.Set("QEL_AUDIO_BACKEND", "standin");
  ResetAudioBackendForTest();
}

TEST_F(StandInAudioTest, EndpointsWithoutNamesAndOwnMixFormats) {
  StandInEndpoint nameless;
  nameless.endpoint = {"r-nameless", "", Flow::Render, false};
  StandInEndpoint mono;
  mono.endpoint = {"c-mono", "USB Mic", Flow::Capture};
  mono.mix = WaveFormat{16000, 1, 16, 1};
  mono.volume = 0.25f;
  mono.muted = true;
  // Replaces the whole set of endpoints, which is why one output is left below. The two ids name
  // the default output and input.
  SetStandInEndpoints({nameless, mono}, "r-nameless", "c-mono");
  auto render = ListEndpoints(Flow::Render);
  ASSERT_EQ(render.size(), 1u);
  EXPECT_FALSE(render[0].hasFriendlyName);
  StandInEndpoint got;
  ASSERT_TRUE(GetStandInEndpoint("c-mono", &got));
  EXPECT_EQ(got.mix, mono.mix);
  std::unique_ptr<IEndpointVolume> v;
  ASSERT_EQ(ActivateEndpointVolume("c-mono", &v), S_OK);
  float level = 0;
  bool muted = false;
  EXPECT_EQ(v->GetMasterVolumeLevelScalar(&level), S_OK);
  EXPECT_FLOAT_EQ(level, 0.25f);
  EXPECT_EQ(v->GetMute(&muted), S_OK);
  EXPECT_TRUE(muted);
  // The scalar runs from 0 to 1; a value above is refused, not clamped.
  EXPECT_EQ(v->SetMasterVolumeLevelScalar(1.5f), E_INVALIDARG);
  Recording r = Recorder::Record("c-mono", StreamKind::Capture, 100);
  EXPECT_EQ(r.result, S_OK);
  // The recorder gets 16 kHz mono as the endpoint defines it, with no conversion to the usual 48
  // kHz stereo.
  EXPECT_EQ(r.format, mono.mix);
}

TEST_F(StandInAudioTest, CallsNeedCom) {
  // COM is entered per thread and com_ covers only the test's own, so a fresh thread shows the
  // calls without it.
  std::thread([&] {
    std::unique_ptr<IAudioClient> c;
    std::unique_ptr<IEndpointVolume> v;
    EXPECT_EQ(CreateDeviceEnumerator(), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CreatePolicyConfig(), CO_E_NOTINITIALIZED);
    EXPECT_EQ(ActivateAudioClient(speakers_, &c), CO_E_NOTINITIALIZED);
    EXPECT_EQ(ActivateEndpointVolume(speakers_, &v), CO_E_NOTINITIALIZED);
    EXPECT_EQ(SetEndpointFormat(speakers_, {48000, 2, 16, 1}, {48000, 2, 32, 3}), CO_E_NOTINITIALIZED);
    // The driver's side is no COM client.
    EXPECT_EQ(SetVirtualEndpointPresent(VirtualEndpoint::Mic, true), S_OK);
  }).join();
  std::unique_ptr<IAudioClient> c;
  // An empty id is a bad argument, while a well-formed id that names no endpoint is simply not
  // found.
  EXPECT_EQ(ActivateAudioClient("", &c), E_INVALIDARG);
  EXPECT_EQ(ActivateAudioClient("{0.0.0.00000000}.{gone}", &c), E_NOTFOUND);
  EXPECT_EQ(CreateDeviceEnumerator(), S_OK);
}

// Every step answers the injected failure, for its endpoint only, as long as it is set.
TEST_F(StandInAudioTest, InjectedFailures) {
  // An error code that these tests use nowhere else, so getting it back shows that the injected
  // value came through unchanged.
  const HResult kHr = static_cast<HResult>(0x88890099u);
  // Opens a stream as far as upTo says: 0 stops after the mix format, 1 after Initialize, 2 after
  // GetService, 3 starts it. The first failing step's code is returned, so a failure injected at
  // any of them reaches the caller. Events are off, so Start needs no handle.
  auto stream = [&](StreamKind kind, std::unique_ptr<IAudioClient>* c, int upTo) -> HResult {
    const std::string id = kind == StreamKind::Capture ? mic_ : speakers_;
    if (HResult hr = ActivateAudioClient(id, c); Failed(hr)) return hr;
    WaveFormat mix;
    if (HResult hr = (*c)->GetMixFormat(&mix); Failed(hr) || upTo == 0) return hr;
    if (HResult hr = (*c)->Initialize(kind, false, 0, mix); Failed(hr) || upTo == 1) return hr;
    if (HResult hr = (*c)->GetService(kind); Failed(hr) || upTo == 2) return hr;
    return (*c)->Start();
  };
  struct Case {
    AudioStep step;
    std::function<HResult()> call;
  };
  // Each call builds its own client or volume object, because it runs three times and a failed run
  // must leave nothing behind for the next.
  const std::vector<Case> cases = {
      {AudioStep::CreateEnumerator, [] { return CreateDeviceEnumerator(); }},
      {AudioStep::CreatePolicyConfig, [] { return CreatePolicyConfig(); }},
      {AudioStep::Activate, [&] { std::unique_ptr<IAudioClient> c; return stream(StreamKind::Loopback, &c, 0); }},
      {AudioStep::GetMixFormat, [&] { std::unique_ptr<IAudioClient> c; return stream(StreamKind::Loopback, &c, 0); }},
      {AudioStep::Initialize, [&] { std::unique_ptr<IAudioClient> c; return stream(StreamKind::Render, &c, 1); }},
      {AudioStep::GetService, [&] { std::unique_ptr<IAudioClient> c; return stream(StreamKind::Loopback, &c, 2); }},
      {AudioStep::Start, [&] { std::unique_ptr<IAudioClient> c; return stream(StreamKind::Loopback, &c, 3); }},
      {AudioStep::GetNextPacketSize,
       [&] {
         std::unique_ptr<IAudioClient> c;
         uint32_t n = 0;
         HResult hr = stream(StreamKind::Loopback, &c, 3);
         return Failed(hr) ? hr : c->GetNextPacketSize(&n);
       }},
      {AudioStep::GetCurrentPadding,
       [&] {
         std::unique_ptr<IAudioClient> c;
         uint32_t n = 0;
         HResult hr = stream(StreamKind::Render, &c, 3);
         return Failed(hr) ? hr : c->GetCurrentPadding(&n);
       }},
      {AudioStep::GetRenderBuffer,
       [&] {
         std::unique_ptr<IAudioClient> c;
         uint8_t* d = nullptr;
         HResult hr = stream(StreamKind::Render, &c, 3);
         return Failed(hr) ? hr : c->GetRenderBuffer(1, &d);
       }},
      {AudioStep::SetDefaultConsole, [&] { return SetDefaultEndpoint(speakers_, Role::Console); }},
      {AudioStep::SetDefaultMultimedia, [&] { return SetDefaultEndpoint(speakers_, Role::Multimedia); }},
      {AudioStep::SetDefaultCommunications, [&] { return SetDefaultEndpoint(speakers_, Role::Communications); }},
      {AudioStep::SetEndpointFormat,
       [&] { return SetEndpointFormat(speakers_, {48000, 2, 16, 1}, {48000, 2, 32, 3}); }},
      {AudioStep::ActivateEndpointVolume,
       [&] { std::unique_ptr<IEndpointVolume> v; return ActivateEndpointVolume(speakers_, &v); }},
      {AudioStep::GetVolume,
       [&] {
         std::unique_ptr<IEndpointVolume> v;
         float l = 0;
         HResult hr = ActivateEndpointVolume(speakers_, &v);
         return Failed(hr) ? hr : v->GetMasterVolumeLevelScalar(&l);
       }},
      {AudioStep::SetVolume,
       [&] {
         std::unique_ptr<IEndpointVolume> v;
         HResult hr = ActivateEndpointVolume(speakers_, &v);
         return Failed(hr) ? hr : v->SetMasterVolumeLevelScalar(0.5f);
       }},
      {AudioStep::GetMute,
       [&] {
         std::unique_ptr<IEndpointVolume> v;
         bool m = false;
         HResult hr = ActivateEndpointVolume(speakers_, &v);
         return Failed(hr) ? hr : v->GetMute(&m);
       }},
      {AudioStep::SetMute,
       [&] {
         std::unique_ptr<IEndpointVolume> v;
         HResult hr = ActivateEndpointVolume(speakers_, &v);
         return Failed(hr) ? hr : v->SetMute(true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // The clean run comes first: it proves that the call works by itself, so the failure after it
    // can only be the injected one.
    ASSERT_EQ(c.call(), S_OK);
    InjectAudioFailure(c.step, kHr);
    EXPECT_EQ(c.call(), kHr);
    ClearAudioFailures();
    EXPECT_EQ(c.call(), S_OK);
  }

  // For one endpoint only; GetBuffer fails mid-stream.
  InjectAudioFailure(AudioStep::GetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, speakers_);
  Recording r = Recorder::Record(speakers_, StreamKind::Loopback, 100);
  EXPECT_EQ(r.result, AUDCLNT_E_DEVICE_INVALIDATED);
  Recording m = Recorder::Record(mic_, StreamKind::Capture, 100);
  EXPECT_EQ(m.result, S_OK);
  ClearAudioFailures();
}

TEST_F(StandInAudioTest, InjectedFailuresHoldAcrossProcessesAndCount) {
  const pid_t child = Fork([] {
    // Set for two uses with no endpoint named. The child has ended before the first use, so the
    // failure must live outside the process that set it.
    InjectAudioFailure(AudioStep::CreatePolicyConfig, E_ACCESSDENIED, {}, 2);
  });
  ASSERT_EQ(WaitChild(child), 0);
  EXPECT_EQ(CreatePolicyConfig(), E_ACCESSDENIED);
  const pid_t user = Fork([] {
    ComScope com(Apartment::Sta);
    ::_exit(CreatePolicyConfig() == E_ACCESSDENIED ? 0 : 1);
  });
  // The second use happens in another process, so the count is shared as well; a count per process
  // would leave one use for the parent below.
  EXPECT_EQ(WaitChild(user), 0);
  EXPECT_EQ(CreatePolicyConfig(), S_OK);  // both uses are gone
}

// A writer killed at any point, even while it holds the ring's lock, wedges no reader and no
// other writer.
TEST_F(StandInAudioTest, KilledWritersWedgeNobody) {
  // Make the ring file.
  { Recording warm = Recorder::Record(speakers_, StreamKind::Loopback, 20); }
  fs::path ring;
  for (const auto& e : fs::directory_iterator(root_ / "audio" / "rings"))
    if (e.path().extension() == ".ring") ring = e.path();
  ASSERT_FALSE(ring.empty());

  const std::string id = speakers_;
  // Even rounds kill a child that holds the ring's lock, odd rounds one that is playing, so both
  // kinds of loss alternate on the same ring.
  for (int i = 0; i < 8; ++i) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = Fork([&, i] {
      if (i % 2 == 0) {
        // Holds the mixing lock until it is killed.
        const int fd = ::open(ring.c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        // The byte goes out only after flock has returned, so the kill lands while the lock is
        // held. The kernel drops the lock when the process dies and its descriptor closes.
        if (::write(ready[1], "x", 1) != 1) ::_exit(2);
        for (;;) ::pause();
      }
      ComScope com(Apartment::Mta);
      Player p;
      p.PlaySine(id, 700.0, -6.0, false);
      if (::write(ready[1], "x", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // Kills the players 5, 15, 25 and 35 ms after they report, to catch them at different points
    // of their writing.
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  Player p;
  ASSERT_TRUE(p.PlaySine(speakers_, 1000.0, -6.0));
  Recording r = Recorder::Record(speakers_, StreamKind::Loopback, 1000);
  p.Stop();
  ASSERT_EQ(r.result, S_OK);
  // The last killed player's queue (at most its 200 ms buffer) plays out first.
  auto ch = r.Channel(0);
  // 43200 of the 48000 frames asked for: a reader stuck on a dead writer's lock would come up
  // short.
  ASSERT_GT(ch.size(), size_t{48000 * 9 / 10});
  const size_t from = 48000 * 4 / 10;
  // Measures from a fixed 400 ms on, not from a loud span, because the leftover 700 Hz tone is
  // loud too and would be counted in.
  const auto tone = audio_apps::MeasureTone(ch.data() + from, ch.size() - from, 48000, 1000.0);
  EXPECT_NEAR(tone.dbfs, -6.0, 0.5);
  EXPECT_NEAR(tone.hz, 1000.0, 2.0);
}

}  // namespace
