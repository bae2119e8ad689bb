/*
 * Helpers around an FFmpeg encoder context that the caller owns: lookup and input format before it
 * is created, tuning before it is opened, draining before it is freed.
 */
#include "host/cast/encode/ffmpeg_encoders.h"

#include <thread>

#include "platform/media/encoder_names.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace host {

namespace {
bool Takes(const AVCodec* codec, AVPixelFormat f) {
  // A null list means the codec declares no formats, so any format passes here.
  if (!codec->pix_fmts) return true;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == f) return true;
  return false;
}
}  // namespace

const AVCodec* FindEncoderByName(const std::string& name) {
  for (const std::string& candidate : platform::media::EncoderCandidates(name))
    if (const AVCodec* c = avcodec_find_encoder_by_name(candidate.c_str())) return c;
  return nullptr;
}

AVPixelFormat EncoderInputFormat(const AVCodec* codec, AVPixelFormat wanted) {
  if (Takes(codec, wanted)) return wanted;
  const AVPixelFormat planar = wanted == AV_PIX_FMT_P010LE ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
  return Takes(codec, planar) ? planar : AV_PIX_FMT_NONE;
}

std::string AvErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

void ApplySoftwareTuning(AVCodecContext* ctx) {
  if (!ctx || !ctx->codec) return;
  // hardware_concurrency may return 0 when the count is unknown.
  const auto cpus = static_cast<int>(std::thread::hardware_concurrency());
  const platform::media::SoftwareEncoderTuning t = platform::media::TuningFor(ctx->codec->name, cpus);
  if (t.threads > 0) ctx->thread_count = t.threads;
  if (t.sliceThreads) ctx->thread_type = FF_THREAD_SLICE;
  // Results are ignored, so an option the encoder refuses does not stop the others.
  for (const auto& [name, value] : t.options) av_opt_set(ctx->priv_data, name.c_str(), value.c_str(), 0);
}

void FlushEncoder(AVCodecContext* ctx) {
  // The null frame starts draining, after which the encoder takes no more input. The loop below
  // then discards packets until receiving fails.
  if (!ctx || !avcodec_is_open(ctx) || avcodec_send_frame(ctx, nullptr) < 0) return;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return;
  while (avcodec_receive_packet(ctx, pkt) >= 0) av_packet_unref(pkt);
  av_packet_free(&pkt);
}

}  // namespace host
