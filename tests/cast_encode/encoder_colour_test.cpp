// Colours through every encoder path: coloured blocks go in as BGRA and a
// player, following the stream's colour description, shows the same colours.
#include <gtest/gtest.h>

#include "host/cast/encode/encoder_hw.h"
#include "host/cast/gpu/convert/p010_converter.h"
#include "platform/gpu/format_support.h"
#include "tests/cast_encode/colour_check.h"
#include "tests/cast_encode/encode_fixture.h"

namespace encode_test {
namespace {

using namespace platform::gpu;
using host::EncoderHW;

struct ColourCase {
  const char* path;
  host::EncoderBackend backend;
  host::VideoCodec codec;
  platform::AdapterDesc adapter;
  // Null leaves the variable unset for the case.
  const char* qsvSysmem;  // QEL_QSV_SYSMEM
  bool noNv12Target;      // the GPU cannot render NV12: BGRA reaches the encoder
  // Looked for as part of a log line, so it need not be the whole line.
  const char* inputLine;  // how Init names the input
};

class EncoderColourTest : public EncodeFixture {};

TEST_F(EncoderColourTest, EveryPathShowsTheColoursItWasGiven) {
  const ColourCase cases[] = {
      {"NVENC H.264", host::kBackendNvenc, host::kCodecH264, kNvidia, nullptr, false, "8000 kbps, preset p4."},
      {"NVENC H.265", host::kBackendNvenc, host::kCodecH265, kNvidia, nullptr, false, "8000 kbps, preset p4."},
      {"NVENC AV1", host::kBackendNvenc, host::kCodecAv1, kNvidia, nullptr, false, "8000 kbps, preset p4."},
      {"AMF through FFmpeg", host::kBackendAmf, host::kCodecH264, kAmd, nullptr, false,
       ", input=NV12 (GPU convert, sysmem)."},
      {"QSV video memory", host::kBackendQsv, host::kCodecH264, kIntel, nullptr, false,
       ", input=NV12 (GPU convert) -> upload QSV video-mem."},
      {"QSV video memory H.265", host::kBackendQsv, host::kCodecH265, kIntel, nullptr, false,
       ", input=NV12 (GPU convert) -> upload QSV video-mem."},
      {"QSV system memory", host::kBackendQsv, host::kCodecH264, kIntel, "1", false,
       ", input=NV12 (GPU convert, sysmem)."},
      {"QSV BGRA", host::kBackendQsv, host::kCodecH264, kIntel, nullptr, true, ", input=BGRA (fallback)."},
      {"AMF BGRA", host::kBackendAmf, host::kCodecH265, kAmd, nullptr, true, ", input=BGRA (fallback)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::gpu::SetAdapters({c.adapter}, 0);
    // Lifts the restriction an earlier case may have set, before this case adds its own.
    ResetFormatSupport();
    if (c.noNv12Target) RestrictFormatSupport(c.adapter.luid, FORMAT_NV12, kFormatSupportRenderTarget);
    // Lives for one pass of the loop, so the next case starts from the outer environment.
    ScopedEnv sysmem("QEL_QSV_SYSMEM", c.qsvSysmem);
    auto dev = DeviceOn(c.adapter.luid);
    ASSERT_TRUE(dev);
    // The log runs on through the cases and several share an input line, so the test counts the
    // lines before Init and expects exactly one more.
    const size_t before = LinesWith(c.inputLine).size();
    EncoderHW enc(c.backend, c.codec);
    ASSERT_TRUE(enc.Init(kColourSize, kColourSize, 60, 8000, dev, dev->ImmediateContext(), false, nullptr));
    EXPECT_EQ(LinesWith(c.inputLine).size(), before + 1);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(enc.EncodeFrame(ColourBlocks(*dev), [&](const uint8_t* p, uint64_t n, int64_t) {
        packets.emplace_back(p, p + n);
      }));
    // The codec's value goes straight in as the 0, 1 or 2 that DecodeEach expects.
    const Shown shown = Show(c.codec, packets, enc.ConfigBytes());
    EXPECT_EQ(shown.frames, 3);
    // Three code values of slack for rounding and compression: a channel sent as 128 may be shown
    // as 125 to 131.
    ExpectTrueColours(shown, 3);
  }
  // Format support is process-wide, so later tests must not inherit the last restriction.
  ResetFormatSupport();
}

// The ten-bit path: the P010 converter's output, encoded as it stands.
TEST_F(EncoderColourTest, TenBitShowsTheColoursItWasGiven) {
  if (!host::ProbeEncoder10Bit("hevc_nvenc", true)) GTEST_SKIP() << "no ten-bit HEVC encoder on this machine";
  platform::gpu::SetAdapters({kNvidia}, 0);
  auto dev = DeviceOn(kNvidia.luid);
  ASSERT_TRUE(dev);
  // Declared before p010 and enc, so it is destroyed after them: p010 points into the converter
  // without keeping it alive.
  host::P010Converter conv;
  ASSERT_TRUE(conv.Init(dev, dev->ImmediateContext(), kColourSize, kColourSize, kColourSize, kColourSize,
                        host::P010Input::Bgra8));
  // The converter keeps its output; the encoder gets references that own nothing.
  const std::shared_ptr<Texture2D> p010(std::shared_ptr<void>{}, conv.Output());
  EncoderHW enc(host::kBackendNvenc, host::kCodecH265);
  // The same texture is given as the pool at Init and as the frame below.
  ASSERT_TRUE(enc.Init(kColourSize, kColourSize, 60, 8000, dev, dev->ImmediateContext(), true, p010));
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 3; ++i) {
    // Each pass overwrites the one output texture, so a picture must be converted and then encoded
    // before the next conversion.
    ASSERT_TRUE(conv.Convert(ColourBlocks(*dev)));
    ASSERT_TRUE(enc.EncodeFrame(p010, [&](const uint8_t* p, uint64_t n, int64_t) {
      packets.emplace_back(p, p + n);
    }));
  }
  const Shown shown = Show(host::kCodecH265, packets, enc.ConfigBytes());
  EXPECT_EQ(shown.frames, 3);
  // The tolerance is the same as for eight bits because ToRgb first divides ten-bit samples by 4;
  // a luma of 940 becomes 235.
  ExpectTrueColours(shown, 3);
}

}  // namespace
}  // namespace encode_test
