// The cast loop's arithmetic (encode size, bit rate, packet flags) and the encoder's access
// units as they leave it (parameter sets in front of key frames).
#include <gtest/gtest.h>

#include "host/cast/cast_loop.h"
#include "host/cast/encode/access_unit.h"
#include "host/cast/encode/encoder_hw.h"
#include "platform/gpu/device.h"
#include "tests/cast_encode/encode_fixture.h"

namespace {

TEST(CastArithmeticTest, EncodeSizeFitsThePanelWithoutEnlarging) {
  struct Case {
    int w, h, panelW, panelH;
    host::EncodeSize want;
  };
  const Case cases[] = {
      {3840, 2160, 2560, 1600, {2560, 1440, true}},
      {2160, 3840, 2560, 1600, {1440, 2560, true}},  // portrait frame, same panel
      {1920, 1080, 2560, 1600, {1920, 1080, false}},  // larger panel keeps the frame
      {1920, 1080, 0, 1600, {1920, 1080, false}},     // no panel
      {1920, 1080, 1000, 600, {1000, 562, true}},     // 562.5, bit 0 cleared
      {1920, 1080, 20, 10, {18, 16, true}},           // never below 16
  };
  for (const auto& c : cases) {
    const host::EncodeSize got = host::ComputeEncodeSize(c.w, c.h, c.panelW, c.panelH);
    EXPECT_EQ(got.width, c.want.width) << c.w << "x" << c.h << " on " << c.panelW << "x" << c.panelH;
    EXPECT_EQ(got.height, c.want.height) << c.w << "x" << c.h << " on " << c.panelW << "x" << c.panelH;
    EXPECT_EQ(got.scaled, c.want.scaled) << c.w << "x" << c.h << " on " << c.panelW << "x" << c.panelH;
  }
}

TEST(CastArithmeticTest, BitRateFromQualityPercent) {
  struct Case {
    int w, h, fps, pct;
    host::VideoCodec codec;
    int kbps, want;
  };
  const Case cases[] = {
      {1920, 1080, 60, 100, host::kCodecH264, 40000, 12441},
      {640, 360, 30, 100, host::kCodecH264, 40000, 2000},     // clamped up
      {1920, 1080, 60, 100, host::kCodecH265, 40000, 8709},   // 0.7
      {1920, 1080, 60, 100, host::kCodecAv1, 40000, 7464},    // 0.6
      {3840, 2160, 240, 200, host::kCodecH264, 40000, 120000},  // clamped down
      {1920, 1080, 60, 0, host::kCodecH264, 35000, 35000},    // no percentage: the set rate
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::ComputeSessionKbps(c.w, c.h, c.fps, c.pct, c.codec, c.kbps), c.want)
        << c.w << "x" << c.h << "@" << c.fps << " pct " << c.pct << " codec " << c.codec;
}

TEST(CastArithmeticTest, PacketFlags) {
  struct Case {
    bool rotates, settling, repeat;
    int rotation;
    uint8_t want;
  };
  const Case cases[] = {
      {false, false, false, 0, 0x00}, {false, true, true, 3, 0x20},  // without rotation only the repeat bit
      {true, false, false, 0, 0x80},  {true, true, false, 1, 0xC1},
      {true, false, true, 2, 0xA2},   {true, true, true, 7, 0xE3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::VideoPacketFlags(c.rotates, c.settling, c.repeat, c.rotation), c.want)
        << c.rotates << c.settling << c.repeat << " q" << c.rotation;
}

class EncoderUnitsTest : public encode_test::EncodeFixture {};

// The software encoders keep their parameter sets out of band; every key frame leaving the
// encoder must carry them, the one asked for later too.
TEST_F(EncoderUnitsTest, KeyFramesLeaveWithTheirParameterSets) {
  namespace gpu = platform::gpu;
  struct Case {
    host::VideoCodec codec;
    const char* keyPrefix;   // NAL types a key frame starts with
  };
  const Case cases[] = {{host::kCodecH264, "7,8,"}, {host::kCodecH265, "32,33,34,"}};
  platform::gpu::SetAdapters({encode_test::kNvidia}, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(host::VideoCodecName(c.codec));
    auto device = DeviceOn(encode_test::kNvidia.luid);
    ASSERT_TRUE(device);
    host::EncoderHW enc(host::kBackendNvenc, c.codec);
    ASSERT_TRUE(enc.Init(256, 256, 60, 4000, device, device->ImmediateContext(), false, nullptr));
    gpu::TextureDesc d;
    d.width = d.height = 256;
    d.format = gpu::FORMAT_B8G8R8A8_UNORM;
    d.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
    std::vector<std::string> types;
    for (int i = 0; i < 4; ++i) {
      std::shared_ptr<gpu::Texture2D> t;
      ASSERT_EQ(device->CreateTexture2D(d, nullptr, 0, &t), platform::S_OK);
      if (i == 2) enc.RequestKeyFrame();
      ASSERT_TRUE(enc.EncodeFrame(t, [&](const uint8_t* p, uint64_t n, int64_t) {
        types.push_back(host::NalTypeList(c.codec, p, n));
      }));
    }
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[0].rfind(c.keyPrefix, 0), 0u) << types[0];
    EXPECT_EQ(types[2].rfind(c.keyPrefix, 0), 0u) << types[2];
    EXPECT_NE(types[1].rfind(c.keyPrefix, 0), 0u) << types[1];
  }
}

}  // namespace
