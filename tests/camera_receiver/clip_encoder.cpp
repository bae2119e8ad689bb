/*
 * Makes numbered test pictures, encodes them with x264 or x265 through libavcodec, and reads the
 * number back from a decoded picture. The encoding and reading sides share one layout, eight
 * blocks in the top left corner holding one bit each, so a change to the block size or the
 * brightness levels must suit both. A separate helper runs ffprobe so that tests can inspect
 * finished files.
 */
#include "tests/camera_receiver/clip_encoder.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace camera_test {

namespace {

constexpr int kBits = 8;      // frame number bits, one 8-pixel block each
constexpr int kBlock = 8;

// Bit 0 is the leftmost block: frame 5 (binary 101) lights blocks 0 and 2. Numbers repeat after
// 256 frames. The moving gradient elsewhere stays within 64 to 127.
uint8_t LumaFor(int frame, int x, int y) {
  if (y < kBlock && x < kBits * kBlock) return ((frame >> (x / kBlock)) & 1) ? 235 : 16;
  return uint8_t(64 + ((x + y + frame * 3) & 63));
}

}  // namespace

std::vector<AccessUnit> EncodeClip(bool h265, int width, int height, int frames, int gop) {
  const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
  if (!codec) throw std::runtime_error("no encoder");
  av_log_set_level(AV_LOG_ERROR);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};
  ctx->framerate = {30, 1};
  ctx->gop_size = gop;
  // Without B-frames packets come out in picture order, so entry i of the result is frame i.
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (h265) {
    const std::string params = "repeat-headers=1:log-level=error:open-gop=0:scenecut=0:keyint=" + std::to_string(gop) +
                               ":min-keyint=" + std::to_string(gop);
    av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
  } else {
    av_opt_set(ctx->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("encoder open");
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<AccessUnit> out;
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame
    // its own copy before drawing over it.
    av_frame_make_writable(frame);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = LumaFor(i, x, y);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < (height + 1) / 2; ++y)
        for (int x = 0; x < (width + 1) / 2; ++x) frame->data[p][y * frame->linesize[p] + x] = 128;
    frame->pts = i;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  // A null frame starts the flush, and the drain after it collects what the encoder still held.
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

int FrameNumberOf(const uint8_t* bgra, int width, int height) {
  if (width < kBits * kBlock || height < kBlock) return -1;
  int n = 0;
  for (int b = 0; b < kBits; ++b) {
    // Samples the block's centre, away from edges blurred by compression. Rows are taken as
    // tightly packed: at width 128, bit 2 is read at (4 * 128 + 20) * 4 = byte 2128.
    const uint8_t* px = bgra + (size_t(kBlock / 2) * width + size_t(b * kBlock + kBlock / 2)) * 4;
    const int luma = (px[0] + px[1] + px[2]) / 3;
    if (luma > 128) n |= 1 << b;
  }
  return n;
}

std::string Probe(const std::string& args, const std::string& path) {
  const std::string command = "ffprobe -v error " + args + " '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe.get())) > 0) out.append(buf, n);
  return out;
}

}  // namespace camera_test
