// Encoding synthetic frames and decoding them back with libavcodec.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

#include "host/cast/encode/encoder_hw.h"
#include "platform/media/qsv_session.h"
#include "tests/cast_encode/encode_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace encode_test {
namespace {

using namespace platform::gpu;
using host::EncoderHW;


class EncoderHWTest : public EncodeFixture {
 protected:
  void SetUp() override {
    EncodeFixture::SetUp();
    // Each backend's GPU is there.
    platform::gpu::SetAdapters({kNvidia, kAmd, kIntel}, 0);
    // One device serves each encoder a test makes, whichever backend it plays, so frames and
    // encoders share it.
    dev_ = DeviceOn(0);
    ASSERT_TRUE(dev_);
  }
  // A frame of one grey level (BGRA) or one luma level (NV12, neutral chroma).
  std::shared_ptr<Texture2D> Frame(uint32_t w, uint32_t h, Format f, uint8_t level) {
    return SolidFrame(*dev_, w, h, f, level);
  }
  // An eight-bit H.264 encoder at 8000 kbps with no pool texture of its own. A failed Init is
  // reported but the encoder is still returned, so the test goes on to its own checks.
  std::unique_ptr<EncoderHW> Make(host::EncoderBackend b, int w, int h, int fps = 60) {
    auto enc = std::make_unique<EncoderHW>(b, host::kCodecH264);
    EXPECT_TRUE(enc->Init(w, h, fps, 8000, dev_, dev_->ImmediateContext(), false, nullptr));
    return enc;
  }

  std::shared_ptr<Device> dev_;
};

struct RoundTripCase {
  host::EncoderBackend backend;
  uint32_t width, height;
  Format input;
};

// Frames of rising grey levels come back at the encode size, one per frame
// submitted, the first a key frame, with the grey levels they went in with.
TEST_F(EncoderHWTest, EncodedFramesDecodeBack) {
  const RoundTripCase cases[] = {
      {host::kBackendNvenc, 256, 256, FORMAT_B8G8R8A8_UNORM},
      {host::kBackendNvenc, 1920, 1080, FORMAT_B8G8R8A8_UNORM},
      {host::kBackendQsv, 256, 256, FORMAT_B8G8R8A8_UNORM},
      {host::kBackendAmf, 1920, 1080, FORMAT_B8G8R8A8_UNORM},
      {host::kBackendQsv, 1920, 1080, FORMAT_B8G8R8A8_UNORM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(host::EncoderBackendLongName(c.backend)) + " " + std::to_string(c.width) + " fmt " +
                 std::to_string(c.input));
    auto enc = Make(c.backend, c.width, c.height);
    ASSERT_FALSE(enc->ConfigBytes().empty());  // the parameter sets are out of band
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> pts;
    constexpr int kFrames = 5;
    for (int i = 0; i < kFrames; ++i) {
      // The levels are 60, 90, 120, 150 and 180: far enough apart to survive compression, so a
      // lost, repeated or swapped picture shows in the decoded luma.
      ASSERT_TRUE(enc->EncodeFrame(Frame(c.width, c.height, c.input, static_cast<uint8_t>(60 + 30 * i)),
                                   [&](const uint8_t* p, uint64_t n, int64_t index) {
                                     packets.emplace_back(p, p + n);
                                     pts.push_back(index);
                                   }));
    }
    // Zero-latency settings: one packet per frame, in order.
    ASSERT_EQ(packets.size(), size_t{kFrames});
    // The third callback argument is the frame's index, counted from 0 for each encoder.
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(pts[i], i);
    // Codec 0 because Make builds H.264 encoders only.
    const Decoded d = Decode(0, packets, enc->ConfigBytes());
    EXPECT_EQ(d.count, kFrames);
    EXPECT_EQ(d.width, static_cast<int>(c.width));
    // 1080 is not a multiple of the 16-pixel macroblock, so H.264 codes 1088 rows; getting 1080
    // back shows that the cropping in the parameter sets is right.
    EXPECT_EQ(d.height, static_cast<int>(c.height));
    ASSERT_FALSE(d.key.empty());
    EXPECT_TRUE(d.key[0]);
    // In limited range a step of 30 grey levels is about 26 luma codes (30 * 219 / 255), so a rise
    // of more than 15 leaves room for coding error but not for a repeated picture.
    for (size_t i = 1; i < d.centreLuma.size(); ++i) EXPECT_GT(d.centreLuma[i], d.centreLuma[i - 1] + 15);
  }
}

TEST_F(EncoderHWTest, KeyFrameOnRequestOnly) {
  auto enc = Make(host::kBackendNvenc, 256, 256);
  std::vector<std::vector<uint8_t>> packets;
  auto sink = [&](const uint8_t* p, uint64_t n, int64_t) { packets.emplace_back(p, p + n); };
  for (int i = 0; i < 6; ++i) {
    // Asked for before frame 4 is submitted, so the key frame must be that very frame and not the
    // one after it.
    if (i == 4) enc->RequestKeyFrame();
    ASSERT_TRUE(enc->EncodeFrame(Frame(256, 256, FORMAT_B8G8R8A8_UNORM, static_cast<uint8_t>(40 + 20 * i)), sink));
  }
  const Decoded d = Decode(0, packets, enc->ConfigBytes());
  ASSERT_EQ(d.count, 6);
  // Comparing the whole list also catches extra key frames: the request is used up by frame 4, and
  // frame 5 is an ordinary one again.
  EXPECT_EQ(d.key, (std::vector<bool>{true, false, false, false, true, false}));
}

// A first frame that does not fit the pool is failed and nothing reaches the encoder.
TEST_F(EncoderHWTest, FirstFrameNotMatchingThePoolFails) {
  struct Case {
    uint32_t w, h;
    Format f;
    const char* line;
  };
  // Each row differs from the 256x256 BGRA pool in one respect, the first in width and the second
  // in format, so both halves of the check are exercised.
  const Case cases[] = {
      {128, 256, FORMAT_B8G8R8A8_UNORM, "EncodeFrame: texture vao 128x256 fmt 87 KHONG khop pool encoder 256x256 fmt 87"},
      {256, 256, FORMAT_NV12, "EncodeFrame: texture vao 256x256 fmt 103 KHONG khop pool encoder 256x256 fmt 87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new encoder for each row, since the case is about the first frame an encoder gets.
    auto enc = Make(host::kBackendNvenc, 256, 256);
    int calls = 0;
    EXPECT_FALSE(enc->EncodeFrame(Frame(c.w, c.h, c.f, 100), [&](const uint8_t*, uint64_t, int64_t) { ++calls; }));
    EXPECT_EQ(LinesWith(c.line).size(), 1u);
    std::vector<int64_t> pts;
    // A frame that fits must still go through after the refusal, on the same encoder.
    ASSERT_TRUE(enc->EncodeFrame(Frame(256, 256, FORMAT_B8G8R8A8_UNORM, 100),
                                 [&](const uint8_t*, uint64_t, int64_t i) { pts.push_back(i); }));
    EXPECT_EQ(calls, 0);
    // Index 0 shows that the refused frame did not use up a number either.
    EXPECT_EQ(pts, std::vector<int64_t>{0});  // the failed frame was never submitted
  }
}

struct QsvCase {
  const char* name;
  bool intel;  // an Intel adapter is in the table
  const char* sysmem;
  // Which pools can be made. Going by the expected lines, the default allows the dynamic pool,
  // {false, true} only the fixed one, and {false, false} neither.
  platform::media::QsvRuntime runtime;
  // The first "[encoder]" lines Init must write. Later ones are not compared, so a row may list
  // just the start.
  std::vector<std::string> lines;  // in order
  bool videoMemory;
};

// QSV takes the GPU's NV12 frames into a video-memory pool when it can make one,
// else into the encoder straight from system memory; either way the frames decode.
TEST_F(EncoderHWTest, QsvVideoMemoryPoolAndItsFallbacks) {
  // The two endings an Init on the Intel adapter can log: NV12 handed over from system memory, or
  // uploaded to video memory.
  const std::string sysmemInput = "[encoder] QSV (Intel) / H.264 initialized (h264_qsv) 256x256 @ 60 FPS, 8000 kbps, "
                                  "input=NV12 (GPU convert, sysmem).";
  const std::string vramInput = "[encoder] QSV (Intel) / H.264 initialized (h264_qsv) 256x256 @ 60 FPS, 8000 kbps, "
                                "input=NV12 (GPU convert) -> upload QSV video-mem.";
  const QsvCase cases[] = {
      {"dynamic pool", true, nullptr, {}, {"[encoder] QSV: frames pool OK (dynamic pool)", vramInput}, true},
      {"fixed pool",
       true,
       nullptr,
       {false, true},
       {"[encoder] QSV: av_hwframe_ctx_init fail (dynamic pool)",
        "[encoder] QSV: frames pool OK (pool=4 frame_type=DECODER_TARGET)", vramInput},
       true},
      {"no pool",
       true,
       nullptr,
       {false, false},
       {"[encoder] QSV: av_hwframe_ctx_init fail (dynamic pool)",
        "[encoder] QSV: av_hwframe_ctx_init fail (pool=4 frame_type=DECODER_TARGET)",
        "[encoder] QSV: het cau hinh pool -> fallback session sysmem", sysmemInput},
       false},
      {"no Intel GPU",
       false,
       nullptr,
       {},
       // The software encoder that stands in for the absent GPU is named, not the GPU's.
       {"[encoder] QSV: av_hwdevice_ctx_create fail (No such device) -> fallback session sysmem",
        "[encoder] H.264 initialized (ma hoa phan mem libx264) 256x256 @ 60 FPS, 8000 kbps."},
       false},
      {"forced", true, "1", {}, {"[encoder] QEL_QSV_SYSMEM=1 -> QSV ep session sysmem (A/B)", sysmemInput}, false},
      {"forced by a longer value", true, "1yes", {}, {"[encoder] QEL_QSV_SYSMEM=1 -> QSV ep session sysmem (A/B)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty log, so the lines compared below are its own. The file is
    // closed before it is removed and opened anew.
    host::Log().CloseForTest();
    std::filesystem::remove(logPath_);
    host::Log().OpenAt(logPath_, false);
    // Adapter table, runtime and environment are all set before the device and Init, which is when
    // the pool is chosen.
    platform::gpu::SetAdapters({c.intel ? kIntel : kNvidia}, 0);
    platform::media::SetQsvRuntime(c.runtime);
    ScopedEnv sysmem("QEL_QSV_SYSMEM", c.sysmem);
    auto dev = DeviceOn(c.intel ? kIntel.luid : kNvidia.luid);
    ASSERT_TRUE(dev);
    EncoderHW enc(host::kBackendQsv, host::kCodecH264);
    ASSERT_TRUE(enc.Init(256, 256, 60, 8000, dev, dev->ImmediateContext(), false, nullptr));
    std::vector<std::string> seen;
    // Cuts off whatever the log puts before the tag, so the expected lines need no prefix.
    for (const auto& l : LogLines())
      if (l.find("[encoder]") != std::string::npos) seen.push_back(l.substr(l.find("[encoder]")));
    std::vector<std::string> want = c.lines;
    // Notes about single encoder options are left out here;
    // OptionTablesApplyWhereTheSoftwareEncoderHasThem checks those.
    std::erase_if(seen, [&](const std::string& l) { return l.find(": option '") != std::string::npos; });
    // Only surplus lines are dropped. If Init wrote fewer than expected, the lists differ in
    // length and the comparison fails.
    if (want.size() < seen.size()) seen.resize(want.size());
    EXPECT_EQ(seen, want);
    // Counted over the whole log, so a fallback case also fails if the upload path is named in a
    // line that was cut off above.
    EXPECT_EQ(LinesWith("upload QSV video-mem").size(), c.videoMemory ? 1u : 0u);
    // More frames than a fixed pool holds: every surface goes back after its frame.
    std::vector<std::vector<uint8_t>> packets;
    // With the fixed pool of 4, the fifth frame can only be taken if an earlier surface has come
    // back. The levels run from 40 to 190 in steps of 30.
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(enc.EncodeFrame(SolidFrame(*dev, 256, 256, FORMAT_B8G8R8A8_UNORM, uint8_t(40 + 30 * i)),
                                  [&](const uint8_t* p, uint64_t n, int64_t) { packets.emplace_back(p, p + n); }));
    const Decoded d = Decode(0, packets, enc.ConfigBytes());
    ASSERT_EQ(d.count, 6);
    for (int i = 1; i < 6; ++i) EXPECT_GT(d.centreLuma[i], d.centreLuma[i - 1] + 15);
  }
  // The runtime setting outlives the test, so the default is put back for the tests that follow.
  platform::media::SetQsvRuntime({});
}

struct OptionCase {
  host::EncoderBackend backend;
  host::VideoCodec codec;
  int fps;
  const char* presetEnv;
  const char* wantPreset;                   // the software encoder's "preset" after Init
  // Compared exactly and in log order, so an option refused but not listed fails the case too.
  std::vector<std::string> refused;         // options logged as not supported
};

TEST_F(EncoderHWTest, OptionTablesApplyWhereTheSoftwareEncoderHasThem) {
  // The first two rows sit on either side of a limit: 60 FPS still gets "faster", 61 gets
  // "ultrafast". The next two show QEL_NVENC_PRESET taking effect at "p7" and a value of 8
  // characters leaving the default in place.
  const OptionCase cases[] = {
      {host::kBackendNvenc, host::kCodecH264, 60, nullptr, "faster", {}},
      {host::kBackendNvenc, host::kCodecH264, 61, nullptr, "ultrafast", {}},
      {host::kBackendNvenc, host::kCodecH264, 30, "p7", "slow", {}},
      {host::kBackendNvenc, host::kCodecH264, 30, "p7xxxxxx", "faster", {}},  // 8 characters: ignored
      {host::kBackendAmf, host::kCodecH264, 60, nullptr, "veryfast", {}},
      {host::kBackendQsv, host::kCodecH264, 60, nullptr, "veryfast", {"low_delay_brc", "int_ref_cycle_size"}},
      {host::kBackendNvenc, host::kCodecH265, 60, nullptr, "faster", {"intra-refresh"}},
  };
  // Indexed by the backend's value below, so the order must follow the EncoderBackend enumeration.
  const char* names[] = {"h264_nvenc", "h264_amf", "h264_qsv"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(host::EncoderNameFor(c.backend, c.codec)) + " fps " + std::to_string(c.fps));
    host::Log().CloseForTest();
    std::filesystem::remove(logPath_);
    host::Log().OpenAt(logPath_, false);
    ScopedEnv preset("QEL_NVENC_PRESET", c.presetEnv);
    EncoderHW enc(c.backend, c.codec);
    ASSERT_TRUE(enc.Init(256, 256, c.fps, 4000, dev_, dev_->ImmediateContext(), false, nullptr));
    uint8_t* value = nullptr;
    // av_opt_get returns a newly allocated string, which the test has to release with av_free.
    ASSERT_GE(av_opt_get(enc.CodecContext()->priv_data, "preset", 0, &value), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(value), c.wantPreset);
    av_free(value);
    std::vector<std::string> refused;
    for (const auto& l : LinesWith("khong ho tro (bo qua)")) {
      // The 8 is the length of "option '", so a lands on the first letter of the name and the name
      // runs to the closing quote: "option 'low_delay_brc'" gives low_delay_brc.
      const auto a = l.find("option '") + 8;
      refused.push_back(l.substr(a, l.find('\'', a) - a));
    }
    EXPECT_EQ(refused, c.refused);
    const AVCodecContext* ctx = enc.CodecContext();
    // At 60 FPS, 9999 frames last about 167 seconds, so regular key frames are rare and the others
    // come on request.
    EXPECT_EQ(ctx->gop_size, 9999);
    EXPECT_EQ(ctx->max_b_frames, 0);
    EXPECT_EQ(ctx->rc_max_rate, 4000000);
    // Three frames' worth of bits, divided first as integers: at 60 FPS 4000000 / 60 is 66666, and
    // times 3 gives 199998, not 200000. The order of the operations matters for an exact match.
    EXPECT_EQ(ctx->rc_buffer_size, 4000000 / c.fps * 3);
    // names holds the H.264 encoders only, so the H.265 row is left out.
    if (c.codec == host::kCodecH264) {
      EXPECT_EQ(LinesWith(std::string("initialized (") + names[c.backend] + ") 256x256 @ " + std::to_string(c.fps)).size(), 1u);
    }
  }
}

TEST_F(EncoderHWTest, TenBitOnlyForNvencHevcAndAv1) {
  TextureDesc d;
  d.width = 256;
  d.height = 256;
  d.format = FORMAT_P010;
  d.bindFlags = kBindShaderResource | kBindRenderTarget;
  std::shared_ptr<Texture2D> p010;
  ASSERT_EQ(dev_->CreateTexture2D(d, nullptr, 0, &p010), platform::S_OK);
  {
    EncoderHW enc(host::kBackendNvenc, host::kCodecH265);
    // Ten-bit input is asked for without a pool texture, which Init must refuse even for a codec
    // that supports it.
    EXPECT_FALSE(enc.Init(256, 256, 30, 4000, dev_, dev_->ImmediateContext(), true, nullptr));
    EXPECT_EQ(LinesWith("[encoder] 10-bit can texture P010 dau vao (P010Converter)").size(), 1u);
  }
  // These get a valid P010 texture, so the refusal can only come from the pairing of backend and
  // codec.
  for (auto [b, c] : {std::pair{host::kBackendNvenc, host::kCodecH264}, std::pair{host::kBackendAmf, host::kCodecH265},
                      std::pair{host::kBackendQsv, host::kCodecAv1}}) {
    EncoderHW enc(b, c);
    EXPECT_FALSE(enc.Init(256, 256, 30, 4000, dev_, dev_->ImmediateContext(), true, p010));
  }
  EXPECT_EQ(LinesWith("[encoder] 10-bit chua ho tro voi NVENC (NVIDIA) / H.264").size(), 1u);
  EXPECT_EQ(LinesWith("[encoder] 10-bit chua ho tro voi AMF (AMD) / H.265").size(), 1u);
  EXPECT_EQ(LinesWith("[encoder] 10-bit chua ho tro voi QSV (Intel) / AV1").size(), 1u);

  // The pool is the converter's texture itself: its contents are encoded as they stand.
  EncoderHW enc(host::kBackendNvenc, host::kCodecH265);
  // Probed only now, so the refusals above are tested even on a machine without a ten-bit encoder.
  if (!host::ProbeEncoder10Bit("hevc_nvenc", true)) GTEST_SKIP() << "no ten-bit HEVC encoder on this machine";
  ASSERT_TRUE(enc.Init(256, 256, 30, 4000, dev_, dev_->ImmediateContext(), true, p010));
  EXPECT_EQ(LinesWith(", input=P010 10-bit (BT.709), preset p4.").size(), 1u);
  // Only checks that something was encoded; the colours of the ten-bit path are compared in the
  // colour test.
  size_t bytes = 0;
  EXPECT_TRUE(enc.EncodeFrame(p010, [&](const uint8_t*, uint64_t n, int64_t) { bytes += n; }));
  EXPECT_GT(bytes, 0u);
}

TEST_F(EncoderHWTest, FfmpegWarningsReachTheLogAndInfoDoesNot) {
  EncoderHW enc(host::kBackendNvenc, host::kCodecH264);  // installs the bridge
  ASSERT_TRUE(enc.Init(64, 64, 30, 1000, dev_, dev_->ImmediateContext(), false, nullptr));
  av_log(nullptr, AV_LOG_INFO, "info line %d\n", 1);
  // Carries both a carriage return and a line feed, which the bridge must strip so that the log
  // adds its own single line end.
  av_log(nullptr, AV_LOG_WARNING, "warning line %d\r\n", 2);
  EXPECT_TRUE(LinesWith("info line").empty());
  const auto w = LinesWith("[ffmpeg] warning line 2");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].back(), '2');  // line ends stripped
  for (int i = 0; i < 400; ++i) av_log(nullptr, AV_LOG_ERROR, "flood %d\n", i);
  // The bridge limits how much it passes on: 400 messages may leave at most 301 lines, counting
  // the warning above, and the last of the flood must be among those dropped.
  EXPECT_LE(LinesWith("[ffmpeg]").size(), 301u);
  EXPECT_TRUE(LinesWith("flood 399").empty());
}

// x264's own record of its settings (the SEI it writes before the first picture).
std::string X264Settings(const std::vector<uint8_t>& bytes) {
  // Built from the iterators, so the zero bytes within the stream are kept and do not end the
  // string early.
  const std::string all(bytes.begin(), bytes.end());
  const size_t at = all.find("x264 - core");
  // An empty result means there is no such record; the tests assert on that before they search it.
  if (at == std::string::npos) return {};
  const size_t end = all.find('\0', at);
  // The text ends at a zero byte. Without one, the rest of the stream is taken.
  return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The software H.264 encoder runs a few slice threads and one look-ahead thread with nothing
// queued in the look-ahead, whichever backend it plays and however many processors there are.
TEST_F(EncoderHWTest, SoftwareH264ThreadsAreSizedForLatency) {
  // From 1 to 4 threads: 16 processors give 4, 2 give 2, and an unknown count, which the library
  // reports as 0, gives 1.
  const int want = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  for (const host::EncoderBackend b : {host::kBackendNvenc, host::kBackendAmf, host::kBackendQsv}) {
    SCOPED_TRACE(host::EncoderBackendLongName(b));
    auto enc = Make(b, 1920, 1080);
    // The search covers the configuration bytes and the first packet together, so it does not
    // matter in which of them the settings record lies.
    std::vector<uint8_t> bytes = enc->ConfigBytes();
    ASSERT_TRUE(enc->EncodeFrame(Frame(1920, 1080, FORMAT_B8G8R8A8_UNORM, 90),
                                 [&](const uint8_t* p, uint64_t n, int64_t) { bytes.insert(bytes.end(), p, p + n); }));
    const std::string settings = X264Settings(bytes);
    ASSERT_FALSE(settings.empty());
    // The spaces added around each setting make the match exact: a bare "threads=1" would also be
    // found inside "lookahead_threads=1".
    for (const std::string& s : {"threads=" + std::to_string(want), std::string("lookahead_threads=1"),
                                 std::string("sliced_threads=1"), std::string("rc_lookahead=0")})
      EXPECT_NE(settings.find(" " + s + " "), std::string::npos) << s << " in " << settings;
    // The context must agree with what x264 recorded about itself.
    EXPECT_EQ(enc->CodecContext()->thread_count, want);
  }
}

// Every backend's low-latency settings are ones the software H.264 encoder takes as they are: it
// starts without a warning, refreshing intra blocks over one reference frame.
TEST_F(EncoderHWTest, SoftwareH264TakesEveryBackendsSettingsWithoutAWarning) {
  // Backend, width, height and frame rate. The rows vary size and rate as well as backend, since
  // settings derived from these could clash for one mode only.
  const std::tuple<host::EncoderBackend, int, int, int> cases[] = {{host::kBackendNvenc, 1920, 1080, 60},
                                                                     {host::kBackendNvenc, 1280, 800, 120},
                                                                     {host::kBackendAmf, 1920, 1080, 60},
                                                                     {host::kBackendQsv, 1280, 720, 30}};
  for (const auto& [b, w, h, fps] : cases) {
    SCOPED_TRACE(std::string(host::EncoderBackendLongName(b)) + " " + std::to_string(w) + "x" + std::to_string(h));
    auto enc = Make(b, w, h, fps);
    std::vector<uint8_t> bytes = enc->ConfigBytes();
    ASSERT_TRUE(enc->EncodeFrame(Frame(uint32_t(w), uint32_t(h), FORMAT_B8G8R8A8_UNORM, 90),
                                 [&](const uint8_t* p, uint64_t n, int64_t) { bytes.insert(bytes.end(), p, p + n); }));
    const std::string settings = X264Settings(bytes);
    ASSERT_FALSE(settings.empty());
    // The closing space keeps ref=1 from matching a value such as ref=16.
    for (const char* s : {" ref=1 ", " intra_refresh=1 "})
      EXPECT_NE(settings.find(s), std::string::npos) << s << " in " << settings;
  }
  // The log is not reset between the cases, so this one look covers all of them.
  const auto warned = LinesWith("[ffmpeg]");
  // gtest evaluates the streamed message only on failure, so warned[0] is not read when the list
  // is empty.
  EXPECT_TRUE(warned.empty()) << warned[0];
}

// Probing every codec writes nothing on the console: x265's banner and the encoders' notes
// stay out of the terminal QEL runs in.
TEST_F(EncoderHWTest, ProbesWriteNothingOnTheConsole) {
  const std::filesystem::path err = dir_ / "stderr.txt";
  // Pushes out text already buffered, so it goes to the real console and not into the file.
  std::fflush(stderr);
  // The redirection is made on descriptor 2 itself, so it also catches what the codec libraries
  // write. The copy is kept to put the console back afterwards.
  const int saved = ::dup(2);
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  const bool h264 = host::ProbeEncoder("h264_nvenc");
  const bool h265 = host::ProbeEncoder("hevc_amf");
  // The results of this probe and the next are ignored, since the machine may lack those encoders;
  // they only have to be silent.
  host::ProbeEncoder("av1_qsv");
  host::ProbeEncoder10Bit("hevc_nvenc", true);
  // Must come before descriptor 2 is restored, or text still buffered from the probes would go to
  // the console and escape the check.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(h264);
  // Nor a warning in the log: the settings agree with each other.
  EXPECT_TRUE(LinesWith("[ffmpeg]").empty()) << LinesWith("[ffmpeg]")[0];
  // Read only after the redirection has ended, when everything written by the probes is in the
  // file.
  std::ifstream in(err);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  // H.265 support is not required, only named in the message, because it tells whether x265 could
  // have been the one writing.
  EXPECT_EQ(written, "") << (h265 ? "with x265" : "without x265");
}

}  // namespace
}  // namespace encode_test
