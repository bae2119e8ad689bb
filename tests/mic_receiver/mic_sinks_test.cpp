// The microphone's sinks on their own: the driver sink's open results and writes, and the
// monitor sink's ring that keeps the newest 200 ms.
#include <gtest/gtest.h>

#include <numeric>

#include "host/media/mic/vad_mic_sink.h"
#include "host/media/mic/wasapi_render_sink.h"
#include "tests/mic_receiver/mic_fixture.h"
#include "tests/support/temp_env.h"

namespace {

using mic_test::Pcm;

// The sink is tried without a driver, with one that refuses, and with one that works. Open tells
// only success or failure; the reason is left in Describe.
TEST(VadMicSinkTest, OpenResults) {
  testing_support::TempEnv env;
  {
    host::VadMicSink sink;
    EXPECT_FALSE(sink.Open());
    EXPECT_EQ(sink.Describe(), "loi: driver chua cai");
  }
  {
    // Lives in its own block so that the refusing double is gone before the working one is made.
    mic_test::DriverDouble refusing(true);
    host::VadMicSink sink;
    EXPECT_FALSE(sink.Open());
    EXPECT_EQ(sink.Describe(), "loi: mo control device (5)");
  }
  mic_test::DriverDouble driver;
  host::VadMicSink sink;
  EXPECT_EQ(sink.Describe(), "");
  // The capture spans both opens, and the whole output is compared, so the line must appear
  // exactly once.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(sink.Open());
  EXPECT_TRUE(sink.Open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[mic] VadMicSink: QEL Mic inject OK (bom 48k/16/mono, driver tu convert format)\n");
  EXPECT_EQ(driver.Opens(), 1) << "a second open starts nothing";

  const Pcm block = mic_test::Sine(440, -6, 480);
  // Sizes are in bytes: 480 samples are 960. An empty write and a null pointer must add nothing,
  // so the driver ends up with just the third block.
  sink.Write(reinterpret_cast<const uint8_t*>(block.data()), 0);
  sink.Write(nullptr, 960);
  sink.Write(reinterpret_cast<const uint8_t*>(block.data()), block.size() * 2);
  ASSERT_TRUE(driver.WaitBlocks(1));
  EXPECT_EQ(driver.Samples(), block);
  sink.Close();
  // A write after Close is ignored, and the block count stays at 1.
  sink.Write(reinterpret_cast<const uint8_t*>(block.data()), block.size() * 2);
  EXPECT_EQ(driver.Blocks(), 1u);
}

// The values wrap after 255, so the pattern repeats every 256 bytes.
std::vector<uint8_t> Ramp(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(PcmRingTest, KeepsTheNewest) {
  // 200 ms of 48000 Hz stereo float.
  constexpr size_t kRing = 48000 * 8 / 5;
  ASSERT_EQ(kRing, 76800u);
  host::PcmRing ring;
  ring.Reset(kRing);
  EXPECT_EQ(ring.size(), kRing);
  EXPECT_EQ(ring.fill(), 0u);

  // 300 ms at once: the last 200 ms stay.
  const std::vector<uint8_t> long_ = Ramp(kRing * 3 / 2, 7);
  ring.Write(long_.data(), long_.size());
  EXPECT_EQ(ring.fill(), kRing);
  EXPECT_EQ(ring.Content(), std::vector<uint8_t>(long_.end() - kRing, long_.end()));

  struct Step {
    const char* what;
    size_t write;  // bytes written (a ramp), then
    size_t read;   // bytes read
  };
  // A model alongside: the newest bytes up to the ring's size.
  std::vector<uint8_t> model(long_.end() - kRing, long_.end());
  // The fill runs 76800, 75800, then full again with 49000 old bytes lost, 6800, 7133, 0, full,
  // and 76790. The order matters, as each step starts from what the last one left.
  const std::vector<Step> steps = {
      {"read some", 0, 1000},
      {"fill past the end: the oldest go", 50000, 0},
      {"read across the wrap", 0, 70000},
      {"a small write", 333, 0},
      {"drain more than there is", 0, kRing},
      {"exactly the ring", kRing, 0},
      {"one more byte", 1, 10},
  };
  uint8_t next = 1;
  for (const auto& s : steps) {
    const std::vector<uint8_t> in = Ramp(s.write, next);
    // Gives each write a different first value, so that bytes from two writes can be told apart.
    next = uint8_t(next + 13);
    ring.Write(in.data(), in.size());
    model.insert(model.end(), in.begin(), in.end());
    if (model.size() > kRing) model.erase(model.begin(), model.end() - std::ptrdiff_t(kRing));
    std::vector<uint8_t> out(s.read);
    // Asking for more than there is returns only what is held: the drain asks for 76800 and gets
    // 7133.
    const size_t got = ring.Read(out.data(), out.size());
    EXPECT_EQ(got, std::min(s.read, model.size())) << s.what;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(got), model.begin())) << s.what;
    model.erase(model.begin(), model.begin() + std::ptrdiff_t(got));
    EXPECT_EQ(ring.Content(), model) << s.what;
    EXPECT_LE(ring.fill(), kRing) << s.what;
  }
}

}  // namespace
