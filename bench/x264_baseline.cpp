// qel_x264_baseline: the memory baseline of a screen cast, the plain way. It paints the same
// 1920x1080 desktop frames as the stand-in compositor, converts each with libswscale and encodes
// it with libx264 through libavcodec at the settings the cast uses, then prints its resident
// memory: "rss_kb=N hwm_kb=N frames=N bytes=N".
//
//   qel_x264_baseline [seconds]   (default 10) of frames at 120 per second, encoded as fast as it can
//   qel_x264_baseline --still seconds fps [width height]   one desktop frame given again and again,
//       fps a second (default 1920x1080), and the CPU it took: "cpu_pct=P frames=N bytes=N"
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "platform/display/topology.h"

namespace {

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(key), nullptr, 10);
  }
  return -1;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const bool still = argc > 1 && std::strcmp(argv[1], "--still") == 0;
  if (still) {
    argv += 1;
    argc -= 1;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const double stillFps = still && argc > 2 ? std::atof(argv[2]) : 0;
  const int kW = still && argc > 4 ? std::atoi(argv[3]) & ~1 : 1920;
  const int kH = still && argc > 4 ? std::atoi(argv[4]) & ~1 : 1080;
  constexpr int kFps = 120, kKbps = 14929;
  if (kW < 16 || kH < 16 || (still && stillFps <= 0)) {
    std::fprintf(stderr, "usage: qel_x264_baseline [seconds] | --still seconds fps [width height]\n");
    return 2;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    std::fprintf(stderr, "no libx264\n");
    return 1;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = kW;
  ctx->height = kH;
  ctx->time_base = {1, kFps};
  ctx->framerate = {kFps, 1};
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  ctx->bit_rate = int64_t{kKbps} * 1000;
  ctx->rc_max_rate = ctx->bit_rate;
  ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate / kFps * 3);
  ctx->refs = 1;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "intra-refresh", "1", 0);
  av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
  av_opt_set(ctx->priv_data, "profile", "high", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    std::fprintf(stderr, "libx264 does not open\n");
    return 1;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = kW;
  frame->height = kH;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  platform::display::Display display;
  display.deviceName = "\\\\.\\DISPLAY1";
  display.mode = {static_cast<uint32_t>(kW), static_cast<uint32_t>(kH), 60};
  std::vector<uint8_t> bgra(static_cast<size_t>(kW) * static_cast<size_t>(kH) * 4);
  long frames = 0, bytes = 0;
  if (still) {
    // The desktop painted once; the same frame goes to the encoder at the cast's pace.
    platform::display::PaintDesktopFrame(display, 0, bgra.data(), kW * 4, kW, kH);
    const double cpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration<double>(1.0 / stillFps);
    for (int i = 0; i < static_cast<int>(seconds * stillFps); ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * i));
      const uint8_t* src[1] = {bgra.data()};
      const int srcStride[1] = {kW * 4};
      av_frame_make_writable(frame);
      sws_scale(sws, src, srcStride, 0, kH, frame->data, frame->linesize);
      frame->pts = i;
      if (avcodec_send_frame(ctx, frame) < 0) return 1;
      while (avcodec_receive_packet(ctx, packet) == 0) {
        ++frames;
        bytes += packet->size;
        av_packet_unref(packet);
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("cpu_pct=%.1f frames=%ld bytes=%ld\n", 100 * (CpuSeconds() - cpu0) / wall, frames, bytes);
    return frames > 0 ? 0 : 1;
  }
  for (int i = 0; i < seconds * kFps; ++i) {
    platform::display::PaintDesktopFrame(display, static_cast<uint64_t>(i), bgra.data(), kW * 4, kW, kH);
    const uint8_t* src[1] = {bgra.data()};
    const int srcStride[1] = {kW * 4};
    av_frame_make_writable(frame);
    sws_scale(sws, src, srcStride, 0, kH, frame->data, frame->linesize);
    frame->pts = i;
    if (avcodec_send_frame(ctx, frame) < 0) return 1;
    while (avcodec_receive_packet(ctx, packet) == 0) {
      ++frames;
      bytes += packet->size;
      av_packet_unref(packet);
    }
  }
  std::printf("rss_kb=%ld hwm_kb=%ld frames=%ld bytes=%ld\n", StatusKb("VmRSS:"), StatusKb("VmHWM:"), frames, bytes);
  sws_freeContext(sws);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return frames > 0 ? 0 : 1;
}
