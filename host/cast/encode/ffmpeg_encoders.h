#pragma once
// FFmpeg encoder lookup through the platform's encoder-name map, and the pixel
// format a found encoder is fed in place of the one asked for.
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace host {

// The first encoder the name maps to that this FFmpeg build has; null when none.
const AVCodec* FindEncoderByName(const std::string& name);
// wanted when the encoder takes it; else the planar layout of the same samples
// (NV12 and BGRA -> YUV420P, P010 -> YUV420P10LE); AV_PIX_FMT_NONE when neither.
AVPixelFormat EncoderInputFormat(const AVCodec* codec, AVPixelFormat wanted);
std::string AvErrorText(int err);
// Sets the platform's tuning of the context's software encoder (its threads, its own console
// logging), before the context is opened.
void ApplySoftwareTuning(AVCodecContext* ctx);
// Ends the stream of an opened encoder and drops what it still holds; some
// encoders (SVT-AV1) do not shut down without it.
void FlushEncoder(AVCodecContext* ctx);

}  // namespace host
