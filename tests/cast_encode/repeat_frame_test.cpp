// Repeats of an unchanged picture sent without encoding it: the stream still decodes without an
// error, a repeat shows exactly the picture before it, and the encoder's later frames decode as
// they would have without the repeats in between.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/cast/encode/encoder_hw.h"
#include "host/cast/encode/h264_repeat.h"
#include "host/cast/gpu/convert/nv12_rows.h"
#include "tests/cast_encode/encode_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace encode_test {
namespace {

using namespace platform::gpu;

// BGRA pixels of gentle gradients and a sharp block whose place and colour depend on seed.
std::vector<uint8_t> PatternPixels(uint32_t w, uint32_t h, int seed) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  const uint32_t bx = (static_cast<uint32_t>(seed) * 37) % (w / 2), by = (static_cast<uint32_t>(seed) * 23) % (h / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      const bool block = x >= bx && x < bx + w / 4 && y >= by && y < by + h / 4;
      p[0] = static_cast<uint8_t>(block ? 230 : 40 + x * 160 / w);
      p[1] = static_cast<uint8_t>(block ? 20 + seed * 30 : 60 + y * 120 / h);
      p[2] = static_cast<uint8_t>(block ? 50 : 100);
      p[3] = 255;
    }
  return px;
}

std::shared_ptr<Texture2D> Pattern(Device& dev, uint32_t w, uint32_t h, int seed) {
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = kBindShaderResource | kBindRenderTarget;
  std::shared_ptr<Texture2D> t;
  EXPECT_EQ(dev.CreateTexture2D(d, nullptr, 0, &t), platform::S_OK);
  MappedSubresource m = RawAccess(t.get());
  const std::vector<uint8_t> px = PatternPixels(w, h, seed);
  for (uint32_t y = 0; y < h; ++y) std::memcpy(m.data + size_t{y} * m.rowPitch, &px[size_t{y} * w * 4], size_t{w} * 4);
  return t;
}

// The luma the encoder was given for a pattern.
std::vector<uint8_t> PatternLuma(uint32_t w, uint32_t h, int seed) {
  const std::vector<uint8_t> px = PatternPixels(w, h, seed);
  std::vector<uint8_t> luma(size_t{w} * h), chroma(size_t{w} * h / 2);
  host::BgraToNv12Rows(px.data(), w * 4, luma.data(), w, chroma.data(), w, w, h, nullptr);
  return luma;
}

// The three planes of a decoded picture, row by row without padding.
using Planes = std::vector<uint8_t>;

// Decodes every unit, failing on any decoding error; one picture per unit.
std::vector<Planes> DecodeStrictly(const std::vector<std::vector<uint8_t>>& units, const std::vector<uint8_t>& config) {
  std::vector<Planes> out;
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL | AV_EF_COMPLIANT;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      EXPECT_EQ(frame->decode_error_flags, 0);
      Planes p;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? frame->width / 2 : frame->width, h = plane ? frame->height / 2 : frame->height;
        for (int y = 0; y < h; ++y) {
          const uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
          p.insert(p.end(), row, row + w);
        }
      }
      out.push_back(std::move(p));
      av_frame_unref(frame);
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    std::vector<uint8_t> bytes = units[i];
    if (i == 0) bytes.insert(bytes.begin(), config.begin(), config.end());
    av_new_packet(pkt, static_cast<int>(bytes.size()));
    std::memcpy(pkt->data, bytes.data(), bytes.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0) << "unit " << i;
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// Peak signal-to-noise ratio of a decoded picture's luma against the source's, dB.
double LumaPsnr(const Planes& decoded, const std::vector<uint8_t>& source) {
  if (decoded.size() < source.size() || source.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    const double d = double(decoded[i]) - double(source[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(source.size()) / sum);
}

class RepeatFrameTest : public EncodeFixture {
 protected:
  void SetUp() override {
    EncodeFixture::SetUp();
    SetAdapters({kNvidia}, 0);
    dev_ = DeviceOn(0);
    ASSERT_TRUE(dev_);
  }
  std::shared_ptr<Device> dev_;
};

struct RepeatCase {
  int width, height, fps;  // 60 fps: CABAC; 120: the fastest preset, CAVLC
};

// A script of frames: a number is a new picture with that seed, -1 a repeat, -2 a key frame
// request before the next picture.
TEST_F(RepeatFrameTest, RepeatsShowThePictureBeforeAndLaterFramesDecodeAsWithoutThem) {
  const RepeatCase cases[] = {{1920, 1080, 60}, {1920, 1080, 120}, {200, 120, 60}};
  const std::vector<int> script = {0, -1, -1, -1, 1, 2, -1, 3, -1, -1, -1, -1, -1, -2, 4, -1, -1, 5};
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " @ " + std::to_string(c.fps));
    host::EncoderHW withRepeats(host::kBackendNvenc, host::kCodecH264);
    host::EncoderHW without(host::kBackendNvenc, host::kCodecH264);
    ASSERT_TRUE(withRepeats.Init(c.width, c.height, c.fps, 8000, dev_, dev_->ImmediateContext(), false, nullptr));
    ASSERT_TRUE(without.Init(c.width, c.height, c.fps, 8000, dev_, dev_->ImmediateContext(), false, nullptr));
    EXPECT_TRUE(LinesWith("khung lap ma hoa lai day du").empty()) << "the stream allows repeat frames";
    EXPECT_FALSE(withRepeats.CanRepeatLastPicture()) << "nothing to repeat yet";

    std::vector<std::vector<uint8_t>> a, b;
    std::vector<bool> repeated;
    const auto to = [](std::vector<std::vector<uint8_t>>& v) {
      return [&v](const uint8_t* p, uint64_t n, int64_t) { v.emplace_back(p, p + n); };
    };
    bool keyNext = false;
    for (const int step : script) {
      if (step == -2) {
        withRepeats.RequestKeyFrame();
        without.RequestKeyFrame();
        keyNext = true;
        continue;
      }
      if (step == -1) {
        ASSERT_TRUE(withRepeats.CanRepeatLastPicture());
        ASSERT_TRUE(withRepeats.RepeatLastPicture(to(a)));
        repeated.push_back(true);
        continue;
      }
      if (keyNext) {
        // A wanted key frame is never replaced by a repeat.
        EXPECT_FALSE(withRepeats.CanRepeatLastPicture());
        EXPECT_FALSE(withRepeats.RepeatLastPicture(to(a)));
        keyNext = false;
      }
      ASSERT_TRUE(withRepeats.EncodeFrame(Pattern(*dev_, c.width, c.height, step), to(a)));
      ASSERT_TRUE(without.EncodeFrame(Pattern(*dev_, c.width, c.height, step), to(b)));
      repeated.push_back(false);
    }
    ASSERT_EQ(a.size(), repeated.size());
    // A repeat is a handful of bytes, not a picture.
    const auto small = static_cast<size_t>(c.width * c.height / 256 / 4 + 64);
    for (size_t i = 0; i < a.size(); ++i) {
      if (repeated[i]) {
        EXPECT_LT(a[i].size(), small);
      }
    }

    const std::vector<Planes> da = DecodeStrictly(a, withRepeats.ConfigBytes());
    const std::vector<Planes> db = DecodeStrictly(b, without.ConfigBytes());
    ASSERT_EQ(da.size(), a.size());
    size_t j = 0, k = 0;
    for (size_t i = 0; i < da.size(); ++i) {
      if (repeated[i]) {
        EXPECT_TRUE(da[i] == da[i - 1]) << "repeat " << i << " differs from the picture before it";
        continue;
      }
      while (script[k] < 0) ++k;
      const std::vector<uint8_t> source = PatternLuma(c.width, c.height, script[k++]);
      ASSERT_LT(j, db.size());
      // x264's slice threads make two encodings of the same pictures differ a little; a frame
      // predicted from another picture than the encoder's would fall far below.
      const double with = LumaPsnr(da[i], source), plain = LumaPsnr(db[j], source);
      EXPECT_GT(with, 36) << "frame " << i;
      EXPECT_GT(with, plain - 2) << "frame " << i << " decodes worse than without the repeats";
      if (c.width * c.height < 100'000) {
        EXPECT_TRUE(da[i] == db[j]) << "frame " << i;  // one slice thread: the same bytes
      }
      ++j;
    }
  }
}

// Streams a repeat frame cannot follow encode repeats in full.
TEST_F(RepeatFrameTest, StreamsWithoutRepeatFrames) {
  std::string why;
  EXPECT_FALSE(host::H264Repeat::FromConfig(nullptr, 0, &why));
  EXPECT_EQ(why, "no SPS and PPS");
  // An SPS whose frame-number size reads as 2^32 - 2 is refused, with nothing computed past int.
  const uint8_t huge[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0A, 0x80, 0, 0, 3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_FALSE(host::H264Repeat::FromConfig(huge, sizeof huge, &why));
  EXPECT_FALSE(why.empty());
  host::EncoderHW hevc(host::kBackendNvenc, host::kCodecH265);
  if (hevc.Init(256, 256, 60, 4000, dev_, dev_->ImmediateContext(), false, nullptr)) {
    ASSERT_TRUE(hevc.EncodeFrame(Pattern(*dev_, 256, 256, 0), [](const uint8_t*, uint64_t, int64_t) {}));
    EXPECT_FALSE(hevc.CanRepeatLastPicture());
    EXPECT_FALSE(hevc.RepeatLastPicture([](const uint8_t*, uint64_t, int64_t) {}));
  }
}

}  // namespace
}  // namespace encode_test
