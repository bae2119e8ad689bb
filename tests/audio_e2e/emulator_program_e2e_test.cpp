// The emulator program as the tablet: it pairs, asks for the PC's sound and offers a microphone
// tone; a program's sine played into "QEL Speaker" comes back in its summary and in the WAV file
// it saves, and its tone is recorded from "QEL Mic" at the level it was given.
#include "tests/audio_e2e/audio_e2e_fixture.h"

#include "tests/emulator/media/audio/audio_wire.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace audio_e2e;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole output file anew at each call, so it can be polled while the program still
// writes. With exceptions off, a line that is not valid JSON, such as one caught half written,
// becomes a discarded value and does not throw.
std::vector<Json> Events(const fs::path& out) {
  std::vector<Json> events;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) events.push_back(Json::parse(line, nullptr, false));
  return events;
}

// An empty state matches every state of the event. The is_object test has to come first: value()
// throws on anything but an object, and Events keeps discarded lines in its result.
std::vector<Json> Named(const std::vector<Json>& events, const std::string& event, const std::string& state = {}) {
  std::vector<Json> found;
  for (const Json& e : events)
    if (e.is_object() && e.value("event", "") == event && (state.empty() || e.value("state", "") == state))
      found.push_back(e);
  return found;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a little-endian number from its highest byte down: 80 BB 00 00 at the rate's offset gives
// 0xBB80, which is 48000. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the others. The caller must make sure that at + bytes lies inside the string.
uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + size_t(i)]);
  return v;
}

TEST_F(AudioE2E, TheEmulatorProgramSavesTheCastAndSendsItsTone) {
  const fs::path run = dir_ / "emulator";
  fs::create_directories(run);
  const fs::path wav = run / "cast.wav";
  c().setMicNoiseSuppression(false);
  const pid_t pid = testing_support::StartCaptured(
      BinDir() / "qel-device-emulator",
      {"--port", std::to_string(fixture_->port()), "--code", "482913", "--audio", "--audio-out", wav.string(),
       "--mic-tone", "440", "--mic-level", "-12", "--wait-ms", "600000"},
      run);
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(pump([&] { return c().pairingPrompt().has_value(); })) << ReadFile(run / "err");
  const QString id = c().pairingPrompt()->deviceId;
  // The result is shared with the coroutine, so its place to write still exists if a failed
  // assertion ends the test before the submission finishes.
  auto ok = std::make_shared<std::optional<app::PairSubmitResult>>();
  // The lambda takes its values as parameters, not captures: parameters are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at the first suspension.
  [](app::DashboardController* c, std::shared_ptr<std::optional<app::PairSubmitResult>> out) -> QCoro::Task<> {
    *out = co_await c->submitPairingCode(QStringLiteral("482913"));
  }(&c(), ok);
  ASSERT_TRUE(pump([&] { return ok->has_value(); }));
  ASSERT_EQ(**ok, app::PairSubmitResult::ok);

  // Both streams run: the PC plays a sine into the speaker and records the microphone.
  std::string speaker;
  // The controller naming the holder is not enough: both endpoints must be listed, and the program
  // must itself have reported its audio as started. The condition also stores the speaker's id for
  // the player below.
  ASSERT_TRUE(pump([&] {
    return c().audioHolderId() == id && c().micHolderId() == id &&
           !(speaker = RenderEndpointNamed("QEL Speaker")).empty() && !CaptureEndpointNamed("QEL Mic").empty() &&
           !Named(Events(run / "out"), "audio", "started").empty();
  })) << ReadFile(run / "out");
  audio_apps::Player player;
  ASSERT_TRUE(player.PlaySine(speaker, 1000, -6)) << player.error();
  const audio_apps::ToneReading mic = LoudTone(record(CaptureEndpointNamed("QEL Mic"), audio_apps::StreamKind::Capture, 1.5), 440);
  EXPECT_NEAR(mic.hz, 440, 2);
  EXPECT_NEAR(mic.dbfs, -12, 0.5);

  // The PC ends the session: the program sums up and leaves.
  c().disconnectDevice(id);
  player.Stop();
  std::optional<int> code;
  // WaitExit gets no waiting time of its own, so the waiting happens in pump, which keeps the
  // controller running while the program shuts down. The exit code stays empty until then.
  ASSERT_TRUE(pump([&] { return (code = testing_support::WaitExit(pid, 0)).has_value(); }));
  EXPECT_EQ(code, 0) << ReadFile(run / "err");
  // Read again only after the exit, when the summaries and the closing event have been written.
  const auto events = Events(run / "out");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "closed");

  const auto headers = Named(events, "audio", "header");
  ASSERT_FALSE(headers.empty()) << ReadFile(run / "out");
  EXPECT_EQ(headers.front(), (Json{{"event", "audio"}, {"state", "header"}, {"rate", 48000}, {"bits", 16}, {"channels", 2}}));
  const auto summary = Named(events, "audio", "summary");
  ASSERT_EQ(summary.size(), 1u) << ReadFile(run / "out");
  // The defaults given to value() are chosen to fail: a summary without this field reads -1, not a
  // passing 0, and a missing frequency or level reads 0.0, outside its tolerance.
  EXPECT_EQ(summary[0].value("openFailures", -1), 0);
  EXPECT_NEAR(summary[0].value("frequency", 0.0), 1000, 2);
  EXPECT_NEAR(summary[0].value("level", 0.0), -6, 0.5);
  EXPECT_EQ(summary[0].value("wav", ""), wav.string());
  const auto micStarted = Named(events, "mic", "started");
  ASSERT_EQ(micStarted.size(), 1u);
  EXPECT_EQ(micStarted[0].value("signal", ""), "tone");
  EXPECT_EQ(micStarted[0].value("frequency", 0.0), 440);
  EXPECT_EQ(micStarted[0].value("level", 0.0), -12);
  ASSERT_EQ(Named(events, "mic", "summary").size(), 1u);
  EXPECT_GT(Named(events, "mic", "summary")[0].value("blocks", 0), 100);

  // The WAV file: 48 kHz, 16 bits, stereo, with the sine in it.
  const std::string file = ReadFile(wav);
  // Guards the fixed offsets read below, the last of which ends at byte 44, and requires sound
  // data after the header.
  ASSERT_GT(file.size(), 44u);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(file.substr(8, 4), "WAVE");
  EXPECT_EQ(Le(file, 22, 2), 2u);
  EXPECT_EQ(Le(file, 24, 4), 48000u);
  EXPECT_EQ(Le(file, 34, 2), 16u);
  // The data length in the header must equal what follows its 44 bytes, so a length that was never
  // brought up to date after the samples were written fails here.
  EXPECT_EQ(Le(file, 40, 4), file.size() - 44);
  const auto tone = emu::media::AnalyzeTone(file.substr(44), {48000, 16, 2}, 1);
  EXPECT_NEAR(tone.frequencyHz, 1000, 2);
  EXPECT_NEAR(tone.levelDbfs, -6, 0.5);
}

}  // namespace
