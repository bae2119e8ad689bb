// Bad input from a tablet that holds both sound streams: reports no tablet should send (gains and
// volumes that are no numbers or out of range, broken processing reports with line breaks, escape
// sequences and 4 KiB of text) and microphone frames under another key, replayed, of length 0, of
// 1 MiB + 1 and of odd length. The settings stay within their ranges, the native log gets the
// reports only log-safe and cut, and both streams go on.
#include "tests/audio_e2e/audio_e2e_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

using namespace audio_e2e;
using emu::media::MicFault;

TEST_F(AudioE2E, BadReportsAndMicrophoneFramesLeaveTheStreamsRunning) {
  AudioPeerOptions o;
  o.mic = TestSignal(TestSignal::Kind::tone, 440, -12);
  Tablet t(PairingTablet(), o);
  pairOverTcp(t);
  if (HasFatalFailure()) return;
  c().setMicNoiseSuppression(false);
  playPcAudio(t);
  giveMic(t);
  if (HasFatalFailure()) return;

  t.audio->SendBrokenReports();
  // Each fault on its own: those the host ends the connection for are followed by a new one.
  const std::pair<MicFault, bool> faults[] = {{MicFault::wrongKey, true},    {MicFault::replay, true},
                                              {MicFault::zeroLength, false}, {MicFault::oversize, true},
                                              {MicFault::oddLength, false}};
  for (const auto& [fault, closes] : faults) {
    SCOPED_TRACE(emu::media::MicFaultName(fault));
    const auto before = *t.audio->micStats();
    t.audio->InjectMic(fault);
    ASSERT_TRUE(pump([&] {
      const auto s = *t.audio->micStats();
      return s.faults > before.faults && s.blocks > before.blocks + 20 &&
             (!closes || (s.hostCloses > before.hostCloses && s.connections > before.connections));
    }));
  }
  settle(t.dev);
  if (HasFatalFailure()) return;

  EXPECT_TRUE(std::isfinite(c().androidVolume()));
  EXPECT_GE(c().androidVolume(), 0);
  EXPECT_LE(c().androidVolume(), 100);
  EXPECT_TRUE(std::isfinite(c().micGainDb()));
  EXPECT_GE(c().micGainDb(), -30);
  EXPECT_LE(c().micGainDb(), 30);
  EXPECT_EQ(c().audioHolderId(), qs(t.id()));
  EXPECT_EQ(c().micHolderId(), qs(t.id()));

  // The cast goes on, every frame opening.
  const uint64_t frames = t.audio->audioStats()->frames;
  EXPECT_TRUE(pump([&] { return t.audio->audioStats()->frames > frames + 50; }));
  EXPECT_EQ(t.audio->audioStats()->openFailures, 0u);
  // The microphone goes on, at its level.
  c().setMicGainDb(0);
  std::string mic;
  ASSERT_TRUE(pump([&] { return !(mic = CaptureEndpointNamed("QEL Mic")).empty(); }));
  const audio_apps::ToneReading heard = LoudTone(record(mic, audio_apps::StreamKind::Capture, 1.2), 440);
  EXPECT_NEAR(heard.hz, 440, 2);
  EXPECT_NEAR(heard.dbfs, -12, 0.5);

  // The native log: each report on one line of its own, without control or bidirectional characters, cut.
  std::ifstream log(dir_ / "qel_audio.log");
  int reports = 0;
  for (std::string line; std::getline(log, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the log's lines end in CR LF
    EXPECT_NE(line.rfind("FAKE", 0), 0u) << "a report's line break reached the log";
    if (line.find(" bao DSP: ") == std::string::npos) continue;
    ++reports;
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << "a bidirectional override in " << line;
    for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << "control character " << int(ch) << " in " << line.substr(0, 200);
  }
  EXPECT_GE(reports, 6);
  forgetDevice(t.dev);
}

}  // namespace
