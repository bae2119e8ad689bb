#pragma once
// Colour round trips: a picture of coloured blocks, and what a player shows of
// an encoded stream: the last decoded frame turned back into RGB with the
// matrix and range its colour description names (BT.601 when it names none).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/device.h"
#include "tests/cast_encode/encode_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace encode_test {

struct Rgb8 {
  int r, g, b;
};

// Blocks of 64x64 on a 256x256 picture, in rows of four.
inline constexpr int kColourSize = 256;
inline constexpr int kBlock = 64;
inline const Rgb8 kColours[16] = {
    {255, 0, 0},   {0, 255, 0},    {0, 0, 255},    {255, 255, 0},  {0, 255, 255},   {255, 0, 255},
    {255, 255, 255}, {0, 0, 0},    {128, 128, 128}, {200, 80, 40}, {40, 120, 220}, {230, 190, 150},
    {90, 60, 150}, {20, 200, 120}, {250, 140, 0},  {64, 32, 16},
};

inline std::shared_ptr<platform::gpu::Texture2D> ColourBlocks(platform::gpu::Device& dev) {
  using namespace platform::gpu;
  std::vector<uint8_t> px(size_t{kColourSize} * kColourSize * 4);
  for (int y = 0; y < kColourSize; ++y)
    for (int x = 0; x < kColourSize; ++x) {
      const Rgb8 c = kColours[(y / kBlock) * 4 + x / kBlock];
      uint8_t* p = &px[(size_t(y) * kColourSize + x) * 4];
      p[0] = uint8_t(c.b);
      p[1] = uint8_t(c.g);
      p[2] = uint8_t(c.r);
      p[3] = 255;
    }
  TextureDesc d;
  d.width = d.height = kColourSize;
  d.format = FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = kBindShaderResource | kBindRenderTarget;
  std::shared_ptr<Texture2D> t;
  EXPECT_EQ(dev.CreateTexture2D(d, px.data(), 0, &t), platform::S_OK);
  return t;
}

// The last frame a decoder gave, with its colour description.
struct Shown {
  int frames = 0;
  AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  std::vector<Rgb8> blocks;  // each block's centre as the player shows it
};

// YUV of one block's centre (the mean of an 8x8 luma and 4x4 chroma area) to RGB, as a player does.
inline Rgb8 ToRgb(const AVFrame* f, int bx, int by) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const int depth = desc->comp[0].depth;
  const bool wide = depth > 8;
  auto sample = [&](int plane, int x, int y) -> double {
    const uint8_t* row = f->data[plane] + size_t(y) * f->linesize[plane];
    return wide ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
  };
  const int cx = bx * kBlock + kBlock / 2, cy = by * kBlock + kBlock / 2;
  double Y = 0, U = 0, V = 0;
  for (int y = -4; y < 4; ++y)
    for (int x = -4; x < 4; ++x) Y += sample(0, cx + x, cy + y) / 64;
  for (int y = -2; y < 2; ++y)
    for (int x = -2; x < 2; ++x) {
      U += sample(1, cx / 2 + x, cy / 2 + y) / 16;
      V += sample(2, cx / 2 + x, cy / 2 + y) / 16;
    }
  const double scale = double(1 << (depth - 8));
  Y /= scale;
  U /= scale;
  V /= scale;
  double y, pb, pr;
  if (f->color_range == AVCOL_RANGE_JPEG) {
    y = Y / 255, pb = (U - 128) / 255, pr = (V - 128) / 255;
  } else {
    y = (Y - 16) / 219, pb = (U - 128) / 224, pr = (V - 128) / 224;
  }
  const bool bt709 = f->colorspace == AVCOL_SPC_BT709;
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
  const double r = y + 2 * (1 - kr) * pr, b = y + 2 * (1 - kb) * pb;
  const double g = (y - kr * r - kb * b) / (1 - kr - kb);
  auto code = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {code(r), code(g), code(b)};
}

// Decodes packets of codec (0 H.264, 1 H.265, 2 AV1) after the configuration bytes.
inline Shown Show(int codec, const std::vector<std::vector<uint8_t>>& packets, const std::vector<uint8_t>& config) {
  Shown out;
  encode_test::DecodeEach(codec, packets, config, [&](const AVFrame& frame) {
    ++out.frames;
    out.space = frame.colorspace;
    out.primaries = frame.color_primaries;
    out.transfer = frame.color_trc;
    out.range = frame.color_range;
    out.blocks.clear();
    for (int i = 0; i < 16; ++i) out.blocks.push_back(ToRgb(&frame, i % 4, i / 4));
  });
  return out;
}

// Every block within tolerance code values of its colour, and a BT.709 limited-range description.
inline void ExpectTrueColours(const Shown& s, int tolerance) {
  EXPECT_EQ(s.space, AVCOL_SPC_BT709);
  EXPECT_EQ(s.primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(s.transfer, AVCOL_TRC_BT709);
  EXPECT_EQ(s.range, AVCOL_RANGE_MPEG);
  ASSERT_EQ(s.blocks.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const Rgb8 want = kColours[i], got = s.blocks[i];
    EXPECT_TRUE(std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
                std::abs(got.b - want.b) <= tolerance)
        << "block " << i << ": sent " << want.r << "," << want.g << "," << want.b << ", shown " << got.r << ","
        << got.g << "," << got.b;
  }
}

}  // namespace encode_test
