// The virtual speaker source against a scripted audio driver on the control device: one
// READ_SPEAKER request at a time, each block one buffer of the cast, bad blocks skipped with the
// next request issued all the same, silence after 30 ms without a block and the 10 s report,
// on a performance counter the test moves.
#include "host/media/audio/cast/vad_speaker_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "host/media/audio/processing/equalizer.h"
#include "host/process_log.h"
#include "platform/base/perf_counter.h"
#include "tests/audio_cast/cast_fixture.h"

namespace {

using namespace cast_test;

std::atomic<int64_t> gCounter{5'000'000'000};
// Reads of the counter by threads other than the test's: the source's thread reads it once a turn.
const std::thread::id gTestThread = std::this_thread::get_id();
std::atomic<int> gLooks{0};
int64_t FakeCounter() {
  if (std::this_thread::get_id() != gTestThread) ++gLooks;
  return gCounter.load();
}
void AdvanceMs(int64_t ms) { gCounter += ms * 1'000'000; }
// Waits until the source's thread has begun two turns since: what it does at the counter's
// time has been done, however slow the machine.
bool SeenBySource() {
  const int from = gLooks.load();
  return Eventually([&] { return gLooks.load() >= from + 2; });
}

Bytes Int16Pcm(int frames, int channels, int16_t value) {
  Bytes out;
  for (int i = 0; i < frames * channels; ++i) {
    const int16_t v = static_cast<int16_t>(i % 2 ? -value : value);
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return out;
}

std::vector<uint8_t> Block(Bytes pcm, const std::function<void(SpeakerBlock&)>& edit = {}) {
  SpeakerBlock b;
  b.pcm = std::move(pcm);
  if (edit) edit(b);
  return BuildBlock(b);
}

class VadSourceTest : public ::testing::Test {
 protected:
  VadSourceTest() : log_(env_.dir() / "qel_screencast.log") {
    host::Log().OpenAt(log_);
    platform::SetPerformanceCounterForTest(&FakeCounter);
  }
  ~VadSourceTest() override {
    source_.reset();
    platform::SetPerformanceCounterForTest(nullptr);
    host::Log().CloseForTest();
  }
  std::string LogText() {
    host::Log().Flush();
    return testing_support::ReadAll(log_);
  }
  bool Start(host::CastFormat format = {}, host::Equalizer* eq = nullptr) {
    source_ = std::make_unique<host::VadSpeakerSource>(format);
    source_->SetEqualizer(eq);
    source_->SetEndHandler([this](const std::string& why) {
      std::lock_guard lock(mu_);
      ended_.push_back(why);
    });
    return source_->Start([this](const uint8_t* data, size_t n) {
      std::lock_guard lock(mu_);
      buffers_.emplace_back(reinterpret_cast<const char*>(data), n);
    });
  }
  std::vector<Bytes> Buffers() {
    std::lock_guard lock(mu_);
    return buffers_;
  }
  size_t BufferCount() {
    std::lock_guard lock(mu_);
    return buffers_.size();
  }
  std::vector<std::string> Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Sends one block and waits until the source has asked for the next one.
  void Feed(const std::vector<uint8_t>& block) {
    const int before = driver_.reads();
    driver_.PushBlock(block);
    ASSERT_TRUE(Eventually([&] { return driver_.reads() > before && driver_.waiting(); }));
  }

  testing_support::TempEnv env_;
  std::filesystem::path log_;
  ScriptedAudioDriver driver_;
  std::unique_ptr<host::VadSpeakerSource> source_;
  std::mutex mu_;
  std::vector<Bytes> buffers_;
  std::vector<std::string> ended_;
};

TEST_F(VadSourceTest, OpenFailuresNameTheDriver) {
  ASSERT_FALSE(Start());
  EXPECT_EQ(source_->Describe(), "loi: khong mo duoc driver loa ao (err 2)");

  // An older driver without the request answers error 1.
  ASSERT_TRUE(driver_.Publish());
  ASSERT_FALSE(Start());
  EXPECT_EQ(source_->Describe(), "driver loa ao ban cu (chua co READ_SPEAKER)");
  driver_.SetReadHandler([](const platform::IoRequest&) {
    return platform::IoReply{platform::STATUS_ACCESS_DENIED, {}};
  });
  ASSERT_FALSE(Start());
  EXPECT_EQ(source_->Describe(), "loi: READ_SPEAKER (err 5)");
  EXPECT_TRUE(Ended().empty());
}

// The driver answers the first request in its handler or keeps it: a block answered at once is
// a buffer; an error 1 that comes only as the completion of a kept request ends the source.
TEST_F(VadSourceTest, TheFirstAnswerInTheCallOrAsACompletion) {
  ASSERT_TRUE(driver_.Publish());
  driver_.FeedReads();
  driver_.PushBlock(Block(Int16Pcm(480, 2, 8000)));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Eventually([&] { return BufferCount() >= 1 && driver_.waiting(); }));
  EXPECT_EQ(driver_.readInputs().front(), 1u);

  const int reads = driver_.reads();
  driver_.Push({platform::STATUS_INVALID_DEVICE_REQUEST, {}});
  ASSERT_TRUE(Eventually([&] { return !Ended().empty(); }));
  EXPECT_EQ(Ended(), std::vector<std::string>{"driver loa ao ban cu (chua co READ_SPEAKER)"});
  EXPECT_EQ(source_->Describe(), "driver loa ao ban cu (chua co READ_SPEAKER)");
  source_->Stop();
  EXPECT_EQ(driver_.reads(), reads);
}

TEST_F(VadSourceTest, BlocksBecomeBuffersAndBadOnesAreSkipped) {
  ASSERT_TRUE(driver_.Publish());
  driver_.FeedReads();
  ASSERT_TRUE(Start());
  EXPECT_EQ(source_->Describe(), "QEL Speaker - doc thang tu driver (-> gui 48000Hz/16bit/2ch)");
  ASSERT_TRUE(Eventually([&] { return driver_.waiting(); }));

  Feed(Block(Int16Pcm(480, 2, 8000)));
  ASSERT_TRUE(Eventually([&] { return BufferCount() >= 1; }));
  size_t bytes = 0;
  for (const auto& b : Buffers()) bytes += b.size();
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(bytes % 4, 0u);
  const auto first = Buffers().back();
  // Unchanged through the resampler at the same rate (within a step of the conversions).
  const int16_t s = static_cast<int16_t>(uint8_t(first[first.size() - 4]) | (uint8_t(first[first.size() - 3]) << 8));
  EXPECT_NEAR(std::abs(s), 8000, 2);

  // Blocks to skip: each still brings the next request.
  const size_t had = BufferCount();
  auto shortBlock = Block(Int16Pcm(480, 2, 8000));
  shortBlock.resize(47);
  Feed(shortBlock);
  Feed(Block(Int16Pcm(480, 2, 8000), [](SpeakerBlock& b) { b.version = 2; }));
  Feed(Block(Int16Pcm(480, 2, 8000), [](SpeakerBlock& b) { b.headerSize = 40; }));
  for (int i = 0; i < 2; ++i) Feed(Block(Int16Pcm(480, 2, 8000), [](SpeakerBlock& b) { b.bits = 20; }));
  Feed(Block(Int16Pcm(480, 2, 8000), [](SpeakerBlock& b) { b.channels = 0; }));
  Feed(Block(Int16Pcm(480, 2, 8000), [](SpeakerBlock& b) {
    b.rate = 1;
    b.serial = 7;
  }));
  EXPECT_EQ(BufferCount(), had);
  const std::string log = LogText();
  size_t at = 0, lines = 0;
  while ((at = log.find("[audio] READ_SPEAKER dinh dang la: 48000Hz/20bit float=0", at)) != std::string::npos)
    ++lines, ++at;
  EXPECT_EQ(lines, 2u) << log;

  // A count beyond the bytes received uses what arrived: 100 frames, not a megabyte.
  Feed(Block(Int16Pcm(100, 2, 4000), [](SpeakerBlock& b) {
    b.serial = 9;
    b.pcmCount = 1u << 20;
  }));
  ASSERT_TRUE(Eventually([&] { return BufferCount() > had; }));

  // Packed 24-bit is widened first; a new serial rebuilds the resampler.
  Bytes pcm24;
  for (int i = 0; i < 480 * 2; ++i) {
    const int32_t v = (i % 2 ? -1 : 1) * (1 << 21);  // a quarter of full scale
    pcm24.push_back(char(v & 0xFF)), pcm24.push_back(char((v >> 8) & 0xFF)), pcm24.push_back(char((v >> 16) & 0xFF));
  }
  const size_t before24 = BufferCount();
  Feed(Block(pcm24, [](SpeakerBlock& b) {
    b.bits = 24;
    b.serial = 10;
  }));
  ASSERT_TRUE(Eventually([&] { return BufferCount() > before24; }));
  const auto b24 = Buffers().back();
  const int16_t v24 = static_cast<int16_t>(uint8_t(b24[b24.size() - 4]) | (uint8_t(b24[b24.size() - 3]) << 8));
  EXPECT_NEAR(std::abs(v24), 8192, 2);
  EXPECT_NE(LogText().find("[audio] READ_SPEAKER nguon 48000Hz/24bit/2ch -> gui 48000Hz/16bit/2ch (serial 10)"),
            std::string::npos);

  // The first request says it is the first.
  const auto inputs = driver_.readInputs();
  ASSERT_GE(inputs.size(), 3u);
  EXPECT_EQ(inputs[0], 1u);
  EXPECT_EQ(inputs[1], 0u);
  EXPECT_EQ(inputs.back(), 0u);

  // Stop cancels the request that waits.
  source_->Stop();
  EXPECT_EQ(driver_.cancelled(), 1);
  EXPECT_TRUE(Ended().empty());
}

// Float blocks with NaN or infinities are silence there, and the equaliser's memory stays sound.
TEST_F(VadSourceTest, NonFiniteFloatSamplesDoNotPoisonTheEqualiser) {
  ASSERT_TRUE(driver_.Publish());
  driver_.FeedReads();
  host::Equalizer eq;
  std::array<float, host::kEqBands> gains{};
  gains.fill(6.0f);
  eq.SetSettings(true, gains);
  ASSERT_TRUE(Start({}, &eq));
  ASSERT_TRUE(Eventually([&] { return driver_.waiting(); }));
  auto floats = [](float value, float poison) {
    Bytes pcm;
    for (int i = 0; i < 480 * 2; ++i) {
      const float v = i == 100 ? poison : i == 101 ? -poison : value;
      pcm.append(reinterpret_cast<const char*>(&v), 4);
    }
    return pcm;
  };
  Feed(Block(floats(0.1f, std::nanf("")), [](SpeakerBlock& b) {
    b.bits = 32;
    b.flags = 1;
  }));
  Feed(Block(floats(0.1f, INFINITY), [](SpeakerBlock& b) {
    b.bits = 32;
    b.flags = 1;
  }));
  Feed(Block(floats(0.1f, 0.1f), [](SpeakerBlock& b) {
    b.bits = 32;
    b.flags = 1;
  }));
  ASSERT_TRUE(Eventually([&] { return BufferCount() >= 3; }));
  const Bytes last = Buffers().back();
  int loud = 0;
  for (size_t i = 0; i + 1 < last.size(); i += 2)
    if (std::abs(int16_t(uint8_t(last[i]) | (uint8_t(last[i + 1]) << 8))) > 1000) ++loud;
  EXPECT_GT(loud, 400) << "the block after the bad ones still carries the signal";
}

TEST_F(VadSourceTest, SilenceAfterThirtyMillisecondsWithoutABlockAndTheTenSecondReport) {
  ASSERT_TRUE(driver_.Publish());
  driver_.FeedReads();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Eventually([&] { return driver_.waiting(); }));
  // The read is issued before the source takes its start time: the clock moves only after it.
  ASSERT_TRUE(SeenBySource());
  AdvanceMs(29);
  ASSERT_TRUE(SeenBySource());
  EXPECT_EQ(BufferCount(), 0u);
  AdvanceMs(1);  // 30 ms: the silence run starts, nothing is sent yet
  ASSERT_TRUE(SeenBySource());
  EXPECT_EQ(BufferCount(), 0u);
  AdvanceMs(25);  // two whole blocks of 10 ms
  ASSERT_TRUE(Eventually([&] { return BufferCount() == 2; }));
  for (const auto& b : Buffers()) EXPECT_EQ(b, Bytes(1920, '\0'));
  // A stall of a second gives one block, not a second of silence.
  AdvanceMs(1000);
  ASSERT_TRUE(Eventually([&] { return BufferCount() == 3; }));
  ASSERT_TRUE(SeenBySource());
  EXPECT_EQ(BufferCount(), 3u);

  // A protected block and a gap, then the report.
  Feed(Block(Int16Pcm(480, 2, 0), [](SpeakerBlock& b) { b.flags = 0x6; }));
  AdvanceMs(10'000);
  ASSERT_TRUE(Eventually([&] { return LogText().find("[audio] READ_SPEAKER 10s: ") != std::string::npos; }));
  const std::string log = LogText();
  EXPECT_NE(log.find("dut=1 im_lang=30ms (noi dung co bao ve -> im lang)"), std::string::npos) << log;
  EXPECT_NE(log.find("[audio] READ_SPEAKER 10s: goi=1 "), std::string::npos) << log;
}

TEST_F(VadSourceTest, ReadErrorsAreRetriedAndADriverThatGoesEndsTheSourceOnce) {
  ASSERT_TRUE(driver_.Publish());
  driver_.FeedReads();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Eventually([&] { return driver_.waiting(); }));
  for (int i = 0; i < 4; ++i) {
    const int before = driver_.reads();
    driver_.Push({platform::STATUS_UNSUCCESSFUL, {}});
    ASSERT_TRUE(Eventually([&] { return driver_.reads() > before && driver_.waiting(); }));
  }
  std::string log = LogText();
  EXPECT_NE(log.find("[audio] READ_SPEAKER loi 31 (lan 1)"), std::string::npos) << log;
  EXPECT_NE(log.find("[audio] READ_SPEAKER loi 31 (lan 3)"), std::string::npos);
  EXPECT_EQ(log.find("(lan 4)"), std::string::npos);
  // A block resets the count.
  Feed(Block(Int16Pcm(480, 2, 100)));

  driver_.Remove();
  ASSERT_TRUE(Eventually([&] { return !Ended().empty(); }));
  log = LogText();
  EXPECT_NE(log.find(" -> dung nguon"), std::string::npos) << log;
  source_->Stop();
  EXPECT_EQ(Ended().size(), 1u);
}

}  // namespace
