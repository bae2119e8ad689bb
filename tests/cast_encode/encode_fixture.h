/*
 * Sets up a fresh log for each test and supplies fake adapters, devices, plain pictures and a
 * libavcodec decoder. A test takes a device from DeviceOn, encodes SolidFrame textures on it,
 * collects the packets, and passes them with the configuration bytes to Decode, which runs
 * DecodeEach and keeps a few facts per picture. The log and the environment belong to the whole
 * process, so SetUp and TearDown open and close the one, and ScopedEnv puts the other back.
 */
#pragma once
// A private system root with a chosen adapter table, the process log in the
// test's folder, and helpers to read the log and restore environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/process_log.h"
#include "platform/gpu/adapters.h"
#include "platform/gpu/device.h"
#include "tests/support/temp_root.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace encode_test {

inline const platform::AdapterDesc kNvidia{0x10000001ull, "GeForce Test", 0x10DE, 0, 0, 0x2204, 8ull << 30, false};
inline const platform::AdapterDesc kAmd{0x20000002ull, "Radeon Test", 0x1002, 0, 0, 0x73BF, 8ull << 30, false};
inline const platform::AdapterDesc kIntel{0x30000003ull, "Iris Test", 0x8086, 0, 0, 0x9A49, 0, false};

// Sets or unsets one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may not survive the setenv below. old_
    // stays empty when the variable was unset, which the destructor tells apart from a variable
    // set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class EncodeFixture : public TempRootTest {
 protected:
  void SetUp() override {
    // The base class goes first: the log path is built from dir_.
    TempRootTest::SetUp();
    logPath_ = dir_ / "log" / host::kLogFileName;
    std::filesystem::create_directories(logPath_.parent_path());
    host::Log().OpenAt(logPath_, false);
    // A fatal failure here keeps the test body from running without a log.
    ASSERT_TRUE(host::Log().IsOpen());
  }
  void TearDown() override {
    host::Log().CloseForTest();
    TempRootTest::TearDown();
  }
  std::vector<std::string> LogLines() const {
    // Reads the file afresh on each call, so a test sees what was written up to now; a file that
    // cannot be opened gives no lines.
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
      // getline splits at the line feed only, so a CRLF ending would leave its carriage return on
      // the line.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }
  // Log lines containing text.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : LogLines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::shared_ptr<platform::gpu::Device> DeviceOn(uint64_t luid) {
    std::shared_ptr<platform::gpu::Device> d;
    // ASSERT cannot be used in a function that returns a value, so callers check the pointer
    // themselves.
    EXPECT_EQ(platform::gpu::CreateDevice(luid, 0, &d), platform::S_OK);
    return d;
  }

  std::filesystem::path logPath_;
};

// A texture of one grey level (BGRA) or one luma level with neutral chroma (NV12).
inline std::shared_ptr<platform::gpu::Texture2D> SolidFrame(platform::gpu::Device& dev, uint32_t w, uint32_t h,
                                                            platform::gpu::Format f, uint8_t level) {
  using namespace platform::gpu;
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = f;
  d.bindFlags = kBindShaderResource | kBindRenderTarget;
  std::shared_ptr<Texture2D> t;
  EXPECT_EQ(dev.CreateTexture2D(d, nullptr, 0, &t), platform::S_OK);
  MappedSubresource m = RawAccess(t.get());
  // NV12 is h rows of luma, then h / 2 rows of interleaved chroma at the same pitch. With a pitch
  // of 256 and h = 256, that is 65536 bytes of level, then 32768 bytes of 128.
  if (f == FORMAT_NV12) {
    std::memset(m.data, level, size_t{m.rowPitch} * h);
    std::memset(m.data + size_t{m.rowPitch} * h, 128, size_t{m.rowPitch} * h / 2);
  } else {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = m.data + size_t{y} * m.rowPitch + x * 4;
        p[0] = p[1] = p[2] = level;
        p[3] = 255;
      }
  }
  return t;
}

// What came out of a decoder.
struct Decoded {
  int count = 0;
  int width = 0;
  int height = 0;
  // key and centreLuma get one entry per picture, in the order the decoder gives them.
  std::vector<bool> key;
  std::vector<int> centreLuma;
};

// Decodes packets of codec (0 H.264, 1 H.265, 2 AV1) after the configuration bytes, handing each
// picture to onFrame.
template <class OnFrame>
void DecodeEach(int codec, const std::vector<std::vector<uint8_t>>& packets, const std::vector<uint8_t>& config,
                OnFrame&& onFrame) {
  // A codec other than 0 or 1 takes the AV1 branch, which asks for libdav1d by name.
  const AVCodec* dec = codec == 0   ? avcodec_find_decoder(AV_CODEC_ID_H264)
                       : codec == 1 ? avcodec_find_decoder(AV_CODEC_ID_HEVC)
                                    : avcodec_find_decoder_by_name("libdav1d");
  if (!dec) {
    ADD_FAILURE() << "no decoder for codec " << codec;
    return;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  if (!config.empty()) {
    // libavcodec wants extradata from its own allocator with zeroed padding behind it, set before
    // the open; avcodec_free_context releases it.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, config.data(), config.size());
    ctx->extradata_size = static_cast<int>(config.size());
  }
  EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    // A packet may yield no picture or several, so this reads until the decoder has none ready.
    // The frame is valid only while onFrame runs.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      onFrame(*frame);
      av_frame_unref(frame);
    }
  };
  for (const auto& p : packets) {
    av_new_packet(pkt, static_cast<int>(p.size()));
    std::memcpy(pkt->data, p.data(), p.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    drain();
  }
  // A null packet flushes the decoder, so pictures it still holds come out in the last drain.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

inline Decoded Decode(int codec, const std::vector<std::vector<uint8_t>>& packets, const std::vector<uint8_t>& config) {
  Decoded out;
  DecodeEach(codec, packets, config, [&](const AVFrame& frame) {
    ++out.count;
    out.width = frame.width;
    out.height = frame.height;
    out.key.push_back(frame.key_frame != 0);
    out.centreLuma.push_back(frame.data[0][(frame.height / 2) * frame.linesize[0] + frame.width / 2]);
  });
  return out;
}

}  // namespace encode_test
