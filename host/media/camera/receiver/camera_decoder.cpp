/*
 * Turns compressed camera payloads into BGRA pictures with FFmpeg. Open picks the codec, trying
 * CUVID when an NVIDIA adapter is listed and falling back to the software decoder. Decode feeds in
 * one payload and drains each finished frame through OnFrame, which hands the sink a scaling
 * callback rather than pixels. Decode does nothing until Open has succeeded, and after each
 * opening it drops payloads until one is flagged as a key frame. The flags at the top are shared
 * by every decoder in the process.
 */
#include "host/media/camera/receiver/camera_decoder.h"

#include <atomic>
#include <mutex>

#include "host/process_log.h"
#include "platform/gpu/device.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace host {

namespace {

// Counts frames across all decoder instances, so only the first three of the run are logged.
std::atomic<int> g_framesLogged{0};
// What this system lacks is said once for the run, and not tried again: D3D11VA, and CUVID per
// codec (H.264, H.265).
std::once_flag g_noD3d11va;
std::atomic<bool> g_noCuvid[2];

constexpr uint32_t kNvidiaVendorId = 0x10DE;

bool NvidiaGpuListed() {
  platform::gpu::AdapterDesc1 d;
  for (uint32_t i = 0; platform::gpu::EnumAdapters1(i, &d) == platform::S_OK; ++i)
    if (!(d.flags & platform::gpu::kAdapterDescFlagSoftware) && d.vendorId == kNvidiaVendorId) return true;
  return false;
}

AVCodecContext* NewContext(const AVCodec* codec) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  // One thread, because FFmpeg's frame threading holds pictures back and would add delay.
  ctx->thread_count = 1;
  return ctx;
}

}  // namespace

CameraDecoder::~CameraDecoder() { Close(); }

// Can run repeatedly, since each pointer is null after its release. sws_freeContext takes its
// pointer by value, so sws_ is cleared by hand; the av free calls null theirs.
void CameraDecoder::Close() {
  if (sws_) sws_freeContext(sws_);
  sws_ = nullptr;
  bgra_.clear();
  bgra_.shrink_to_fit();
  if (frame_) av_frame_free(&frame_);
  if (packet_) av_packet_free(&packet_);
  if (ctx_) avcodec_free_context(&ctx_);
  width_ = height_ = 0;
  format_ = -1;
}

bool CameraDecoder::Open(bool h265, bool hardwareDevice) {
  Close();
  h265_ = h265;
  const AVCodec* codec = avcodec_find_decoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) return false;
  const AVCodec* used = codec;
  const std::string software = h265 ? "h265" : "h264";
  // The device is created only to log whether D3D11VA works. It is released at once, and the codec
  // choice below does not depend on it.
  if (hardwareDevice) {
    AVBufferRef* hw = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
    if (!hw) {
      std::call_once(g_noD3d11va, [] {
        Log().Line("[CameraReceiver] FFmpeg nay khong co D3D11VA -> giai ma qua bo nho he thong (cuvid hoac software)");
      });
    } else {
      const int rc = av_hwdevice_ctx_init(hw);
      av_buffer_unref(&hw);
      if (rc < 0)
        Log().Line("[CameraReceiver] hwdevice_ctx_init loi=" + std::to_string(rc));
      else
        Log().Line("[CameraReceiver] hwdevice D3D11VA OK nhung chua co duong zero-copy -> cuvid hoac software");
    }
  }
  std::atomic<bool>& noCuvid = g_noCuvid[h265 ? 1 : 0];
  const AVCodec* cuvid = avcodec_find_decoder_by_name(h265 ? "hevc_cuvid" : "h264_cuvid");
  if (cuvid && !noCuvid && !NvidiaGpuListed()) {
    // Without the GPU the attempt only fails, and FFmpeg says so in its own words.
    if (!noCuvid.exchange(true))
      Log().Line("[CameraReceiver] may nay khong co GPU NVIDIA -> khong dung cuvid, giai ma software " + software);
  }
  if (cuvid && !noCuvid) {
    if (AVCodecContext* c = NewContext(cuvid)) {
      if (avcodec_open2(c, cuvid, nullptr) == 0) {
        ctx_ = c;
        used = cuvid;
      } else {
        if (!noCuvid.exchange(true))
          Log().Line("[CameraReceiver] cuvid mo that bai (khong phai NVIDIA?) -> software " + software);
        // ctx_ is still null here, so the software branch below takes over.
        avcodec_free_context(&c);
      }
    }
  }
  if (!ctx_) {
    ctx_ = NewContext(codec);
    if (!ctx_) return false;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
      return false;
    }
  }
  name_ = used->name;
  Log().Line("[CameraReceiver] decoder=" + name_ + " d3d11va=no(fallback)");
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!frame_ || !packet_) {
    Close();
    return false;
  }
  waitingForKey_ = true;
  return true;
}

void CameraDecoder::Decode(const uint8_t* data, size_t length, bool key, const BgraSink& sink) {
  Decode(data, length, key, [&](int w, int h, const ScaleTo& scale) {
    const uint32_t pitch = uint32_t(w) * 4;
    // The buffer is kept between pictures and refilled only when the byte count changes; 1280x720
    // needs 5120 * 720 = 3686400 bytes.
    if (bgra_.size() != size_t(pitch) * size_t(h)) bgra_.assign(size_t(pitch) * size_t(h), 0);
    if (!scale(bgra_.data(), pitch)) return false;
    return sink ? sink(bgra_.data(), w, h) : false;
  });
}

void CameraDecoder::Decode(const uint8_t* data, size_t length, bool key, const PictureSink& sink) {
  if (!IsOpen() || !data || length == 0 || length > size_t(INT32_MAX)) return;
  if (waitingForKey_) {
    if (!key) return;
    waitingForKey_ = false;
  }
  // The packet borrows the caller's bytes for the send only. Pointer and size are cleared right
  // after, so packet_ keeps no reference to them.
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = int(length);
  const int sent = avcodec_send_packet(ctx_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  // EAGAIN means the decoder wants its output read first, so the drain loop still runs; other
  // errors end here.
  if (sent < 0 && sent != AVERROR(EAGAIN)) return;
  for (;;) {
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc < 0) break;
    OnFrame(sink);
    av_frame_unref(frame_);
  }
}

void CameraDecoder::OnFrame(const PictureSink& sink) {
  const int w = frame_->width, h = frame_->height;
  const auto format = AVPixelFormat(frame_->format);
  const int seen = g_framesLogged.fetch_add(1);
  if (seen < 3) {
    const char* formatName = av_get_pix_fmt_name(format);
    Log().Line(std::string("[CamPath] frame fmt=") + (formatName ? formatName : std::to_string(int(format))) +
               " D3D11=" + (format == AV_PIX_FMT_D3D11 ? "1 " : "0 ") + std::to_string(w) + "x" + std::to_string(h));
  }
  if (w <= 0 || h <= 0 || format == AV_PIX_FMT_NONE) return;
  // The scaler is tied to one size and format. ForgetSize zeroes the stored size, which forces a
  // rebuild at the next picture, and a failed creation is retried because sws_ stays null.
  if (w != width_ || h != height_ || format != format_ || !sws_) {
    if (sws_) sws_freeContext(sws_);
    sws_ = sws_getContext(w, h, format, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    width_ = w;
    height_ = h;
    format_ = format;
  }
  if (!sws_ || !sink) return;
  // The callback captures locals by reference and reads frame_, which Decode unreferences
  // afterwards, so the sink may call it only before returning.
  sink(w, h, [&](uint8_t* rows, uint32_t pitch) {
    if (!rows || pitch < uint32_t(w) * 4 || pitch > uint32_t(INT32_MAX)) return false;
    uint8_t* dst[4] = {rows, nullptr, nullptr, nullptr};
    const int dstStride[4] = {int(pitch), 0, 0, 0};
    return sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dstStride) == h;
  });
}

}  // namespace host
