/*
 * Paints one synthetic picture per call and runs it through libx264 or libx265, returning the
 * finished access units. The constructor sets up the codec, one frame and one packet, which each
 * Encode reuses. ctx_ is assigned only when every step has succeeded, so it alone tells whether
 * the encoder works; without it Encode returns nothing.
 */
#include "tests/emulator/media/camera/camera_encoder.h"

#include "tests/emulator/media/camera/counter_pattern.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace emu::media {

CameraEncoder::CameraEncoder(EncoderOptions options) : options_(std::move(options)) {
  const bool hevc = options_.codec == "h265";
  // 4:2:0 chroma planes have half the width and height, so both must be even.
  if (options_.width < 16 || options_.height < 16 || options_.width % 2 || options_.height % 2 || options_.fps < 1)
    return;
  const AVCodec* enc = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (!enc) return;
  AVCodecContext* ctx = avcodec_alloc_context3(enc);
  if (!ctx) return;
  ctx->width = options_.width;
  ctx->height = options_.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, options_.fps};
  ctx->framerate = {options_.fps, 1};
  // With 0 the interval is 2^30 frames, over a year at 30 fps, so in practice only forced key
  // frames follow the first.
  ctx->gop_size = options_.keyInterval > 0 ? options_.keyInterval : 1 << 30;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  // Bits per pixel and second in the range a phone's camera encoder uses, scaled by the quality.
  const double bpp = 0.08 * std::clamp(options_.qualityPct, 10, 200) / 100.0;
  // 1280 x 720 at 30 fps and 100 % gives 0.08 * 27648000 = 2211840 bits a second.
  ctx->bit_rate = static_cast<int64_t>(bpp * options_.width * options_.height * options_.fps);
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
  // No global header: the parameter sets travel in every key frame.
  if (hevc) av_opt_set(ctx->priv_data, "x265-params", "repeat-headers=1:open-gop=0:log-level=error", 0);
  if (avcodec_open2(ctx, enc, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return;
  }
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  // The frame and packet are members, so the destructor frees them even when construction stops
  // here.
  if (!frame_ || !packet_) {
    avcodec_free_context(&ctx);
    return;
  }
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = options_.width;
  frame_->height = options_.height;
  if (av_frame_get_buffer(frame_, 0) < 0) {
    avcodec_free_context(&ctx);
    return;
  }
  ctx_ = ctx;
}

CameraEncoder::~CameraEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

std::vector<EncodedUnit> CameraEncoder::Encode(uint32_t counter, bool forceKey) {
  std::vector<EncodedUnit> out;
  // The encoder may still hold a reference to the last picture's buffer; painting over it would
  // change that picture.
  if (!ctx_ || av_frame_make_writable(frame_) < 0) return out;
  const int w = options_.width, h = options_.height;
  if (options_.counterPattern) {
    PaintCounterLuma(frame_->data[0], frame_->linesize[0], w, h, counter);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < h / 2; ++y) std::memset(frame_->data[p] + static_cast<size_t>(y) * frame_->linesize[p], 128, w / 2);
  } else {
    // A diagonal gradient drifting one step a frame, in colour.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        frame_->data[0][static_cast<size_t>(y) * frame_->linesize[0] + x] =
            static_cast<uint8_t>(16 + (x + y + static_cast<int>(counter) * 4) % 220);
    // Chroma runs from 64 to just under 192, one plane left to right and the other top to bottom.
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        frame_->data[1][static_cast<size_t>(y) * frame_->linesize[1] + x] = static_cast<uint8_t>(64 + x * 128 / (w / 2));
        frame_->data[2][static_cast<size_t>(y) * frame_->linesize[2] + x] = static_cast<uint8_t>(64 + y * 128 / (h / 2));
      }
  }
  // Counts calls, not counter, so timestamps keep rising when a counter repeats or jumps back.
  frame_->pts = pts_++;
  frame_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(ctx_, frame_) < 0) return out;
  while (avcodec_receive_packet(ctx_, packet_) == 0) {
    // The packet is labelled with the counter just painted, which holds because B-frames and
    // lookahead are off and no picture is delayed.
    out.push_back({std::string(reinterpret_cast<const char*>(packet_->data), static_cast<size_t>(packet_->size)),
                   (packet_->flags & AV_PKT_FLAG_KEY) != 0, counter});
    av_packet_unref(packet_);
  }
  return out;
}

}  // namespace emu::media
