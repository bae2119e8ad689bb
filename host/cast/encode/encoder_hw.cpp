/*
 * Turns GPU textures into encoded access units for one stream. Init picks a route once: the AMF
 * runtime directly, or an FFmpeg encoder fed from CPU-readable memory. EncodeFrame follows that
 * choice: the direct route converts to NV12 and calls AMF, while the others read the texture back,
 * let FillFrame copy or convert it into the shared frame_, and call Submit. Both ends meet in
 * EmitPacket, which hands the bytes to the writer and the callback. The members counter_ and
 * keyRequest_ tie the routes together: one numbers the pictures, the other holds a key frame
 * request until a frame takes it.
 */
#include "host/cast/encode/encoder_hw.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/cast/encode/amf/amf_direct_encoder.h"
#include "host/cast/encode/ffmpeg_encoders.h"
#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "host/cast/gpu/convert/nv12_rows.h"
#include "host/cast/gpu/filters/row_workers.h"
#include "host/process_log.h"
#include "platform/media/encoder_names.h"
#include "platform/media/qsv_session.h"
#include "platform/media/texture_pool.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace host {

namespace {

using platform::gpu::Format;
using platform::gpu::Texture2D;

std::atomic<int> gFfmpegLines{0};
std::once_flag gBridgeOnce;
// Set when a direct AMF encode fails while the GPU device is still alive. Nothing clears it, so
// encoders made later in this process go to FFmpeg.
std::atomic<bool> gAmfDirectDisabled{false};

std::string Dim(const platform::gpu::TextureDesc& d) {
  return std::to_string(d.width) + "x" + std::to_string(d.height);
}

// Every format other than NV12 and P010 is taken as BGRA; there is no error result.
AVPixelFormat AvFormatOf(Format f) {
  switch (f) {
    case platform::gpu::FORMAT_NV12: return AV_PIX_FMT_NV12;
    case platform::gpu::FORMAT_P010: return AV_PIX_FMT_P010LE;
    default: return AV_PIX_FMT_BGRA;
  }
}

// Drops the codec-configuration header in front of an AV1 sequence header.
std::vector<uint8_t> ConfigFrom(VideoCodec codec, const uint8_t* p, size_t n) {
  // The top bit of the first byte tells the two forms apart: it is the marker bit of the 4-byte
  // configuration header, while an AV1 unit header must have it clear. So 17 bytes starting with
  // 0x81 become 13, and data starting with 0x0A is kept whole.
  if (codec == kCodecAv1 && n > 4 && (p[0] & 0x80)) return {p + 4, p + n};
  return {p, p + n};
}

// The variable set to a value that begins with "1" (at most 7 characters read).
bool SysmemForced(const char* variable) {
  const char* env = std::getenv(variable);
  if (!env) return false;
  // Zero-filled and one byte longer than the copy, so the text stays terminated even when it is
  // cut.
  char value[8] = {};
  std::strncpy(value, env, sizeof value - 1);
  return value[0] == '1';
}

}  // namespace

bool AmfDirectDisabled() { return gAmfDirectDisabled.load(); }

void FfmpegLogBridge(void* avcl, int level, const char* fmt, va_list vl) {
  // FFmpeg's more severe levels have smaller numbers: errors and warnings pass, info and debug are
  // dropped.
  if (level > AV_LOG_WARNING) return;
  // A process-wide cap on log noise. The counter goes up only for a line that is written, so with
  // one thread logging, 301 lines get through. It is atomic because codec threads may log too.
  if (gFfmpegLines.load() > 300) return;
  char buf[600];
  int prefix = 1;
  av_log_format_line(avcl, level, fmt, vl, buf, sizeof buf, &prefix);
  size_t n = std::strlen(buf);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) --n;
  if (n == 0) return;
  ++gFfmpegLines;
  Log().Line("[ffmpeg] " + std::string(buf, n));
}

void InstallFfmpegLogBridge() {
  // The av_log callback is global to the process, so one installation serves every encoder.
  std::call_once(gBridgeOnce, [] { av_log_set_callback(&FfmpegLogBridge); });
}

EncoderHW::EncoderHW(EncoderBackend backend, VideoCodec codec) : backend_(backend), codec_(codec) {}

// Encoder, frames, pools and staging textures go before device_, on which the GPU objects were
// made. context_ is a borrowed pointer and is only forgotten here.
EncoderHW::~EncoderHW() {
  FlushEncoder(ctx_);
  avcodec_free_context(&ctx_);
  av_frame_free(&frame_);
  av_frame_free(&upload_);
  qsvPool_.reset();
  av_packet_free(&packet_);
  sws_freeContext(sws_);
  pool_.reset();
  config_.clear();
  nv12Staging_.reset();
  amf_.reset();
  if (nv12_) nv12_->Release();
  nv12_.reset();
  bgraStaging_.reset();
  context_ = nullptr;
  device_.reset();
}

// Translates a hardware encoder's option into its counterpart for the FFmpeg encoder actually
// opened, then sets it in that encoder's private data. Needs ctx_ and softwareName_, and must run
// before avcodec_open2, which reads the options. False means there is no counterpart or FFmpeg
// refused the value.
bool EncoderHW::SetOption(const char* option, const std::string& value, bool quiet) {
  const auto eq = platform::media::EquivalentOption(softwareName_, option, value);
  const bool ok = eq && av_opt_set(ctx_->priv_data, eq->first.c_str(), eq->second.c_str(), 0) >= 0;
  // x264 refreshes within one reference frame only (and warns at every start when asked for more).
  if (ok && eq->first == "intra-refresh") ctx_->refs = 1;
  // A software encoder standing in for an absent GPU has none of its options: nothing to say.
  if (!ok && !quiet && EncoderGpuPresent(backend_))
    Log().Line("[encoder] " + name_ + ": option '" + option + "' khong ho tro (bo qua)");
  return ok;
}

// A refused option never stops Init. The NVENC branch returns early because it picks its own
// profile; the profile lines at the end serve the other backends.
void EncoderHW::ApplyOptions(int width, int height, int fps) {
  if (backend_ == kBackendNvenc) {
    SetOption("preset", preset_);
    SetOption("tune", "ull");
    SetOption("zerolatency", "1");
    SetOption("delay", "0");
    SetOption("intra-refresh", "1");
    SetOption("forced-idr", "1");
    if (tenBit_ && codec_ == kCodecH265) SetOption("profile", "main10");
    return;
  }
  if (backend_ == kBackendAmf) {
    // The first try is quiet because a refusal still has a second choice; a message appears only
    // if that one is refused as well.
    if (!SetOption("usage", "ultralowlatency", true)) SetOption("usage", "lowlatency");
    SetOption("rc", "cbr");
    SetOption("quality", "speed");
    SetOption("async_depth", "1");
    SetOption("forced_idr", "1");
    // Macroblocks to refresh per frame so that the whole picture is renewed in about one second.
    // 1920x1080 rounds up to 120 x 68 = 8160 macroblocks, which at 60 fps gives 136 per frame.
    // Small pictures get at least 1.
    const int mbs = ((height + 15) / 16) * ((width + 15) / 16) / fps;
    SetOption("intra_refresh_mb", std::to_string(mbs < 1 ? 1 : mbs));
  } else {
    SetOption("preset", "veryfast");
    SetOption("async_depth", "1");
    SetOption("low_delay_brc", "1");
    SetOption("forced_idr", "1");
    SetOption("int_ref_type", "vertical");
    // The cycle is counted in frames, so a length of fps renews the picture about once a second.
    SetOption("int_ref_cycle_size", std::to_string(fps < 1 ? 60 : fps));
  }
  if (codec_ == kCodecH264) SetOption("profile", "high");
  if (codec_ == kCodecH265) SetOption("profile", "main");
}

// Prepares one route for the life of the object, direct AMF first and FFmpeg otherwise. False
// leaves whatever was already made in place for the destructor.
bool EncoderHW::Init(int width, int height, int fps, int kbps, std::shared_ptr<platform::gpu::Device> device,
                     platform::gpu::DeviceContext* context, bool tenBit, std::shared_ptr<Texture2D> p010) {
  InstallFfmpegLogBridge();
  device_ = std::move(device);
  context_ = context;
  tenBit_ = tenBit;
  const std::string codecName = VideoCodecName(codec_);
  // Ten-bit input works only with NVENC and a codec other than H.264. The caller's P010 texture is
  // required here because it becomes the input pool itself further down.
  if (tenBit_) {
    if (!p010) {
      Log().Line("[encoder] 10-bit can texture P010 dau vao (P010Converter)");
      return false;
    }
    if (backend_ != kBackendNvenc || codec_ == kCodecH264) {
      Log().Line(std::string("[encoder] 10-bit chua ho tro voi ") + EncoderBackendLongName(backend_) + " / " +
                 codecName);
      return false;
    }
  }
  if (backend_ == kBackendAmf || backend_ == kBackendQsv) {
    auto converter = std::make_unique<BgraToNv12>();
    // Failure here is not fatal: nv12_ stays null, which sends EncodeFrame down the BGRA staging
    // path and also rules out direct AMF and the QSV pool.
    if (converter->Init(device_, context_, width, height, 0, 0))
      nv12_ = std::move(converter);
    else
      Log().Line(std::string("[encoder] BgraToNv12 khong kha dung -> ") + EncoderBackendLongName(backend_) +
                 " dung sw-path BGRA");
  }
  name_ = EncoderNameFor(backend_, codec_);
  // The direct encoder takes NV12 textures, so it depends on the converter made above.
  if (backend_ == kBackendAmf && nv12_ && !tenBit_) {
    if (SysmemForced("QEL_AMF_SYSMEM")) {
      Log().Line("[encoder] QEL_AMF_SYSMEM=1 -> AMD ep duong FFmpeg sysmem (A/B)");
    } else if (gAmfDirectDisabled.load()) {
      Log().Line("[encoder] AMF truc tiep da tat trong phien nay (loi truoc do) -> FFmpeg sysmem");
    } else {
      auto direct = std::make_unique<AmfDirectEncoder>();
      std::string error;
      if (direct->Init(device_, context_, width, height, fps, kbps, codec_, &error)) {
        amf_ = std::move(direct);
        const std::vector<uint8_t>& cfg = amf_->ConfigBytes();
        config_ = ConfigFrom(codec_, cfg.data(), cfg.size());
        Log().Line("[encoder] AMF (AMD) / " + codecName + " initialized (AMF SDK truc tiep, runtime " +
                   amf_->RuntimeVersion() + ") " + std::to_string(width) + "x" + std::to_string(height) + " @ " +
                   std::to_string(fps) + " FPS, " + std::to_string(kbps) +
                   " kbps, input=NV12 (GPU convert) -> D3D11 ZERO-COPY, cfg " + std::to_string(config_.size()) +
                   " B.");
        // Returns before any FFmpeg object exists: with direct AMF, ctx_, frame_ and repeat_ stay
        // null, and later code has to test amf_ first.
        return true;
      }
      Log().Line("[encoder] AMF truc tiep khong dung duoc (" + error + ") -> lui ve FFmpeg " + name_ + " sysmem");
    }
  }
  const AVCodec* codec = FindEncoderByName(name_);
  if (!codec) {
    Log().Line("[encoder] Codec '" + name_ + "' khong co trong FFmpeg!");
    return false;
  }
  softwareName_ = codec->name;
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) return false;
  if (backend_ == kBackendNvenc) {
    char preset[8] = {};
    // The variable counts only with 1 to 7 characters, which fit the buffer with its terminator.
    // Otherwise up to 60 fps gets p4 and higher rates get p1, the fastest NVENC preset.
    if (const char* env = std::getenv("QEL_NVENC_PRESET"); env && *env && std::strlen(env) < sizeof preset)
      std::strcpy(preset, env);
    else
      std::strcpy(preset, fps <= 60 ? "p4" : "p1");
    preset_ = preset;
  }
  ctx_->width = width;
  ctx_->height = height;
  // One tick per frame, so Submit can use the plain frame number as the timestamp.
  ctx_->time_base = {1, fps};
  ctx_->framerate = {fps, 1};
  // Regular key frames are very rare, one in 9999 frames or about 167 seconds at 60 fps. In
  // between, intra refresh renews the picture and keyRequest_ brings a key frame on demand.
  ctx_->gop_size = 9999;
  // B-frames refer to later pictures, so the encoder would have to hold frames back.
  ctx_->max_b_frames = 0;
  // The input reaches the encoder as BGRA, NV12 or P010 and is converted to the
  // software encoder's layout (NV12 where it takes it), as the hardware encoders
  // would read it. A QSV video-memory pool, when made, holds NV12 surfaces.
  ctx_->pix_fmt = EncoderInputFormat(codec, tenBit_ ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12);
  // Widened before the multiplication so that it is done in 64 bits. Peak and average rate are
  // then set equal.
  ctx_->bit_rate = int64_t{kbps} * 1000;
  ctx_->rc_max_rate = ctx_->bit_rate;
  // Room for three average frames: 20000 kbps at 60 fps is 333333 bits a frame, so 999999 bits or
  // about 50 ms.
  ctx_->rc_buffer_size = static_cast<int>(ctx_->bit_rate / fps * 3);
  // Asks for the parameter sets in extradata, from which config_ is filled after the open and
  // which EmitPacket passes on to the writer.
  ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Every path converts with the NV12 pass's matrix; the stream says so, eight-bit included.
  ctx_->color_primaries = AVCOL_PRI_BT709;
  ctx_->color_trc = AVCOL_TRC_BT709;
  ctx_->colorspace = AVCOL_SPC_BT709;
  ctx_->color_range = AVCOL_RANGE_MPEG;
  if (backend_ == kBackendNvenc)
    ctx_->me_range = 32;
  else
    ctx_->refs = 1;
  ApplyOptions(width, height, fps);
  ApplySoftwareTuning(ctx_);
  if (ctx_->pix_fmt == AV_PIX_FMT_NONE) {
    Log().Line("[encoder] avcodec_open2 FAILED cho " + name_ + " (GPU/driver khong ho tro?)");
    return false;
  }
  if (backend_ == kBackendNvenc) {
    // In ten-bit mode the pool wraps the caller's texture, so EncodeFrame can recognise the same
    // pointer and skip the copy. Eight-bit input is copied into a BGRA pool made here.
    pool_ = tenBit_ ? platform::media::TexturePool::Wrap(p010)
                    : platform::media::TexturePool::Create(device_.get(), platform::gpu::FORMAT_B8G8R8A8_UNORM,
                                                           width, height, 16);
    if (!pool_) {
      Log().Line("[encoder] av_hwframe_ctx_init failed");
      return false;
    }
  }
  if (backend_ == kBackendQsv && nv12_) OpenQsvVideoMemory(width, height);
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    Log().Line("[encoder] avcodec_open2 FAILED cho " + name_ + " (GPU/driver khong ho tro?)");
    return false;
  }
  if (ctx_->extradata && ctx_->extradata_size >= 1) config_ = ConfigFrom(codec_, ctx_->extradata, ctx_->extradata_size);
  // Repeats exist only for eight-bit H.264 whose configuration can be parsed. Without repeat_,
  // CanRepeatLastPicture stays false and an unchanged picture has to be encoded in full.
  if (codec_ == kCodecH264 && !tenBit_) {
    std::string why;
    repeat_ = H264Repeat::FromConfig(config_.data(), config_.size(), &why);
    if (!repeat_) Log().Line("[encoder] khung lap ma hoa lai day du (" + why + ")");
  }
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!frame_ || !packet_) return false;
  // av_frame_get_buffer sizes the planes from these three fields, so they must be set first.
  frame_->format = ctx_->pix_fmt;
  frame_->width = width;
  frame_->height = height;
  if (av_frame_get_buffer(frame_, 0) < 0) return false;
  if (qsvPool_ && !(upload_ = av_frame_alloc())) return false;
  std::string input;
  if (backend_ == kBackendNvenc)
    input = tenBit_ ? ", input=P010 10-bit (BT.709)" : "";
  else if (qsvPool_)
    input = ", input=NV12 (GPU convert) -> upload QSV video-mem";
  else
    input = nv12_ ? ", input=NV12 (GPU convert, sysmem)" : ", input=BGRA (fallback)";
  const std::string preset = backend_ == kBackendNvenc ? ", preset " + preset_ : "";
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + " @ " + std::to_string(fps) +
                           " FPS, " + std::to_string(kbps) + " kbps";
  if (EncoderGpuPresent(backend_))
    Log().Line(std::string("[encoder] ") + EncoderBackendLongName(backend_) + " / " + codecName + " initialized (" +
               name_ + ") " + size + input + preset + ".");
  else
    Log().Line("[encoder] " + codecName + " initialized (ma hoa phan mem " + softwareName_ + ") " + size + ".");
  return true;
}

// Optional step: when it fails at any point qsvPool_ stays empty, Init goes on, and
// EncodeNv12SystemMemory feeds the encoder straight from the staging texture.
void EncoderHW::OpenQsvVideoMemory(int width, int height) {
  if (SysmemForced("QEL_QSV_SYSMEM")) {
    Log().Line("[encoder] QEL_QSV_SYSMEM=1 -> QSV ep session sysmem (A/B)");
    return;
  }
  int err = 0;
  std::shared_ptr<platform::media::QsvDevice> device = platform::media::QsvDevice::Create(&err);
  if (!device) {
    Log().Line("[encoder] QSV: av_hwdevice_ctx_create fail (" + AvErrorText(err) + ") -> fallback session sysmem");
    return;
  }
  struct PoolConfig {
    uint32_t initialSize, frameType;
    const char* label;
  };
  const PoolConfig configs[] = {{0, 0, "dynamic pool"},
                                {4, platform::media::kQsvMemTypeDecoderTarget, "pool=4 frame_type=DECODER_TARGET"}};
  // The first configuration that works wins. A failed attempt leaves qsvPool_ null, so nothing has
  // to be undone before the next one.
  for (const PoolConfig& c : configs) {
    qsvPool_ = platform::media::QsvFramePool::Create(device, static_cast<uint32_t>(width),
                                                     static_cast<uint32_t>(height), c.initialSize, c.frameType, &err);
    if (qsvPool_) {
      Log().Line(std::string("[encoder] QSV: frames pool OK (") + c.label + ")");
      return;
    }
    Log().Line(std::string("[encoder] QSV: av_hwframe_ctx_init fail (") + c.label + ")");
  }
  Log().Line("[encoder] QSV: het cau hinh pool -> fallback session sysmem");
}

// Brings one CPU-readable image into frame_ in the encoder's format and size. Unscaled BGRA with
// even sides goes through the row converter, matching input is copied plane by plane, and the rest
// goes to libswscale. The data is no longer needed once this returns, so callers may unmap it.
bool EncoderHW::FillFrame(int srcFormat, int width, int height, const uint8_t* data, uint32_t pitch) {
  // The encoder may still hold a reference to the previous picture's buffer; this gives frame_ a
  // buffer of its own before it is overwritten.
  if (av_frame_make_writable(frame_) < 0) return false;
  const bool sameSize = width == ctx_->width && height == ctx_->height;
  // One chroma sample covers 2x2 pixels, so the row converter gets even sizes only; an odd-sized
  // picture falls through to libswscale.
  if (srcFormat == AV_PIX_FMT_BGRA && sameSize && width % 2 == 0 && height % 2 == 0) {
    if (!workers_) workers_ = std::make_unique<RowWorkers>();
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    if (ctx_->pix_fmt == AV_PIX_FMT_NV12) {
      BgraToNv12Rows(data, pitch, frame_->data[0], static_cast<uint32_t>(frame_->linesize[0]), frame_->data[1],
                     static_cast<uint32_t>(frame_->linesize[1]), w, h, workers_.get());
      return true;
    }
    // Planar YUV: the same samples, chroma taken apart below.
    nv12Scratch_.resize(size_t{w} * h * 3 / 2);
    // The scratch picture is packed without padding, chroma right after luma. For 1920x1080 that
    // is 2073600 bytes of luma and 1036800 of chroma.
    BgraToNv12Rows(data, pitch, nv12Scratch_.data(), w, nv12Scratch_.data() + size_t{w} * h, w, w, h,
                   workers_.get());
    data = nv12Scratch_.data();
    pitch = w;
    // From here on the scratch picture counts as the input, and the code below treats it like any
    // other NV12 source.
    srcFormat = AV_PIX_FMT_NV12;
  }
  const uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
  int srcStride[4] = {static_cast<int>(pitch), 0, 0, 0};
  if (srcFormat == AV_PIX_FMT_NV12 || srcFormat == AV_PIX_FMT_P010LE) {
    // The interleaved chroma plane follows height rows of luma and has the same pitch, for P010 as
    // well as NV12.
    src[1] = data + size_t{pitch} * height;
    srcStride[1] = static_cast<int>(pitch);
  }
  if (srcFormat == ctx_->pix_fmt && sameSize) {
    av_image_copy(frame_->data, frame_->linesize, src, srcStride, ctx_->pix_fmt, width, height);
    return true;
  }
  // Returns the old context when nothing has changed, otherwise frees it and makes a new one, so
  // the result must replace sws_ each time.
  sws_ = sws_getCachedContext(sws_, width, height, static_cast<AVPixelFormat>(srcFormat), ctx_->width, ctx_->height,
                              ctx_->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  if (srcFormat == AV_PIX_FMT_BGRA) {
    // Scaled BGRA: libswscale with the same matrix.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in (1), limited-range YUV out (0), as color_range announces. Brightness 0 and
    // 1 << 16, which is 1.0 in fixed point, leave the picture unadjusted.
    sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  }
  // sws_scale returns the number of rows written; fewer than the full height counts as failure.
  return sws_scale(sws_, src, srcStride, 0, height, frame_->data, frame_->linesize) == ctx_->height;
}

bool EncoderHW::EncodeFrame(std::shared_ptr<Texture2D> texture, EncodedPacketCallback callback) {
  // Both are released before returning, on every path.
  std::shared_ptr<Texture2D> input = std::move(texture);
  EncodedPacketCallback cb = std::move(callback);
  // Must come before the ctx_ test, since ctx_ is null on the direct route.
  if (amf_ && input) return EncodeDirectAmf(input.get(), cb);
  if (!ctx_ || !input) return false;
  if (nv12_) return EncodeNv12SystemMemory(input.get(), cb);
  const platform::gpu::TextureDesc& in = input->Desc();
  if (pool_) {
    Texture2D* poolTex = pool_->Texture();
    const uint32_t slice = pool_->GetBuffer();
    const platform::gpu::TextureDesc& pd = poolTex->Desc();
    if (poolTex != input.get()) {
      // counter_ stays 0 until a frame reaches Submit, so a rejected first texture leaves the
      // check active for the next one.
      if (counter_ == 0 && (pd.format != in.format || pd.width != in.width || pd.height != in.height)) {
        // A mismatched first frame would encode whatever the pool holds.
        Log().Line("EncodeFrame: texture vao " + Dim(in) + " fmt " + std::to_string(in.format) +
                   " KHONG khop pool encoder " + Dim(pd) + " fmt " + std::to_string(pd.format));
        return false;
      }
      context_->CopySubresourceRegion(poolTex, slice, 0, 0, input.get(), 0, nullptr);
    }
    // A wrapped texture is read directly at index 0; otherwise the slice that was just filled is
    // read.
    const platform::gpu::MappedSubresource m = pool_->Read(poolTex == input.get() ? 0 : slice);
    const bool filled = FillFrame(AvFormatOf(pd.format), pd.width, pd.height, m.data, m.rowPitch);
    // The frame holds its own copy now: the slice is free for the next one.
    pool_->Release(slice);
    if (!filled) return false;
    return Submit(cb);
  }
  // The staging texture is kept between frames and remade when the input's size or format changes.
  // A new size is fine on this path because FillFrame scales to the encoder's size.
  if (!bgraStaging_ || bgraStaging_->Desc().width != in.width || bgraStaging_->Desc().height != in.height ||
      bgraStaging_->Desc().format != in.format) {
    bgraStaging_.reset();
    // Starts from the input's description so that size and format match for CopyResource, then
    // replaces the fields that would keep the CPU from reading it.
    platform::gpu::TextureDesc sd = in;
    sd.mipLevels = 1;
    sd.arraySize = 1;
    sd.usage = platform::gpu::Usage::Staging;
    sd.bindFlags = 0;
    sd.cpuAccessFlags = platform::gpu::kCpuAccessRead;
    sd.miscFlags = 0;
    if (device_->CreateTexture2D(sd, nullptr, 0, &bgraStaging_) != platform::S_OK || !bgraStaging_) {
      bgraStaging_.reset();
      Log().Line("EncodeFrame(AMF): CreateTexture2D staging failed");
      return false;
    }
  }
  context_->CopyResource(bgraStaging_.get(), input.get());
  platform::gpu::MappedSubresource m;
  if (context_->Map(bgraStaging_.get(), 0, &m) != platform::S_OK) {
    Log().Line("EncodeFrame(AMF): Map staging failed");
    return false;
  }
  const bool filled = FillFrame(AvFormatOf(in.format), in.width, in.height, m.data, m.rowPitch);
  // Runs whether or not FillFrame succeeded, so the texture is never left mapped for the next
  // frame.
  context_->Unmap(bgraStaging_.get(), 0);
  return filled && Submit(cb);
}

// Converts to NV12 on the GPU and lets AMF encode the result without a CPU copy. On failure it
// decides whether the GPU device or AMF is to blame, because only the latter turns the direct
// route off for later encoders.
bool EncoderHW::EncodeDirectAmf(Texture2D* input, const EncodedPacketCallback& cb) {
  if (!nv12_->Convert(input)) {
    Log().Line("EncodeFrame(AMF direct): Convert failed (" + Dim(input->Desc()) + ")");
    return false;
  }
  const int32_t index = counter_++;
  const bool force = keyRequest_;
  // Cleared before the encode so that a request made from inside the callback is not wiped; a
  // failure below puts the old request back.
  keyRequest_ = false;
  // Capturing cb by reference works because the sink is called only while Encode is running.
  const AmfPacketSink sink = [this, index, &cb](const uint8_t* p, size_t n, bool key) {
    EmitPacket(p, n, key, index, cb);
  };
  if (amf_->Encode(nv12_->Output(), force, index, sink)) return true;
  if (force) keyRequest_ = true;
  // A lost device makes everything on it fail and says nothing about AMF, so this leaves before
  // the process-wide switch is set.
  if (const platform::HResult reason = device_->GetDeviceRemovedReason(); reason != platform::S_OK) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<uint32_t>(reason));
    Log().Line(std::string("EncodeFrame(AMF direct): GPU device mat (reason 0x") + hex + ") o khung " +
               std::to_string(index) + " -> thoat phien, giu AMF truc tiep cho phien sau");
    return false;
  }
  // Init reads this flag, so the current encoder keeps amf_ and the change takes effect with the
  // next one.
  gAmfDirectDisabled.store(true);
  Log().Line("EncodeFrame(AMF direct): loi o khung " + std::to_string(index) +
             " -> TAT AMF truc tiep, phien sau dung FFmpeg sysmem");
  return false;
}

// Used whenever the converter exists but direct AMF does not. Unlike the BGRA path it cannot
// scale: the input must have exactly the encoder's size.
bool EncoderHW::EncodeNv12SystemMemory(Texture2D* input, const EncodedPacketCallback& cb) {
  const platform::gpu::TextureDesc& in = input->Desc();
  if (static_cast<int>(in.width) != ctx_->width || static_cast<int>(in.height) != ctx_->height) {
    Log().Line("EncodeFrame(AMF/NV12): texture " + Dim(in) + " lech size encoder " + std::to_string(ctx_->width) +
               "x" + std::to_string(ctx_->height));
    return false;
  }
  if (!nv12_->Convert(input)) {
    Log().Line("EncodeFrame(AMF/NV12): Convert failed");
    return false;
  }
  // Made once and kept, since its size and format depend only on the encoder.
  if (!nv12Staging_) {
    platform::gpu::TextureDesc sd;
    sd.width = static_cast<uint32_t>(ctx_->width);
    sd.height = static_cast<uint32_t>(ctx_->height);
    sd.mipLevels = 1;
    sd.arraySize = 1;
    sd.format = platform::gpu::FORMAT_NV12;
    sd.sampleCount = 1;
    sd.usage = platform::gpu::Usage::Staging;
    sd.bindFlags = 0;
    sd.cpuAccessFlags = platform::gpu::kCpuAccessRead;
    if (device_->CreateTexture2D(sd, nullptr, 0, &nv12Staging_) != platform::S_OK || !nv12Staging_) {
      nv12Staging_.reset();
      Log().Line("EncodeFrame(AMF/NV12): CreateTexture2D staging NV12 failed");
      return false;
    }
  }
  context_->CopyResource(nv12Staging_.get(), nv12_->Output());
  platform::gpu::MappedSubresource m;
  if (context_->Map(nv12Staging_.get(), 0, &m) != platform::S_OK) {
    Log().Line("EncodeFrame(AMF/NV12): Map staging failed");
    return false;
  }
  // Hands over the mapping as well: EncodeQsvVideoMemory unmaps the staging texture on each of its
  // paths.
  if (qsvPool_) return EncodeQsvVideoMemory(m.data, m.rowPitch, cb);
  const bool filled = FillFrame(AV_PIX_FMT_NV12, ctx_->width, ctx_->height, m.data, m.rowPitch);
  context_->Unmap(nv12Staging_.get(), 0);
  return filled && Submit(cb);
}

bool EncoderHW::EncodeQsvVideoMemory(const uint8_t* data, uint32_t pitch, const EncodedPacketCallback& cb) {
  // upload_ owns no pixels. It only describes the mapped staging memory, so its pointers are
  // cleared as soon as the mapping ends.
  upload_->format = AV_PIX_FMT_NV12;
  upload_->width = ctx_->width;
  upload_->height = ctx_->height;
  upload_->data[0] = const_cast<uint8_t*>(data);
  upload_->data[1] = const_cast<uint8_t*>(data) + size_t{pitch} * static_cast<uint32_t>(ctx_->height);
  upload_->linesize[0] = upload_->linesize[1] = static_cast<int>(pitch);
  const int surface = qsvPool_->GetBuffer();
  if (surface < 0) {
    context_->Unmap(nv12Staging_.get(), 0);
    upload_->data[0] = upload_->data[1] = nullptr;
    upload_->linesize[0] = upload_->linesize[1] = 0;
    Log().Line("EncodeFrame(QSV): av_hwframe_get_buffer failed with " + std::to_string(surface));
    return false;
  }
  const int err = qsvPool_->Upload(surface, upload_->data[0], upload_->data[1], pitch);
  // Placed before the error test so that a failed upload unmaps too.
  context_->Unmap(nv12Staging_.get(), 0);
  upload_->data[0] = upload_->data[1] = nullptr;
  upload_->linesize[0] = upload_->linesize[1] = 0;
  if (err < 0) {
    qsvPool_->Release(surface);
    Log().Line("EncodeFrame(QSV): av_hwframe_transfer_data failed with " + std::to_string(err));
    return false;
  }
  // The encoder reads the surface; it goes back to the pool once the frame is drained.
  const platform::gpu::MappedSubresource s = qsvPool_->Read(surface);
  const bool ok = FillFrame(AV_PIX_FMT_NV12, ctx_->width, ctx_->height, s.data, s.rowPitch) && Submit(cb);
  // Reached after a failed encode as well; otherwise each failure would cost the pool a surface.
  qsvPool_->Release(surface);
  return ok;
}

// Sends frame_ and then drains every packet that is ready. True means no error occurred, not that
// a packet came out.
bool EncoderHW::Submit(const EncodedPacketCallback& cb) {
  frame_->pts = counter_++;
  frame_->pict_type = keyRequest_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  keyRequest_ = false;
  int err = avcodec_send_frame(ctx_, frame_);
  if (err < 0) {
    Log().Line("EncodeFrame: avcodec_send_frame failed with " + std::to_string(err));
    return false;
  }
  for (;;) {
    err = avcodec_receive_packet(ctx_, packet_);
    // EAGAIN is the normal end of the loop: the encoder wants another frame before it gives more
    // output.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
    if (err < 0) {
      Log().Line("EncodeFrame: avcodec_receive_packet failed with " + std::to_string(err));
      return false;
    }
    EmitPacket(packet_->data, static_cast<uint64_t>(packet_->size), (packet_->flags & AV_PKT_FLAG_KEY) != 0,
               packet_->pts, cb);
    // The bytes belong to packet_, so the callback must use or copy them before it returns.
    av_packet_unref(packet_);
  }
}

// A pending key request rules out a repeat, because only a newly encoded frame can fulfil it.
bool EncoderHW::CanRepeatLastPicture() const { return repeat_ && !amf_ && !keyRequest_ && repeat_->HasPicture(); }

bool EncoderHW::RepeatLastPicture(const EncodedPacketCallback& callback) {
  if (!CanRepeatLastPicture()) return false;
  const std::vector<uint8_t>* unit = repeat_->Next();
  if (!unit) return false;
  // A repeat takes a frame number like an encoded picture, so the next timestamp continues after
  // it.
  const int32_t index = counter_++;
  // Goes straight to the callback: EmitPacket would run the unit through Follow as if the encoder
  // had produced it.
  if (callback) callback(unit->data(), unit->size(), index);
  return true;
}

// Every access unit leaves normalised, key frames with the configuration in front.
void EncoderHW::EmitPacket(const uint8_t* bytes, uint64_t length, bool key, int64_t pts,
                           const EncodedPacketCallback& cb) {
  if (repeat_ && !amf_) {
    // Frames after repeats take the frame numbers that follow them.
    const std::vector<uint8_t>& moved = repeat_->Follow(bytes, static_cast<size_t>(length));
    bytes = moved.data();
    length = moved.size();
  }
  // Tested after Follow, so repeat_ has seen the picture even when nobody takes the bytes.
  if (!cb) return;
  AccessUnitWriter::Encoder enc;
  enc.codec = codec_;
  enc.config = &config_;
  // counter_ has already moved on: for the first frame, pts is 0 and this is 1.
  enc.frameCounter = static_cast<uint64_t>(counter_);
  enc.directAmf = amf_ != nullptr;
  AccessUnitWriter::Packet pkt{bytes, static_cast<size_t>(length), key, pts};
  const AccessUnitCallback out = [&cb](const uint8_t* p, size_t n, int64_t index) { cb(p, n, index); };
  writer_.EmitPacket(enc, pkt, out);
}

}  // namespace host
