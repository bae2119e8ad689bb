// The camera payload's readers: the key-frame rule, the parameter sets a recording keeps, and
// the picture size from an SPS (cropping included), on real clips and on bad bytes.
#include "host/media/camera/receiver/camera_payload.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/camera_receiver/clip_encoder.h"

namespace {

using host::ExtractParameterSets;
using host::IsCameraKeyFrame;
using host::SpsPictureSize;
using Bytes = std::vector<uint8_t>;

TEST(CameraPayload, KeyFrameRule) {
  struct Case {
    Bytes bytes;
    bool h265;
    bool key;
    const char* what;
  };
  const Case cases[] = {
      {{0, 0, 1, 0x65, 0x88}, false, true, "H.264 IDR"},
      {{0, 0, 0, 1, 0x67, 0x42}, false, true, "H.264 SPS behind a four-byte start code"},
      {{0, 0, 1, 0x68, 0xCE}, false, false, "H.264 PPS alone"},
      {{0, 0, 1, 0x41, 0x9A}, false, false, "H.264 non-IDR slice"},
      {{0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65, 0x10}, false, true, "IDR after a slice"},
      {{0, 0, 1, 21 << 1, 0x01, 0xAF}, true, true, "H.265 CRA (21)"},
      {{0, 0, 1, 1 << 1, 0x01, 0xAF}, true, false, "H.265 TRAIL_R (1)"},
      {{0, 0, 1, 19 << 1, 0x01}, true, true, "H.265 IDR_W_RADL (19)"},
      {{0, 0, 1, 16 << 1, 0x01}, true, true, "H.265 BLA (16)"},
      {{0, 0, 1, 22 << 1, 0x01}, true, false, "H.265 reserved IRAP 22"},
      {{0, 0, 1, 32 << 1, 0x01}, true, true, "H.265 VPS"},
      {{0, 0, 1, 34 << 1, 0x01}, true, true, "H.265 PPS"},
      {{0, 0, 1, 35 << 1, 0x01}, true, false, "H.265 AUD"},
      {{0, 0, 1, 0x65}, false, true, "the header byte last (k + 3 < length)"},
      {{0, 0, 1}, false, false, "three bytes"},
      {{0, 0, 1}, true, false, "three bytes, H.265"},
      {{}, false, false, "empty"},
      {{0, 1, 0x65, 0x00}, false, false, "no start code"},
      {{0, 0, 1, 0x65, 0x00}, true, false, "an H.264 IDR byte under the H.265 rule (type 50)"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCameraKeyFrame(c.bytes.data(), c.bytes.size(), c.h265), c.key) << c.what;
  EXPECT_FALSE(IsCameraKeyFrame(nullptr, 10, false));
}

TEST(CameraPayload, ParameterSetsInStreamOrderWithoutSlices) {
  const Bytes h264 = {0, 0, 0, 1, 0x09, 0xF0,              // AUD
                      0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E,  // SPS
                      0, 0, 1, 0x68, 0xCE, 0x3C,           // PPS
                      0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  EXPECT_EQ(ExtractParameterSets(h264.data(), h264.size(), false),
            (Bytes{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C}));
  const Bytes h265 = {0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 1, 0x44, 0x01, 0xC1,
                      0, 0, 1, 0x26, 0x01, 0xAF};
  EXPECT_EQ(ExtractParameterSets(h265.data(), h265.size(), true),
            (Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xC1}));
  const Bytes idrOnly = {0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE(ExtractParameterSets(idrOnly.data(), idrOnly.size(), false).empty());
  const Bytes cut = {0, 0, 1, 0x67};
  EXPECT_EQ(ExtractParameterSets(cut.data(), cut.size(), false), (Bytes{0, 0, 0, 1, 0x67}));
  EXPECT_TRUE(ExtractParameterSets(cut.data(), 3, false).empty());
}

TEST(CameraPayload, SpsSizeOfRealClipsWithCropping) {
  struct Case {
    bool h265;
    int w, h;
  };
  // 100x58 and 90x50 are not multiples of the coding block: the SPS carries a crop window.
  for (const auto c : {Case{false, 128, 72}, Case{false, 100, 58}, Case{true, 128, 72}, Case{true, 90, 50},
                       Case{false, 1920, 1080}}) {
    const auto clip = camera_test::EncodeClip(c.h265, c.w, c.h, 1, 1);
    ASSERT_FALSE(clip.empty());
    ASSERT_TRUE(clip[0].key);
    const auto size = SpsPictureSize(clip[0].bytes.data(), clip[0].bytes.size(), c.h265);
    ASSERT_TRUE(size) << c.w << "x" << c.h;
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
    // The same unit under the other codec's rule finds no SPS or no sane size, never a crash.
    SpsPictureSize(clip[0].bytes.data(), clip[0].bytes.size(), !c.h265);
  }
}

TEST(CameraPayload, AbsurdOrCutSpsGivesNoSize) {
  // H.264 baseline SPS with pic_width_in_mbs_minus1 = 2^20 (exp-Golomb of 41 bits): refused.
  Bytes huge = {0, 0, 1, 0x67, 66, 0, 30};
  // sps_id 0 (1), log2_max_frame_num 0 (1), poc type 2 (011), max refs 1 (010), gaps 0,
  // then width ue with 20 leading zeros.
  std::vector<int> bits = {1, 1, 0, 1, 1, 0, 1, 0, 0};
  for (int i = 0; i < 20; ++i) bits.push_back(0);
  bits.push_back(1);
  for (int i = 0; i < 20; ++i) bits.push_back(0);
  bits.insert(bits.end(), {1, 1, 1, 0, 0, 1});  // height 0, frame_mbs_only, direct8x8, no crop, stop
  while (bits.size() % 8) bits.push_back(0);
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits[i + k]);
    huge.push_back(b);
  }
  EXPECT_FALSE(SpsPictureSize(huge.data(), huge.size(), false));

  // Every cut of a real SPS gives a size only when the size is right.
  for (bool h265 : {false, true}) {
    const auto clip = camera_test::EncodeClip(h265, 128, 72, 1, 1);
    const Bytes& au = clip[0].bytes;
    for (size_t n = 0; n <= au.size(); ++n) {
      const auto size = SpsPictureSize(au.data(), n, h265);
      if (size) {
        EXPECT_EQ(size->width, 128);
        EXPECT_EQ(size->height, 72);
      }
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(3 + rng() % 40);
    for (auto& b : junk) b = uint8_t(rng());
    junk[0] = 0, junk[1] = 0, junk[2] = 1;
    if (junk.size() > 3) junk[3] = (i & 1) ? uint8_t(0x67) : uint8_t(33 << 1);
    const auto size = SpsPictureSize(junk.data(), junk.size(), i & 1 ? false : true);
    if (size) {
      EXPECT_GE(size->width, 1);
      EXPECT_LE(size->width, host::kMaxSpsPictureSide);
      EXPECT_GE(size->height, 1);
      EXPECT_LE(size->height, host::kMaxSpsPictureSide);
    }
  }
}

}  // namespace
