/*
 * Turns coded access units into packed RGB pictures with libavcodec and swscale, and reads facts
 * back from units and pictures. Decode copies a unit into a packet, sends it, then drains the
 * finished frames, converting each through UseStreamColour and ToRgb. ReadPng shares those two
 * steps, so both sources give the same row layout. The decoder reuses one frame, one packet and
 * one scaling context between calls, so calls on the same decoder must not overlap.
 */
#include "tests/emulator/media/video_decoder.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace emu::media {
namespace {

// Any name other than the two tested here selects H.264.
AVCodecID CodecId(const std::string& codec) {
  if (codec == "h265") return AV_CODEC_ID_HEVC;
  if (codec == "av1") return AV_CODEC_ID_AV1;
  return AV_CODEC_ID_H264;
}

// NAL unit types of an Annex B byte stream.
std::vector<int> NalTypes(const std::string& unit, bool hevc) {
  std::vector<int> types;
  const auto* p = reinterpret_cast<const uint8_t*>(unit.data());
  const size_t n = unit.size();
  // The bound leaves room for the header byte after a start code, so a start code at the very end
  // is ignored.
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      const uint8_t h = p[i + 3];
      // A four-byte start code matches from its second zero: 00 00 00 01 67 gives 0x67 & 0x1F = 7.
      // For H.265 the type sits one bit higher: 0x40 gives 32.
      types.push_back(hevc ? (h >> 1) & 0x3F : h & 0x1F);
      i += 2;
    }
  }
  return types;
}

// The conversion to RGB with the matrix and range the stream signals (BT.601, limited range
// when it signals none), as a device's player does.
void UseStreamColour(SwsContext* sws, const AVFrame* f) {
  int* inverse = nullptr;
  int* table = nullptr;
  int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
  // Fetches the current settings so that the call at the end changes only the source matrix and
  // range and hands the rest back as it was.
  if (sws_getColorspaceDetails(sws, &inverse, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) < 0)
    return;
  int space = SWS_CS_DEFAULT;
  switch (f->colorspace) {
    case AVCOL_SPC_BT709: space = SWS_CS_ITU709; break;
    case AVCOL_SPC_FCC: space = SWS_CS_FCC; break;
    case AVCOL_SPC_BT470BG: space = SWS_CS_ITU601; break;
    case AVCOL_SPC_SMPTE170M: space = SWS_CS_SMPTE170M; break;
    case AVCOL_SPC_SMPTE240M: space = SWS_CS_SMPTE240M; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: space = SWS_CS_BT2020; break;
    default: break;
  }
  if (f->color_range == AVCOL_RANGE_JPEG) srcRange = 1;
  sws_setColorspaceDetails(sws, sws_getCoefficients(space), srcRange, table, dstRange, brightness, contrast, saturation);
}

// The frame as packed RGB into the picture (its size set). swscale's vector code writes a little
// past the end of a row whose width is not a multiple of its step, so the buffer has one row
// more while it converts.
void ToRgb(SwsContext* sws, const AVFrame* f, Picture* pic) {
  const size_t row = static_cast<size_t>(pic->width) * 3;
  // For 100x50 that is 300 * 51 = 15300 bytes while converting, cut back to 15000 below.
  pic->rgb.resize(row * (static_cast<size_t>(pic->height) + 1));
  uint8_t* dst[4] = {pic->rgb.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {pic->width * 3, 0, 0, 0};
  sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
  pic->rgb.resize(row * static_cast<size_t>(pic->height));
}

}  // namespace

// A failure on the way to an open codec leaves ctx_ null, which makes ok() false and Decode return
// nothing.
VideoDecoder::VideoDecoder(const std::string& codec) {
  const AVCodec* dec = avcodec_find_decoder(CodecId(codec));
  if (!dec) return;
  ctx_ = avcodec_alloc_context3(dec);
  if (!ctx_) return;
  // Low delay and a single thread keep the decoder from holding pictures back for frame threading,
  // so a picture comes out with its own unit where the stream allows it.
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx_->thread_count = 1;
  if (avcodec_open2(ctx_, dec, nullptr) < 0) {
    avcodec_free_context(&ctx_);
    return;
  }
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

// These calls all accept null, so a decoder that never opened is torn down the same way.
VideoDecoder::~VideoDecoder() {
  sws_freeContext(sws_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

std::vector<Picture> VideoDecoder::Decode(const std::string& unit) {
  std::vector<Picture> out;
  // Neither case counts as an error; errors_ rises for a refused unit or a failed conversion
  // context.
  if (!ctx_ || unit.empty()) return out;
  // Allocates the zeroed padding after the data that libavcodec requires, as its readers may run
  // past the end; the unit's own buffer does not promise it.
  if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) return out;
  std::copy(unit.begin(), unit.end(), packet_->data);
  const int sent = avcodec_send_packet(ctx_, packet_);
  // The decoder holds its own reference to what it accepted, so the packet can be released on both
  // outcomes and used again.
  av_packet_unref(packet_);
  if (sent < 0) {
    ++errors_;
    return out;
  }
  // A unit may complete no picture or several. Draining them all leaves the decoder ready to
  // accept the next packet.
  while (avcodec_receive_frame(ctx_, frame_) == 0) {
    Picture pic;
    pic.width = frame_->width;
    pic.height = frame_->height;
    pic.key = frame_->key_frame != 0;
    pic.sourceFormat = frame_->format;
    // Returns the same context while size and format stay the same; otherwise it frees the old one
    // and makes another, so the result must replace sws_.
    sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                                frame_->width, frame_->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr,
                                nullptr);
    if (sws_) {
      UseStreamColour(sws_, frame_);
      ToRgb(sws_, frame_, &pic);
      out.push_back(std::move(pic));
    } else {
      ++errors_;
    }
    av_frame_unref(frame_);
  }
  return out;
}

std::optional<uint64_t> ReadPaintedCounter(const Picture& p) {
  constexpr int kBits = 64, kRows = 8;
  if (p.width < kBits || p.height < kRows) return std::nullopt;
  const auto luma = [&](int x, int y) {
    const uint8_t* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
    // The weights add up to 8, so white stays 255 and black 0.
    return (px[0] * 2 + px[1] * 5 + px[2]) / 8;
  };
  uint64_t frame = 0;
  for (int x = 0; x < kBits; ++x) {
    int top = 0, bottom = 0;
    // Sums rows 1 and 2, then 5 and 6. Rows 0, 3, 4 and 7 are left out because lossy coding blurs
    // the edges, and the halving below relies on exactly two rows each.
    for (int y = 1; y < kRows / 2 - 1; ++y) top += luma(x, y);
    for (int y = kRows / 2 + 1; y < kRows - 1; ++y) bottom += luma(x, y);
    top /= 2;
    bottom /= 2;
    // Column x holds bit x, lowest on the left. Top 200 over bottom 40 sets the bit and the
    // reverse clears it; 120 over 100 is too close, and one such column rejects the whole number.
    if (top - bottom > 64)
      frame |= uint64_t{1} << x;
    else if (bottom - top <= 64)
      return std::nullopt;
  }
  return frame;
}

bool WritePng(const Picture& p, const std::string& path) {
  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!enc || p.width <= 0 || p.height <= 0) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(enc);
  if (!ctx) return false;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctxGuard(ctx, [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  ctx->width = p.width;
  ctx->height = p.height;
  ctx->pix_fmt = AV_PIX_FMT_RGB24;
  ctx->time_base = {1, 1};
  if (avcodec_open2(ctx, enc, nullptr) < 0) return false;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // Both guards exist before the null check, so if one allocation fails the other is still freed.
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frameGuard(frame, [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pktGuard(pkt, [](AVPacket* k) { av_packet_free(&k); });
  if (!frame || !pkt) return false;
  frame->width = p.width;
  frame->height = p.height;
  frame->format = AV_PIX_FMT_RGB24;
  // Points the frame at the picture's own pixels without copying; alignment 1 matches rows of
  // exactly width * 3 bytes.
  if (av_image_fill_arrays(frame->data, frame->linesize, p.rgb.data(), AV_PIX_FMT_RGB24, p.width, p.height, 1) < 0)
    return false;
  // The null frame marks the end of input, so the encoder gives out whatever it still holds.
  if (avcodec_send_frame(ctx, frame) < 0 || avcodec_send_frame(ctx, nullptr) < 0) return false;
  if (avcodec_receive_packet(ctx, pkt) < 0) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f) == static_cast<size_t>(pkt->size);
  // fclose comes first so that the file is closed even after a short write, and a failed final
  // flush also yields false.
  return std::fclose(f) == 0 && ok;
}

std::optional<Picture> ReadPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (!dec) return std::nullopt;
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctxGuard(ctx, [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  if (!ctx || avcodec_open2(ctx, dec, nullptr) < 0) return std::nullopt;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pktGuard(pkt, [](AVPacket* k) { av_packet_free(&k); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frameGuard(frame, [](AVFrame* f) { av_frame_free(&f); });
  if (!pkt || !frame || av_new_packet(pkt, static_cast<int>(bytes.size())) < 0) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), pkt->data);
  if (avcodec_send_packet(ctx, pkt) < 0 || avcodec_receive_frame(ctx, frame) < 0) return std::nullopt;
  SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return std::nullopt;
  UseStreamColour(sws, frame);
  // Only the size and pixels are filled in; key and sourceFormat keep their defaults.
  Picture pic;
  pic.width = frame->width;
  pic.height = frame->height;
  ToRgb(sws, frame, &pic);
  sws_freeContext(sws);
  return pic;
}

// Only presence counts, not order or number: H.264 types 7, 8, 5 pass, while 7, 8, 1 fail for want
// of an IDR slice. For H.265 any type from 16 to 23 serves as the key slice.
bool HasParameterSetsAndKeyFrame(const std::string& unit, const std::string& codec) {
  const bool hevc = codec == "h265";
  const std::vector<int> types = NalTypes(unit, hevc);
  const std::set<int> seen(types.begin(), types.end());
  if (hevc) {
    bool irap = false;
    for (int t : seen) irap = irap || (t >= 16 && t <= 23);
    return seen.count(32) && seen.count(33) && seen.count(34) && irap;
  }
  return seen.count(7) && seen.count(8) && seen.count(5);
}

}  // namespace emu::media
