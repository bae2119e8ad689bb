// One 1080p H.264 camera frame through the receiver: open the sealed frame, decode, scale to
// BGRA and draw the preview, against bare libsodium, libavcodec and libswscale doing the same
// opening, decoding and conversion. Figures per round of 30 frames; the check prints the
// median per frame of each side and the CPU.
#include "bench/bench_figures.h"
#include "bench/pair_runner.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "host/links/media/media_frame.h"
#include "host/media/camera/gpu/camera_gpu.h"
#include "host/media/camera/receiver/camera_decoder.h"
#include "host/media/camera/receiver/camera_payload.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 30;

// Takes the vector by value, so sorting leaves the caller's samples in the order they were taken.
// An even count gives the upper of the two middle values: 1, 2, 3, 4 yields 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Holds both sides of the comparison. setUp encodes and seals one clip, then project and baseline
// each replay the same sealed frames through decoders that live across rounds, adding to their own
// picture counts and frame times. check reads what both sides left behind, so it needs setUp and
// at least one round of each before it.
struct ReceiveBench {
  bool ready = false;
  std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x42);
  std::vector<std::vector<uint8_t>> sealed;
  std::unique_ptr<host::CameraGpu> cam;
  host::CameraDecoder decoder;
  std::vector<uint8_t> plain;
  int projectPictures = 0;
  // One entry per sealed frame, kept over all rounds, so the medians printed by check cover the
  // whole run.
  std::vector<double> projectFrameMs, baselineFrameMs;

  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> basePlain, baseBgra;
  int baselinePictures = 0;

  void setUp() {
    // Later calls return here, keeping the clip and the decoders. The flag is set before the work,
    // which is harmless because the failures tested below abort the program.
    if (ready) return;
    ready = true;
    av_log_set_level(AV_LOG_FATAL);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-camrecv-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("QEL_SYSTEM_ROOT", (std::filesystem::path(tmpl) / "root").c_str(), 1);
    if (sodium_init() < 0) std::abort();

    // A camera-like clip: moving gradients under blocks, one key frame at the start.
    const AVCodec* enc = avcodec_find_encoder_by_name("libx264");
    if (!enc) std::abort();
    AVCodecContext* e = avcodec_alloc_context3(enc);
    e->width = kWidth;
    e->height = kHeight;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    e->time_base = {1, 30};
    // The group is as long as the clip and scene cuts are off below, so only frame 0 is a key
    // frame. Replaying from it lets the long-lived decoders start each round without leftovers
    // from the last one.
    e->gop_size = kFrames;
    // Without B-frames the packets come out in display order, and no picture waits for a later
    // packet.
    e->max_b_frames = 0;
    e->bit_rate = 8'000'000;
    av_opt_set(e->priv_data, "preset", "veryfast", 0);
    av_opt_set(e->priv_data, "tune", "zerolatency", 0);
    // repeat-headers puts the parameter sets in the stream itself; the baseline decoder is opened
    // without extradata and learns them from there.
    av_opt_set(e->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
    if (avcodec_open2(e, enc, nullptr) < 0) std::abort();
    AVFrame* f = av_frame_alloc();
    f->format = e->pix_fmt;
    f->width = kWidth;
    f->height = kHeight;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    host::MediaFrameSealer sealer;
    // The 3 must match the opener's SetKey in project and the last byte of aad in baseline, or the
    // frames do not open.
    sealer.SetKey(key.data(), 3);
    auto drain = [&] {
      while (avcodec_receive_packet(e, p) == 0) {
        std::vector<uint8_t> out;
        sealer.Seal(p->data, uint64_t(p->size), out);
        sealed.push_back(std::move(out));
        av_packet_unref(p);
      }
    };
    for (int i = 0; i < kFrames; ++i) {
      // The encoder may still hold a reference to the previous picture's buffer; this gives f its
      // own copy in that case, so drawing does not alter a picture in use.
      av_frame_make_writable(f);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          // One hash per 16x16 block gives a flat offset of 0 to 95, and the gradient adds 0 to
          // 63, so luma stays within 16 to 174 and cannot wrap. The 4 * i term shifts the gradient
          // with each frame: the top left pixel is 16 in frame 0 and 20 in frame 1.
          const uint32_t h = uint32_t(x / 16) * 0x9E3779B1u ^ uint32_t(y / 16) * 0x85EBCA77u;
          f->data[0][y * f->linesize[0] + x] = uint8_t(16 + (h >> 13) % 96 + ((x + y + 4 * i) & 63));
        }
      for (int c = 1; c < 3; ++c)
        for (int y = 0; y < kHeight / 2; ++y)
          for (int x = 0; x < kWidth / 2; ++x) f->data[c][y * f->linesize[c] + x] = uint8_t(96 + ((x / 8 + y / 8 + i) & 63));
      f->pts = i;
      avcodec_send_frame(e, f);
      drain();
    }
    // A null frame starts the flush, so the drain after it collects whatever the encoder still
    // holds.
    avcodec_send_frame(e, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&e);
    if (sealed.size() != size_t(kFrames)) std::abort();

    cam = std::make_unique<host::CameraGpu>();
    if (!cam->Init()) std::abort();
    cam->SetVirtualCameraEnabled(false);
    if (!decoder.Open(false, true)) std::abort();

    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx = avcodec_alloc_context3(dec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    // Frame threading would hold pictures back for several packets, and their cost would land in
    // another frame's time.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, dec, nullptr) < 0) std::abort();
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    baseBgra.resize(size_t(kWidth) * kHeight * 4);
  }

  void project() {
    host::MediaFrameOpener opener;  // a fresh one: each round replays the same stream
    opener.SetKey(key.data(), 3);
    for (const auto& s : sealed) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!opener.Open(s.data(), s.size(), plain)) std::abort();
      // As the receiver hands pictures to the preview: scaled into its upload rows, then drawn.
      decoder.Decode(plain.data(), plain.size(), host::IsCameraKeyFrame(plain.data(), plain.size(), false),
                     host::CameraDecoder::PictureSink([&](int w, int h, const host::CameraDecoder::ScaleTo& scale) {
                       ++projectPictures;
                       if (!cam->UploadBgraRows(w, h, scale)) std::abort();
                       return true;
                     }));
      projectFrameMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }

  void baseline() {
    const uint8_t aad[5] = {'Q', 'E', 'L', '2', 3};
    for (const auto& s : sealed) {
      const auto t0 = std::chrono::steady_clock::now();
      // A sealed frame is a 24-byte nonce, n bytes of ciphertext and a 16-byte tag. With 40 bytes
      // of overhead, a 1040-byte frame has n = 1000 and its tag at offset 1024.
      const size_t n = s.size() - host::kMediaFrameOverhead;
      basePlain.resize(n);
      if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(basePlain.data(), nullptr, s.data() + 24, n,
                                                              s.data() + 24 + n, aad, sizeof(aad), s.data(),
                                                              key.data()) != 0)
        std::abort();
      // The packet only borrows basePlain. As it carries no buffer reference, libavcodec copies
      // the data on sending, and the next frame may overwrite the vector.
      packet->data = basePlain.data();
      packet->size = int(n);
      avcodec_send_packet(ctx, packet);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        // Made at the first picture, whose size and pixel format it takes, then reused in later
        // rounds. That one frame's time includes the set-up, which the median hides.
        if (!sws)
          sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width, frame->height,
                               AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        uint8_t* dst[4] = {baseBgra.data(), nullptr, nullptr, nullptr};
        const int stride[4] = {kWidth * 4, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        bench::keep(baseBgra.data());
        ++baselinePictures;
        av_frame_unref(frame);
      }
      baselineFrameMs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }

  bool check() {
    // The preview shows the last picture as libswscale gave it to the baseline.
    std::vector<uint8_t> front;
    int w = 0, h = 0, stride = 0;
    const bool shown = cam->ReadFront(&front, &w, &h, &stride) && w == kWidth && h == kHeight;
    // Byte equality also compares sizes, so front must be exactly 1920 * 1080 * 4 = 8294400 bytes.
    // It works because every round ends on the same last frame.
    const bool same = shown && front == baseBgra;
    std::fprintf(stderr,
                 "camera receive 1080p H.264 per frame: median %.2f ms (open+decode+scale+preview) vs %.2f ms "
                 "(libsodium+libavcodec+libswscale); CPU: %s, load average %s\n",
                 Median(projectFrameMs), Median(baselineFrameMs), bench::CpuModel().c_str(),
                 bench::LoadAverage().c_str());
    // The counts run over all rounds, so they match only if both sides ran equally often and
    // neither lost a picture. The last test rejects a run where both decoded nothing.
    return same && projectPictures == baselinePictures && projectPictures > 0;
  }
};

// Built on first use, so registering the pair at program start does not open a decoder or allocate
// the clip.
ReceiveBench& state() {
  static ReceiveBench s;
  return s;
}

bench::Register reg([] {
  bench::Pair p{"camera receive 1080p H.264 x30", 0, [] { state().project(); }, [] { state().baseline(); },
                [] { state().setUp(); }};
  p.check = [] { return state().check(); };
  bench::pairs().push_back(p);
});

}  // namespace
