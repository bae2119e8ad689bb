// The channel "com.qel/mic_receiver" driven through the messenger, with the device's stream over
// TCP and the mux and a scripted virtual audio driver that records what reaches "QEL Mic":
// starts, restarts and stops, the port, the gain, equaliser and noise-suppression settings, the
// denoiser's framing, bad frames and peers, the echo line, levels and the log line.
#include "host/media/mic/mic_receiver_plugin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <thread>

#include "tests/mic_receiver/mic_plugin_fixture.h"

namespace {

using namespace mic_test;

// Covers the plain path over TCP with the sound settings left untouched, so the samples can be
// compared for equality and not just by level.
TEST_F(MicPluginTest, TcpStreamReachesTheMicUnchanged) {
  const Started s = StartTcp();
  ASSERT_TRUE(s.ok) << s.status;
  EXPECT_EQ(s.status, std::string(kInjectOk) + "  [QEL Mic: endpoint hien]");
  EXPECT_NE(LogText().find("[mic] dang nghe :" + std::to_string(port_) + " | sink: " + s.status), std::string::npos);
  // Shown before anything is received.
  const auto shown = driver_->VisibilityRequests();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].endpoint, 1u);
  EXPECT_EQ(shown[0].visible, 1u);

  // The port is listening as the answer comes.
  Connection c(port_);
  ASSERT_TRUE(c.ok());
  MicDevice device(key_);
  // The second block starts at sample 480 and so carries the same sine on. Its 333 samples are no
  // multiple of 480, so regrouping into 480-sample blocks would show in the block sizes.
  const Pcm a = mic_test::Sine(440, -6, 480), b = mic_test::Sine(440, -6, 333, 480);
  const Bytes first = MicDevice::Record(device.Seal(a));
  // Both records go out in one send, so the receiver has to find the frame boundary from the
  // length in front of each and not from how the bytes arrive.
  ASSERT_TRUE(c.Send(first + MicDevice::Record(device.Seal(b))));
  ASSERT_TRUE(driver_->WaitSamples(a.size() + b.size())) << driver_->Samples().size() << LogText();
  Pcm both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(driver_->Samples(), both);
  EXPECT_EQ(driver_->BlockSizes(), (std::vector<size_t>{480, 333}));
  EXPECT_NE(LogText().find("[mic] dien thoai da ket noi gui mic"), std::string::npos);
}

// A start without a usable key is answered with an error before the running receiver is touched:
// the listener, the open connection and the shown microphone all stay.
TEST_F(MicPluginTest, RefusedStartsLeaveTheRunningReceiver) {
  ASSERT_TRUE(StartTcp().ok);
  Connection c(port_);
  MicDevice device(key_);
  ASSERT_TRUE(c.Send(MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480)))));
  ASSERT_TRUE(driver_->WaitSamples(480));

  // Wraps to 1024 past the top of the range, so that the number is a valid port and still differs
  // from the one in use.
  const int other = port_ + 1 > 65535 ? 1024 : port_ + 1;
  struct Case {
    const char* what;
    EncodableValue args;
  };
  // Only the first case names a port. The others give 0 or none, so its number must also outlast
  // the four refusals after it.
  const std::vector<Case> cases = {
      {"16-byte key, with a port", StartArgs("tcp", other, 16)},
      {"33-byte key", StartArgs("tcp", 0, 33)},
      {"no arguments", EncodableValue()},
      {"a list for arguments", EncodableValue(EncodableList{EncodableValue(int32_t(1))})},
      {"the key as a list of numbers",
       Args({{"key", EncodableValue(std::vector<int32_t>(32, 1))}, {"transport", EncodableValue("tcp")}})},
  };
  for (const auto& c : cases) {
    const MethodReply r = Call("startReceiver", c.args);
    EXPECT_EQ(r.kind, MethodReply::Kind::kError) << c.what;
    EXPECT_EQ(r.code, "no_key") << c.what;
    EXPECT_EQ(r.message, "startReceiver can key (32 byte)") << c.what;
  }
  EXPECT_EQ(Count("[mic] startReceiver THIEU khoa ma hoa -> tu choi\n"), cases.size());
  // The refused call's port is the next start's.
  EXPECT_EQ(host::MicPort(), other);
  // Two ports are kept apart here: the one remembered for the next start has changed, while the
  // one the live listener holds has not.
  EXPECT_EQ(plugin_->boundPort(), port_);

  // Still receiving on the same connection.
  ASSERT_TRUE(c.Send(MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480, 480)))));
  // The count runs on from the first block, 480 + 480, since the driver's record is not cleared in
  // between.
  ASSERT_TRUE(driver_->WaitSamples(960));
  // Still the single request of the first start: a refusal neither hides the microphone nor shows
  // it again.
  EXPECT_EQ(driver_->VisibilityRequests().size(), 1u);
}

// A start while receiving stops the old receiver completely before the new one opens. The test
// follows that through the log, the sockets, the samples and the order of the show and hide
// requests.
TEST_F(MicPluginTest, RestartAndStops) {
  ASSERT_TRUE(StartTcp().ok);
  // Kept aside because the second start puts its own port into port_.
  const int first = port_;
  Connection old(first);
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(StartTcp().ok);
  EXPECT_EQ(Count("[mic] StartReceiver goi khi dang nhan -> restart sach\n"), 1u);
  EXPECT_EQ(Count("[mic] StopReceiver\n"), 1u);
  EXPECT_TRUE(old.ClosedByHost());
  // The restart may be given the same port number again. A refused connection proves something
  // only when the numbers differ.
  if (port_ != first) {
    EXPECT_FALSE(Connection(first).ok()) << "the first listener is gone";
  }

  // One receive path: each block arrives once.
  Connection c(port_);
  MicDevice device(key_);
  ASSERT_TRUE(c.Send(MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480)))));
  ASSERT_TRUE(driver_->WaitSamples(480));
  // The 50 ms also give a second copy of the block time to arrive, which would make the count
  // below 960.
  EXPECT_TRUE(c.StillOpen(50));
  EXPECT_EQ(driver_->Samples().size(), 480u);

  // Shown, hidden, shown; then every stop hides, also one that finds nothing started.
  EXPECT_TRUE(Call("stopReceiver").ok());
  EXPECT_TRUE(c.ClosedByHost());
  EXPECT_FALSE(plugin_->started());
  EXPECT_TRUE(Call("stopReceiver").ok());
  // One line comes from the restart and one from the first stop. The stop that found nothing
  // started adds none.
  EXPECT_EQ(Count("[mic] StopReceiver\n"), 2u);
  std::vector<uint32_t> states;
  for (const auto& v : driver_->VisibilityRequests()) {
    EXPECT_EQ(v.endpoint, 1u);
    states.push_back(v.visible);
  }
  // In order: first start 1, the restart's stop 0, its start 1, the stop 0, and the idle stop 0.
  EXPECT_EQ(states, (std::vector<uint32_t>{1, 0, 1, 0, 0}));
}

// The hide request goes out even though nothing was started, so a microphone left visible earlier
// is also taken away. Only the log line depends on a running receiver.
TEST_F(MicPluginTest, StopWhileIdleHidesTheMic) {
  EXPECT_TRUE(Call("stopReceiver").ok());
  ASSERT_EQ(driver_->VisibilityRequests().size(), 1u);
  EXPECT_EQ(driver_->VisibilityRequests()[0].visible, 0u);
  EXPECT_EQ(Count("[mic] StopReceiver"), 0u);
}

// Two outcomes for a port that cannot be bound: one that is in use is replaced by a free one,
// while a number that is no port at all fails the start.
TEST_F(MicPluginTest, ATakenPortMovesAndOneThatCannotBeHadFailsTheStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  // The port field stays 0 from the initialiser, so bind lets the system choose a free port.
  // getsockname below reads back which one it was.
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int taken = ntohs(sa.sin_port);

  // Taken: a free port instead, named in the reply, and the device's frames arrive there.
  const MethodReply moved = Call("startReceiver", StartArgs("tcp", taken));
  const EncodableMap* m = engine::AsMap(moved.value);
  ASSERT_TRUE(m);
  EXPECT_EQ(engine::GetBool(*m, "ok"), true);
  const int port = plugin_->boundPort();
  EXPECT_NE(port, taken);
  EXPECT_EQ(engine::GetInt(*m, "port"), port);
  EXPECT_NE(LogText().find("[mic] cong mic " + std::to_string(taken) + " dang bi dung -> nghe cong " +
                           std::to_string(port)),
            std::string::npos);
  Connection c(port);
  MicDevice device(key_);
  ASSERT_TRUE(c.Send(MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480)))));
  EXPECT_TRUE(driver_->WaitSamples(480));
  EXPECT_TRUE(Call("stopReceiver").ok());
  ::close(fd);

  // A port that cannot be had at all fails the start, before anything is shown.
  const size_t shown = driver_->VisibilityRequests().size();
  // 70000 is above 65535, the highest TCP port.
  const Started s = StartReply(StartArgs("tcp", 70000));
  EXPECT_FALSE(s.ok);
  EXPECT_NE(s.status.find("khong mo duoc cong mic (port 70000: "), std::string::npos) << s.status;
  EXPECT_NE(LogText().find("[mic] khong mo duoc cong mic: port 70000: "), std::string::npos);
  EXPECT_FALSE(plugin_->started());
  EXPECT_EQ(driver_->VisibilityRequests().size(), shown) << "nothing is shown for a start that cannot listen";
}

// The stop has to wake a receive thread that is blocked in the middle of a frame. If it waited for
// the frame to finish, the call would not return while the sender stays silent.
TEST_F(MicPluginTest, StopReturnsWhenTheSenderFallsSilent) {
  ASSERT_TRUE(StartTcp().ok);
  Connection c(port_);
  MicDevice device(key_);
  // Half a frame: the receive thread waits inside the frame for the rest.
  const Bytes whole = MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480)));
  const Bytes next = MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480)));
  // Sealing adds 40 bytes, so this frame alone is 960 + 40 = 1000 bytes and 100 bytes end well
  // inside it. The 480 samples of the whole frame show that the thread has gone on to the cut one.
  ASSERT_TRUE(c.Send(whole + next.substr(0, 100)));
  ASSERT_TRUE(driver_->WaitSamples(480));
  EXPECT_TRUE(Call("stopReceiver").ok());
  EXPECT_TRUE(c.ClosedByHost());
  // The listener must be gone too, not only the accepted connection.
  EXPECT_FALSE(Connection(port_).ok());
}

// One connection is served at a time. A silent one may keep its place only until the idle time has
// passed with another waiting.
TEST_F(MicPluginTest, ASilentConnectionGivesWayToAWaitingOne) {
  ASSERT_TRUE(StartTcp().ok);
  Connection silent(port_);
  ASSERT_TRUE(silent.ok());
  // Waits until the silent connection is the one being served. Only then does the next one really
  // have to queue behind it.
  ASSERT_TRUE(testing_support::runUntil([&] { return Count("[mic] dien thoai da ket noi gui mic") == 1; }));
  Connection next(port_);
  MicDevice device(key_);
  // The send succeeds before the host accepts the connection: the system completes the handshake
  // for a listening socket and holds the bytes until they are read.
  ASSERT_TRUE(next.Send(MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480)))));
  // The silent one is closed once it has sent nothing for the idle time; the waiting one is served.
  EXPECT_TRUE(silent.ClosedByHost(int(host::kMicIdleReplaceMs) * 4));
  EXPECT_TRUE(driver_->WaitSamples(480, int(host::kMicIdleReplaceMs) * 4));
  EXPECT_EQ(Count("[mic] mat ket noi mic - cho lai"), 1u);
}

// A connection that announces a whole frame and then sends a byte now and then keeps no port
// from the device waiting behind it.
TEST_F(MicPluginTest, ATrickleGivesWayToAWaitingDevice) {
  ASSERT_TRUE(StartTcp().ok);
  Connection trickle(port_);
  // Announces the largest frame allowed, 1 MiB. At one byte every 200 ms it would take about 58
  // hours to complete, so neither the end of the frame nor a plain silence timer would free the
  // port.
  ASSERT_TRUE(trickle.Send(MicDevice::LengthOnly(uint32_t(host::kMicMaxFrame))));
  ASSERT_TRUE(testing_support::runUntil([&] { return Count("[mic] dien thoai da ket noi gui mic") == 1; }));
  // Atomic because the test thread clears it while the sending thread reads it.
  std::atomic<bool> dribbling{true};
  // The loop also ends by itself when a send fails, as it does some time after the host has closed
  // the connection.
  std::thread dribble([&] {
    while (dribbling && trickle.Send(Bytes(1, '\0'))) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  Connection next(port_);
  MicDevice device(key_);
  ASSERT_TRUE(next.Send(MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480)))));
  EXPECT_TRUE(driver_->WaitSamples(480, int(host::kMicIdleReplaceMs) * 4)) << "the trickle kept the port";
  dribbling = false;
  // Joined before the end of the test, since the thread uses the connection and the flag by
  // reference.
  dribble.join();
}

// Each case opens its own connection, sends a good frame, then the odd one. Frames that fail to
// open or are too long close the connection; an empty frame, a frame of the greatest size and an
// odd length do not.
TEST_F(MicPluginTest, BadFramesOverTcp) {
  ASSERT_TRUE(StartTcp().ok);
  MicDevice device(key_);
  MicDevice stranger(Bytes(32, 'x'));
  const Pcm tone = mic_test::Sine(440, -6, 480);
  const Bytes invalidLine = "[mic] goi ma hoa khong hop le -> dong ket noi\n";
  struct Case {
    const char* what;
    // What follows one good frame (given), sealed when the case runs.
    std::function<Bytes(const Bytes& good)> records;
    bool closes;
    // Separate from closes: a length over the limit ends the connection without the line about an
    // invalid frame, because nothing was decrypted.
    bool invalidLogged;
    size_t samples;  // what reaches the mic from it
  };
  const std::vector<Case> cases = {
      {"another key", [&](const Bytes&) { return MicDevice::Record(stranger.Seal(tone)); }, true, true, 0},
      {"replayed", [&](const Bytes& good) { return good; }, true, true, 0},
      {"shorter than a sealed frame", [&](const Bytes&) { return MicDevice::Record(Bytes(20, 'a')); }, true, true, 0},
      {"length 0 is skipped",
       [&](const Bytes&) { return MicDevice::LengthOnly(0) + MicDevice::Record(device.Seal(tone)); }, false, false,
       480},
      {"1 MiB + 1", [&](const Bytes&) { return MicDevice::LengthOnly(uint32_t(host::kMicMaxFrame) + 1); }, true,
       false, 0},
      {"exactly 1 MiB",
       [&](const Bytes&) {
         // Sealing adds 40 bytes, so 1,048,536 zero bytes make a frame of exactly 1,048,576, the
         // last size accepted. They come out as 524,268 samples of 16 bits.
         const Bytes frame = device.Seal(Bytes(host::kMicMaxFrame - 40, '\0'));
         EXPECT_EQ(frame.size(), host::kMicMaxFrame);
         return MicDevice::Record(frame);
       },
       false, false, (host::kMicMaxFrame - 40) / 2},
      {"odd length: the last byte is left",
       [&](const Bytes&) { return MicDevice::Record(device.Seal(mic_test::PcmBytes(tone) + "\x7f")); }, false, false,
       480},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    driver_->Clear();
    // The log grows over all cases, so each one compares the count before and after.
    const size_t invalidBefore = Count(invalidLine);
    Connection c(port_);
    ASSERT_TRUE(c.ok());
    const Bytes good = MicDevice::Record(device.Seal(tone));
    ASSERT_TRUE(c.Send(good));
    // The good frame must be through before the odd one follows; otherwise the 480 checked below
    // could not tell the two apart.
    ASSERT_TRUE(driver_->WaitSamples(480));
    ASSERT_TRUE(c.Send(k.records(good)));
    if (k.closes) {
      EXPECT_TRUE(c.ClosedByHost());
      EXPECT_EQ(driver_->Samples().size(), 480u);
    } else {
      ASSERT_TRUE(driver_->WaitSamples(480 + k.samples));
      // Another good frame shows that the receiver is still at a frame boundary. After the odd
      // length, for example, 480 + 480 + 480 = 1440 samples are in, and the stray byte has not
      // shifted the later ones.
      ASSERT_TRUE(c.Send(MicDevice::Record(device.Seal(tone))));
      ASSERT_TRUE(driver_->WaitSamples(960 + k.samples));
      EXPECT_TRUE(c.StillOpen(20));
    }
    EXPECT_EQ(Count(invalidLine) - invalidBefore, k.invalidLogged ? 1u : 0u);
  }
  // The receiver still serves the next connection.
  driver_->Clear();
  Connection last(port_);
  ASSERT_TRUE(last.Send(MicDevice::Record(device.Seal(tone))));
  EXPECT_TRUE(driver_->WaitSamples(480));
}

// The allowed address is checked after the connection is accepted and before anything is read into
// the microphone.
TEST_F(MicPluginTest, OnlyTheAllowedPeerIsServed) {
  ASSERT_TRUE(StartTcp("127.0.0.1").ok);
  MicDevice device(key_);
  // Both addresses are loopback, so one machine can play two different peers.
  Connection foreign(port_, "127.0.0.2");
  // Connecting works even for the foreign peer, as TCP completes the handshake before the host can
  // look at the address. The refusal shows as a close.
  ASSERT_TRUE(foreign.ok());
  // The result is left unchecked because the host may already have closed the connection.
  foreign.Send(MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480))));
  EXPECT_TRUE(foreign.ClosedByHost());
  Connection allowed(port_, "127.0.0.1");
  ASSERT_TRUE(allowed.Send(MicDevice::Record(device.Seal(mic_test::Sine(440, -6, 480)))));
  ASSERT_TRUE(driver_->WaitSamples(480));
  // The foreign frame was sealed with the right key, so only the address check can have kept the
  // count from 960.
  EXPECT_EQ(driver_->Samples().size(), 480u);
  EXPECT_EQ(Count("[mic] dien thoai da ket noi gui mic"), 1u) << "the foreign connection is closed without a line";
}

// The same frames without a socket: each mux payload is one sealed frame with no length in front.
// A bad payload is dropped alone, as there is no connection of its own to close.
TEST_F(MicPluginTest, MuxPayloadsAndTheirStop) {
  const Started s = StartUsb();
  ASSERT_TRUE(s.ok);
  EXPECT_NE(LogText().find("[mic] nhan qua USB AOA (mux kenh 5) | sink: " + s.status), std::string::npos);
  EXPECT_EQ(plugin_->boundPort(), 0);
  MicDevice device(key_), stranger(Bytes(32, 'x'));
  const Pcm tone = mic_test::Sine(440, -6, 480);
  SendMux(device, tone);
  // Read without waiting: these checks rely on the block having reached the driver when SendMux
  // returns.
  ASSERT_EQ(driver_->Samples(), tone);
  // Dropped without a line; the link goes on.
  const Bytes replay = device.Seal(tone);
  // The first sending is new and counts; the second is the replay. That makes 480 + 480 = 960
  // samples below, with nothing from the stranger or the three bad sizes.
  SendMux(replay);
  SendMux(replay);
  SendMux(stranger.Seal(tone));
  SendMux(Bytes());
  // One byte less than the 40 that sealing adds.
  SendMux(Bytes(39, 'a'));
  SendMux(device.Seal(Bytes(host::kMicMaxFrame - 39, '\0')));  // 1 MiB + 1
  EXPECT_EQ(driver_->Samples().size(), 960u);
  EXPECT_EQ(Count("goi ma hoa"), 0u);
  SendMux(device, tone);
  EXPECT_EQ(driver_->Samples().size(), 1440u);

  EXPECT_TRUE(Call("stopReceiver").ok());
  // The payload is still handed over after the stop, and must find no receiver behind it.
  SendMux(device, tone);
  EXPECT_EQ(driver_->Samples().size(), 1440u);
}

TEST_F(MicPluginTest, GainSettings) {
  struct Case {
    const char* what;
    EncodableValue args;
    float gain;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The factor is 10^(dB/20), so 6 dB gives 1.995. From -60 dB down it is exactly 0 and not 0.001,
  // and the top of 1000 equals 60 dB. Order matters: the case that is not a number expects the 6
  // dB left by the one before it.
  const std::vector<Case> cases = {
      {"6 dB", Args({{"db", EncodableValue(6.0)}}), 1.9952623f},
      {"not a number changes nothing", Args({{"db", EncodableValue(nan)}}), 1.9952623f},
      {"-60 dB silences", Args({{"db", EncodableValue(-60.0)}}), 0.0f},
      {"an integer counts as missing", Args({{"db", EncodableValue(int32_t(6))}}), 1.0f},
      {"-100 dB", Args({{"db", EncodableValue(-100.0)}}), 0.0f},
      {"missing", Args({}), 1.0f},
      {"minus infinity silences", Args({{"db", EncodableValue(-inf)}}), 0.0f},
      {"infinity is held at the top", Args({{"db", EncodableValue(inf)}}), 1000.0f},
      {"-59.9 dB", Args({{"db", EncodableValue(-59.9)}}), 0.0010115795f},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Call("setGain", c.args).ok()) << c.what;
    // The tolerance grows with gains above 1, giving 0.001 at 1000. Below that it stays at
    // 0.000001, fine enough to tell the -59.9 dB factor from silence.
    EXPECT_NEAR(plugin_->gain(), c.gain, 1e-6f * std::max(1.0f, c.gain)) << c.what;
  }

  // Applied to the stream: 6 dB and -60 dB.
  ASSERT_TRUE(StartUsb().ok);
  MicDevice device(key_);
  const Pcm tone = mic_test::Sine(440, -12, 4800);
  Call("setGain", Args({{"db", EncodableValue(6.0)}}));
  SendMux(device, tone);
  const Pcm louder = driver_->Samples();
  // A tone at -12 dBFS has room for the 6 dB, so the ratio is free of clipping.
  EXPECT_NEAR(mic_test::ToneLevel(louder, 440) / mic_test::ToneLevel(tone, 440), 1.995, 0.002);
  driver_->Clear();
  Call("setGain", Args({{"db", EncodableValue(-60.0)}}));
  SendMux(device, tone);
  EXPECT_EQ(driver_->Samples(), Pcm(tone.size(), 0));
  // Loud enough to clip: held at full scale.
  driver_->Clear();
  // 12 dB is a factor of about 3.98 on a full-scale tone. Reaching both ends of the 16-bit range
  // shows that samples are held there and do not wrap round to the other sign.
  Call("setGain", Args({{"db", EncodableValue(12.0)}}));
  SendMux(device, mic_test::Sine(440, 0, 480));
  const Pcm clipped = driver_->Samples();
  EXPECT_EQ(*std::max_element(clipped.begin(), clipped.end()), 32767);
  EXPECT_EQ(*std::min_element(clipped.begin(), clipped.end()), -32768);
}

TEST_F(MicPluginTest, EqualiserSettings) {
  const auto reals = [](std::vector<double> v) { return EncodableValue(std::move(v)); };
  struct Case {
    const char* what;
    EncodableValue args;
    bool enabled;
    std::array<float, 10> gains;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case replaces the whole setting, so the expected row names all ten bands: nothing may
  // remain from the case before. A gain that is not a number becomes 0, and a missing list makes
  // the curve flat.
  const std::vector<Case> cases = {
      {"twelve gains: the first ten",
       Args({{"enabled", EncodableValue(true)}, {"gains", reals({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})}}),
       true,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"three gains: the rest 0", Args({{"enabled", EncodableValue(true)}, {"gains", reals({-3, 1.5, 2})}}), true,
       {-3, 1.5, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"held to 12 dB", Args({{"enabled", EncodableValue(true)}, {"gains", reals({20, -20, nan, 12, -12})}}), true,
       {12, -12, 0, 12, -12, 0, 0, 0, 0, 0}},
      {"a plain list: only reals count",
       Args({{"enabled", EncodableValue(true)},
             {"gains", EncodableValue(EncodableList{EncodableValue(3.0), EncodableValue(int32_t(4)),
                                                    EncodableValue("5"), EncodableValue(-2.5)})}}),
       true,
       {3, 0, 0, -2.5, 0, 0, 0, 0, 0, 0}},
      {"no arguments: off, flat", EncodableValue(), false, {}},
      {"a list of 32-bit floats does not count",
       Args({{"enabled", EncodableValue(true)}, {"gains", EncodableValue(std::vector<float>{6, 6})}}), true, {}},
  };
  for (const auto& c : cases) {
    const int32_t before = plugin_->equalizer().changeCounter();
    EXPECT_TRUE(Call("setEq", c.args).ok()) << c.what;
    EXPECT_EQ(plugin_->equalizer().enabled(), c.enabled) << c.what;
    for (int k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(plugin_->equalizer().gain(k), c.gains[size_t(k)]) << c.what << " band " << k;
    // The counter moves by 2 for a call with no arguments as well as for one with gains.
    EXPECT_EQ(plugin_->equalizer().changeCounter() - before, 2) << c.what;
  }

  // On the stream: +12 dB at 1 kHz lifts a 1 kHz tone by about 12 dB; 125 Hz stays.
  ASSERT_TRUE(StartUsb().ok);
  Call("setEq", Args({{"enabled", EncodableValue(true)}, {"gains", reals({0, 0, 0, 0, 0, 12})}}));
  MicDevice device(key_);
  // At -30 dBFS the boosted tone peaks near -18, so clipping cannot disturb the measurement.
  const Pcm tone = mic_test::Sine(1000, -30, 9600);
  SendMux(device, tone);
  const Pcm out = driver_->Samples();
  // 4800 samples are 100 ms. The other 4800 are measured, which are 100 whole periods of 1 kHz.
  const size_t settle = 4800;  // past the filter's start
  const double gainDb = 20 * std::log10(mic_test::ToneLevel(out.data() + settle, out.size() - settle, 1000) /
                                        mic_test::ToneLevel(tone.data() + settle, tone.size() - settle, 1000));
  EXPECT_NEAR(gainDb, 12.0, 0.5);
}

// The line is written when the state changes, not per call: off while already off gives none, and
// on twice gives one.
TEST_F(MicPluginTest, NoiseSuppressionSwitchAndLine) {
  EXPECT_TRUE(Call("setNoiseSuppression", Args({{"on", EncodableValue(false)}})).ok());
  EXPECT_EQ(Count("[mic] loc on RNNoise"), 0u);
  Call("setNoiseSuppression", Args({{"on", EncodableValue(true)}}));
  Call("setNoiseSuppression", Args({{"on", EncodableValue(true)}}));
  EXPECT_EQ(Count("[mic] loc on RNNoise: BAT\n"), 1u);
  Call("setNoiseSuppression", Args({{"on", EncodableValue(int32_t(1))}}));  // not a bool: off
  EXPECT_EQ(Count("[mic] loc on RNNoise: TAT\n"), 1u);
  EXPECT_FALSE(plugin_->noiseSuppression());
}

// The denoiser takes 480 samples at a time. What does not fill a frame waits for the next block,
// and all the frames a block completes go to the driver as one write.
TEST_F(MicPluginTest, DenoiserWorksOnWholeFrames) {
  ASSERT_TRUE(StartUsb().ok);
  Call("setNoiseSuppression", Args({{"on", EncodableValue(true)}}));
  MicDevice device(key_);
  for (int i = 0; i < 3; ++i) SendMux(device, mic_test::Sine(440, -12, 960, size_t(i) * 960));
  EXPECT_EQ(driver_->BlockSizes(), (std::vector<size_t>{960, 960, 960}));
  EXPECT_EQ(plugin_->pendingSamples(), 0u);

  driver_->Clear();
  // Each block of 500 leaves 20 more behind. Before block 24 there are 23 * 20 = 460 waiting, and
  // 460 + 500 = 960 is exactly two frames, so the last write is twice as long and nothing is left.
  for (int k = 1; k <= 24; ++k) {
    SendMux(device, mic_test::Sine(440, -12, 500, size_t(k) * 500));
    EXPECT_EQ(plugin_->pendingSamples(), k < 24 ? size_t(20 * k) : 0u) << "block " << k;
  }
  std::vector<size_t> sizes(23, 480);
  sizes.push_back(960);
  EXPECT_EQ(driver_->BlockSizes(), sizes);

  // Off drops what waits; the block goes through as it came. On again starts afresh.
  driver_->Clear();
  SendMux(device, mic_test::Sine(440, -12, 500));
  EXPECT_EQ(plugin_->pendingSamples(), 20u);
  Call("setNoiseSuppression", Args({{"on", EncodableValue(false)}}));
  const Pcm plain = mic_test::Sine(440, -12, 500, 500);
  SendMux(device, plain);
  // The 20 waiting samples were cleared and not put in front of the plain block, which would then
  // have been 520 long.
  EXPECT_EQ(plugin_->pendingSamples(), 0u);
  Call("setNoiseSuppression", Args({{"on", EncodableValue(true)}}));
  SendMux(device, mic_test::Sine(440, -12, 500));
  EXPECT_EQ(driver_->BlockSizes(), (std::vector<size_t>{480, 500, 480}));
  const Pcm all = driver_->Samples();
  EXPECT_EQ(Pcm(all.begin() + 480, all.begin() + 980), plain);
  // Fewer samples than a frame: nothing reaches the mic.
  driver_->Clear();
  SendMux(device, mic_test::Sine(440, -12, 100));
  // 20 samples wait from the block before, and 20 + 100 = 120 is still short of 480. Not even an
  // empty write is made.
  EXPECT_EQ(driver_->Blocks(), 0u);
}

// The same noise goes through twice. The first run, with suppression off, must come back bit for
// bit, so that the drop in the second is the denoiser's doing.
TEST_F(MicPluginTest, SuppressionLowersWhiteNoise) {
  ASSERT_TRUE(StartUsb().ok);
  MicDevice device(key_);
  const Pcm noise = mic_test::WhiteNoise(-20, 2 * 48000);
  auto run = [&] {
    driver_->Clear();
    // 96000 samples are exactly 200 blocks of 480, so the slice never passes the end and no sample
    // stays waiting.
    for (size_t at = 0; at < noise.size(); at += 480) SendMux(device, Pcm(noise.begin() + at, noise.begin() + at + 480));
    return driver_->Samples();
  };
  const Pcm off = run();
  EXPECT_EQ(off, noise);
  Call("setNoiseSuppression", Args({{"on", EncodableValue(true)}}));
  const Pcm on = run();
  ASSERT_EQ(on.size(), noise.size());
  // Only the second half is compared, which leaves the denoiser one second to settle on the noise.
  const double in = mic_test::RmsDbfs(noise.data() + 48000, 48000);
  const double out = mic_test::RmsDbfs(on.data() + 48000, 48000);
  EXPECT_LE(out, in - 10.0) << "in " << in << " dBFS, out " << out << " dBFS";
}

TEST_F(MicPluginTest, EchoLineAndLevels) {
  ASSERT_TRUE(StartUsb().ok);
  MicDevice device(key_);
  // 2 s of silence: one line at -120.
  for (int i = 0; i < 200; ++i) SendMux(device, Pcm(480, 0));
  const std::regex silent(R"(\[echo\] t=\d+ mic_rms=-120 dBFS\n)");
  EXPECT_TRUE(std::regex_search(LogText(), silent)) << LogText();
  const MethodReply quiet = Call("getLevels");
  ASSERT_TRUE(quiet.value.get_if<std::vector<double>>());
  EXPECT_LE(quiet.value.get_if<std::vector<double>>()->at(0), -89.0);
  // A -6 dBFS sine reads about -9 dBFS RMS, in the line and in the levels.
  for (int i = 0; i < 200; ++i) SendMux(device, mic_test::Sine(440, -6, 480, size_t(i) * 480));
  std::smatch m;
  const std::string log = LogText();
  const std::regex tone(R"(\[echo\] t=\d+ mic_rms=(-9\.\d+) dBFS\n)");
  ASSERT_TRUE(std::regex_search(log, m, tone)) << log;
  // A sine's RMS lies 3.01 dB under its peak.
  EXPECT_NEAR(std::stod(m[1]), -9.03, 0.05);
  EXPECT_EQ(Count("[echo] t="), 2u);

  const MethodReply r = Call("getLevels");
  const auto* levels = r.value.get_if<std::vector<double>>();
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->size(), 114u);
  // The first value follows the RMS and the second the peak. The read after the silence has
  // restarted the interval, so only the tone is in both.
  EXPECT_NEAR((*levels)[0], -9.03, 0.2);
  EXPECT_NEAR((*levels)[1], -6.0, 0.2);
  // Reading restarts the interval.
  const MethodReply again = Call("getLevels");
  EXPECT_LE(again.value.get_if<std::vector<double>>()->at(0), -89.0);
}

// The text comes from the caller and may hold anything: the percent sign must not be taken as a
// format, and quotes and UTF-8 stay as they are.
TEST_F(MicPluginTest, LogLineIsWrittenAsItIs) {
  const std::string line = "[ui] xin chào %s {\"a\":1}";
  EXPECT_TRUE(Call("logLine", Args({{"line", EncodableValue(line)}})).ok());
  // The added newline lets the line match at the very start of the log as well. With one on each
  // side, nothing may stand before or after it.
  EXPECT_NE(("\n" + LogText()).find("\n" + line + "\n"), std::string::npos) << LogText();
  EXPECT_EQ(Call("nope").kind, MethodReply::Kind::kNotImplemented);
}

}  // namespace
