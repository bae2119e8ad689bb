// Camera decoding in software (no hardware decoder here): BGRA pictures of real clips, the
// wait for a key frame after every opening, and bad access units that never crash.
#include "host/media/camera/receiver/camera_decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "host/media/camera/receiver/camera_payload.h"
#include "host/process_log.h"
#include "tests/camera_receiver/clip_encoder.h"
#include "tests/support/temp_env.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using camera_test::AccessUnit;
using host::CameraDecoder;

class DecoderTest : public ::testing::TestWithParam<bool> {
 protected:
  DecoderTest() : logPath_(env_.dir() / "qel_screencast.log") { host::Log().OpenAt(logPath_); }
  ~DecoderTest() override { host::Log().CloseForTest(); }
  bool h265() const { return GetParam(); }
  void Feed(CameraDecoder& d, const std::vector<uint8_t>& unit) {
    d.Decode(unit.data(), unit.size(), host::IsCameraKeyFrame(unit.data(), unit.size(), h265()),
             [&](const uint8_t* px, int w, int h) {
               EXPECT_EQ(w, 128);
               EXPECT_EQ(h, 72);
               shown_.push_back(camera_test::FrameNumberOf(px, w, h));
               return true;
             });
  }
  std::string Log() {
    host::Log().Flush();
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempEnv env_;
  std::filesystem::path logPath_;
  std::vector<int> shown_;
};

TEST_P(DecoderTest, PicturesFromTheFirstKeyFrameOn) {
  const auto clip = camera_test::EncodeClip(h265(), 128, 72, 30, 10);
  ASSERT_EQ(clip.size(), 30u);
  CameraDecoder d;
  ASSERT_TRUE(d.Open(h265(), true));
  EXPECT_TRUE(d.waitingForKeyFrame());
  const std::string log = Log();
  EXPECT_NE(log.find(std::string("[CameraReceiver] decoder=") + (h265() ? "hevc" : "h264") + " d3d11va=no(fallback)"),
            std::string::npos)
      << log;
  // Nothing here failed to initialise.
  EXPECT_EQ(log.find("loi="), std::string::npos) << log;
  // Joining mid-group: units before the next key frame are not decoded.
  for (size_t i = 3; i < 15; ++i) Feed(d, clip[i].bytes);
  ASSERT_FALSE(shown_.empty());
  EXPECT_EQ(shown_.front(), 10);
  EXPECT_EQ(shown_.back(), 14);
  EXPECT_EQ(d.width(), 128);

  // A reopen (the reset) waits for the next key frame again.
  shown_.clear();
  ASSERT_TRUE(d.Open(h265(), false));
  EXPECT_EQ(d.width(), 0);
  for (size_t i = 15; i < 30; ++i) Feed(d, clip[i].bytes);
  ASSERT_EQ(shown_.size(), 10u);
  for (int n = 0; n < 10; ++n) EXPECT_EQ(shown_[n], 20 + n);
}

TEST_P(DecoderTest, WhatThisSystemLacksIsSaidOnceAndFramesNameTheirPath) {
  const auto clip = camera_test::EncodeClip(h265(), 128, 72, 10, 10);
  for (int start = 0; start < 3; ++start) {
    CameraDecoder d;
    ASSERT_TRUE(d.Open(h265(), true));
    for (const auto& unit : clip) Feed(d, unit.bytes);
  }
  const std::string log = Log();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // No NVIDIA GPU is listed here, and this FFmpeg has no D3D11VA: each said at most once for the run
  // (an earlier test of this program may have said it), never as a failure at every start.
  EXPECT_LE(count("khong dung cuvid"), 1u) << log;
  EXPECT_EQ(count("cuvid mo that bai"), 0u) << log;
  EXPECT_LE(count("D3D11VA"), 1u) << log;
  EXPECT_EQ(count("d3d11va=no(fallback)"), 3u) << log;
  EXPECT_EQ(log.find("loi="), std::string::npos) << log;
  // Software frames are no D3D11 frames.
  EXPECT_EQ(log.find(" D3D11=1 "), std::string::npos) << log;
}

TEST_P(DecoderTest, BadUnitsNeverCrashAndDecodingResumesAtAKeyFrame) {
  const auto clip = camera_test::EncodeClip(h265(), 128, 72, 30, 10);
  CameraDecoder d;
  ASSERT_TRUE(d.Open(h265(), false));
  std::mt19937 rng(h265() ? 11 : 5);
  for (size_t i = 0; i < 20; ++i) {
    std::vector<uint8_t> unit = clip[i].bytes;
    switch (i % 4) {
      case 0:
        break;
      case 1:
        unit.resize(unit.size() / 2);  // truncated
        break;
      case 2:
        for (size_t k = 4; k < unit.size(); k += 7) unit[k] = uint8_t(rng());  // damaged
        break;
      default: {
        std::vector<uint8_t> junk(1 + rng() % 3000);
        for (auto& b : junk) b = uint8_t(rng());
        junk[0] = 0, junk.resize(std::max<size_t>(junk.size(), 5));
        junk[1] = 0, junk[2] = 1;
        junk[3] = h265() ? uint8_t(33 << 1) : uint8_t(0x67);  // an SPS of random fields
        unit = junk;
      }
    }
    Feed(d, unit);
  }
  // An SPS announcing a picture of 16 million macroblocks.
  const std::vector<uint8_t> absurd = {0, 0, 1, 0x67, 66, 0, 30, 0xD8, 0x00, 0x00, 0x08, 0x00, 0x00, 0x1C, 0x80};
  Feed(d, absurd);
  shown_.clear();
  for (size_t i = 20; i < 30; ++i) Feed(d, clip[i].bytes);
  ASSERT_FALSE(shown_.empty());
  EXPECT_EQ(shown_.back(), 29);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecoderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "H265" : "H264"; });

}  // namespace

namespace {

// Scaled straight into rows of the sink's pitch (a texture's, wider than the picture), the
// pictures are the rows the plain buffer gives; a pitch too short for a row is refused unwritten.
TEST(CameraDecoderRows, PicturesScaledIntoTheSinksRowsAreThePlainOnes) {
  testing_support::TempEnv env;
  host::Log().OpenAt(env.dir() / "qel_screencast.log");
  const auto clip = camera_test::EncodeClip(false, 128, 72, 6, 6);
  CameraDecoder plain, direct;
  ASSERT_TRUE(plain.Open(false, false));
  ASSERT_TRUE(direct.Open(false, false));
  constexpr uint32_t kPitch = 128 * 4 + 64;
  int pictures = 0;
  for (const auto& unit : clip) {
    const bool key = host::IsCameraKeyFrame(unit.bytes.data(), unit.bytes.size(), false);
    std::vector<uint8_t> want;
    plain.Decode(unit.bytes.data(), unit.bytes.size(), key, [&](const uint8_t* px, int w, int h) {
      want.assign(px, px + size_t(w) * h * 4);
      return true;
    });
    direct.Decode(unit.bytes.data(), unit.bytes.size(), key,
                  CameraDecoder::PictureSink([&](int w, int h, const CameraDecoder::ScaleTo& scale) {
                    std::vector<uint8_t> shortRows(size_t(w) * 4 * h, 0xAB);
                    EXPECT_FALSE(scale(shortRows.data(), uint32_t(w) * 4 - 4));
                    EXPECT_EQ(shortRows, std::vector<uint8_t>(shortRows.size(), 0xAB));
                    std::vector<uint8_t> rows(size_t(kPitch) * h, 0xCD);
                    EXPECT_TRUE(scale(rows.data(), kPitch));
                    for (int y = 0; y < h; ++y) {
                      const uint8_t* row = rows.data() + size_t(kPitch) * y;
                      EXPECT_TRUE(std::equal(row, row + size_t(w) * 4, want.begin() + ptrdiff_t(size_t(w) * 4 * y)))
                          << "row " << y;
                      EXPECT_EQ(row[w * 4], 0xCD) << "past the row, row " << y;
                    }
                    ++pictures;
                    return true;
                  }));
  }
  EXPECT_EQ(pictures, 6);
  host::Log().CloseForTest();
}

}  // namespace
