/*
 * Ties FFmpeg's ordinary function names to five shared libraries that are opened while the program
 * runs. Each accessor holds one LazyLibrary for the whole process, under a file name built from
 * the major version in the headers compiled here. The entries after the namespace give each
 * function its accessor, return type, parameters and the arguments to pass on, so an entry must
 * name the library that exports the function and keep the arguments in parameter order. LoadAll
 * opens the five ahead of use and stops at the first failure, while AnyInProcess asks about them
 * without calling Load.
 */
#include "host/media/ffmpeg/ffmpeg_libs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version_major.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavformat/version_major.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/version.h>
#include <libswresample/swresample.h>
#include <libswresample/version_major.h>
#include <libswscale/swscale.h>
#include <libswscale/version_major.h>
}

namespace host::ffmpeg {

// Builds the file name under which FFmpeg installs a library on Linux. #lib quotes the bare word,
// AV_STRINGIFY expands the version macro before quoting it, and the adjacent literals join at
// compile time: avutil with a major of 60 would give "libavutil.so.60". A plain # on the major
// would quote the macro's name instead of its number.
#define QEL_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)

// The object is a function-local static, so it is built on the first call and not during static
// initialization; code that runs before main can therefore use it whatever the order of the source
// files. The language also makes concurrent first calls wait for one construction.
platform::LazyLibrary& Avutil() {
  // The major comes from the included header because FFmpeg changes it when the binary interface
  // breaks. A library of another major could lay out AVFrame or AVChannelLayout differently from
  // what this program was compiled with, and fields would be read at the wrong offsets.
  static platform::LazyLibrary lib(QEL_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR));
  // Callers get a reference to the one object, so the function entries, LoadAll and AnyInProcess
  // all work on the same library state.
  return lib;
}
// Serves the packet functions and the codec contexts that encode and decode.
platform::LazyLibrary& Avcodec() {
  // Each library counts its major separately, so every accessor takes the macro of its own
  // library; avutil's number here would name a file that need not exist.
  static platform::LazyLibrary lib(QEL_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR));
  return lib;
}
// Serves the output side of the container format: context, streams, header, packets, trailer and
// the file behind them. No entry opens or reads an input.
platform::LazyLibrary& Avformat() {
  // libavformat itself depends on libavcodec and libavutil, which the system loader resolves by
  // the names recorded in the library. All the majors must therefore come from one FFmpeg
  // installation, or two copies of libavutil could end up in the process.
  static platform::LazyLibrary lib(QEL_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR));
  return lib;
}
// Serves pixel format conversion and scaling. The SwsContext is only passed through by pointer, so
// it has to be created, used and freed by this same library.
platform::LazyLibrary& Swscale() {
  // The pixel format values passed to these functions are libavutil's enum, which is another
  // reason to take both names from the headers of one build.
  static platform::LazyLibrary lib(QEL_SONAME(swscale, LIBSWSCALE_VERSION_MAJOR));
  return lib;
}
// Serves sample format, rate and channel layout conversion.
platform::LazyLibrary& Swresample() {
  // swr_alloc_set_opts2 takes AVChannelLayout structures defined by libavutil, so this library and
  // avutil have to agree on their layout.
  static platform::LazyLibrary lib(QEL_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR));
  return lib;
}

// Calling this ahead of time moves the cost of opening, and any failure, away from the first
// FFmpeg call. Libraries opened before a failure are not closed again here, and the caller's error
// pointer is handed to each Load as it is.
bool LoadAll(std::string* error) {
  // The braced list evaluates all five accessors before the loop starts, so all five objects exist
  // even when the first Load fails. avutil comes first because the other four depend on it, which
  // makes a missing avutil show up under its own name.
  for (platform::LazyLibrary* lib : {&Avutil(), &Avcodec(), &Avformat(), &Swscale(), &Swresample()})
    if (!lib->Load(error)) return false;
  // Reached only after each of the five loads has succeeded.
  return true;
}

// Gives a caller a way to find out whether FFmpeg is present without causing it to be opened.
bool AnyInProcess() {
  // Only InProcess is asked, and the first hit ends the search; a true answer therefore does not
  // mean that all five are there.
  for (platform::LazyLibrary* lib : {&Avutil(), &Avcodec(), &Avformat(), &Swscale(), &Swresample()})
    if (lib->InProcess()) return true;
  // The accessors may have built their objects just now, but building one is not counted as
  // presence.
  return false;
}

}  // namespace host::ffmpeg

using host::ffmpeg::Avcodec;
using host::ffmpeg::Avformat;
using host::ffmpeg::Avutil;
using host::ffmpeg::Swresample;
using host::ffmpeg::Swscale;

// libavcodec
QEL_LAZY_FUNCTION(Avcodec(), int, av_new_packet, (AVPacket* pkt, int size), (pkt, size))
QEL_LAZY_FUNCTION(Avcodec(), AVPacket*, av_packet_alloc, (void), ())
QEL_LAZY_FUNCTION(Avcodec(), void, av_packet_free, (AVPacket** pkt), (pkt))
QEL_LAZY_FUNCTION(Avcodec(), void, av_packet_unref, (AVPacket* pkt), (pkt))
QEL_LAZY_FUNCTION(Avcodec(), AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
QEL_LAZY_FUNCTION(Avcodec(), const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
QEL_LAZY_FUNCTION(Avcodec(), const AVCodec*, avcodec_find_decoder_by_name, (const char* name), (name))
QEL_LAZY_FUNCTION(Avcodec(), const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name))
QEL_LAZY_FUNCTION(Avcodec(), void, avcodec_free_context, (AVCodecContext** ctx), (ctx))
QEL_LAZY_FUNCTION(Avcodec(), int, avcodec_is_open, (AVCodecContext* s), (s))
QEL_LAZY_FUNCTION(Avcodec(), int, avcodec_open2, (AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options),
                  (ctx, codec, options))
QEL_LAZY_FUNCTION(Avcodec(), int, avcodec_receive_frame, (AVCodecContext* ctx, AVFrame* frame), (ctx, frame))
QEL_LAZY_FUNCTION(Avcodec(), int, avcodec_receive_packet, (AVCodecContext* ctx, AVPacket* pkt), (ctx, pkt))
QEL_LAZY_FUNCTION(Avcodec(), int, avcodec_send_frame, (AVCodecContext* ctx, const AVFrame* frame), (ctx, frame))
QEL_LAZY_FUNCTION(Avcodec(), int, avcodec_send_packet, (AVCodecContext* ctx, const AVPacket* pkt), (ctx, pkt))

// libavformat
QEL_LAZY_FUNCTION(Avformat(), uint8_t*, av_stream_new_side_data,
                  (AVStream* stream, enum AVPacketSideDataType type, size_t size), (stream, type, size))
QEL_LAZY_FUNCTION(Avformat(), int, av_write_frame, (AVFormatContext* s, AVPacket* pkt), (s, pkt))
QEL_LAZY_FUNCTION(Avformat(), int, av_write_trailer, (AVFormatContext* s), (s))
QEL_LAZY_FUNCTION(Avformat(), int, avformat_alloc_output_context2,
                  (AVFormatContext** ctx, const AVOutputFormat* oformat, const char* format_name, const char* filename),
                  (ctx, oformat, format_name, filename))
QEL_LAZY_FUNCTION(Avformat(), void, avformat_free_context, (AVFormatContext* s), (s))
QEL_LAZY_FUNCTION(Avformat(), AVStream*, avformat_new_stream, (AVFormatContext* s, const AVCodec* c), (s, c))
QEL_LAZY_FUNCTION(Avformat(), int, avformat_write_header, (AVFormatContext* s, AVDictionary** options), (s, options))
QEL_LAZY_FUNCTION(Avformat(), int, avio_closep, (AVIOContext** s), (s))
QEL_LAZY_FUNCTION(Avformat(), int, avio_open, (AVIOContext** s, const char* url, int flags), (s, url, flags))

// libavutil
QEL_LAZY_FUNCTION(Avutil(), void, av_buffer_unref, (AVBufferRef** buf), (buf))
QEL_LAZY_FUNCTION(Avutil(), void, av_channel_layout_default, (AVChannelLayout* layout, int channels),
                  (layout, channels))
QEL_LAZY_FUNCTION(Avutil(), void, av_channel_layout_uninit, (AVChannelLayout* layout), (layout))
QEL_LAZY_FUNCTION(Avutil(), void, av_display_matrix_flip, (int32_t matrix[9], int hflip, int vflip),
                  (matrix, hflip, vflip))
QEL_LAZY_FUNCTION(Avutil(), void, av_display_rotation_set, (int32_t matrix[9], double angle), (matrix, angle))
QEL_LAZY_FUNCTION(Avutil(), AVFrame*, av_frame_alloc, (void), ())
QEL_LAZY_FUNCTION(Avutil(), void, av_frame_free, (AVFrame** frame), (frame))
QEL_LAZY_FUNCTION(Avutil(), int, av_frame_get_buffer, (AVFrame* frame, int align), (frame, align))
QEL_LAZY_FUNCTION(Avutil(), int, av_frame_make_writable, (AVFrame* frame), (frame))
QEL_LAZY_FUNCTION(Avutil(), void, av_frame_unref, (AVFrame* frame), (frame))
QEL_LAZY_FUNCTION(Avutil(), const char*, av_get_pix_fmt_name, (enum AVPixelFormat fmt), (fmt))
QEL_LAZY_FUNCTION(Avutil(), AVBufferRef*, av_hwdevice_ctx_alloc, (enum AVHWDeviceType type), (type))
QEL_LAZY_FUNCTION(Avutil(), int, av_hwdevice_ctx_init, (AVBufferRef* ref), (ref))
QEL_LAZY_FUNCTION(Avutil(), void, av_image_copy,
                  (uint8_t* dst_data[4], int dst_linesizes[4], const uint8_t* src_data[4], const int src_linesizes[4],
                   enum AVPixelFormat pix_fmt, int width, int height),
                  (dst_data, dst_linesizes, src_data, src_linesizes, pix_fmt, width, height))
QEL_LAZY_FUNCTION(Avutil(), void, av_log_format_line,
                  (void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size, int* print_prefix),
                  (ptr, level, fmt, vl, line, line_size, print_prefix))
QEL_LAZY_FUNCTION(Avutil(), void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)), (callback))
QEL_LAZY_FUNCTION(Avutil(), void*, av_mallocz, (size_t size), (size))
QEL_LAZY_FUNCTION(Avutil(), int, av_opt_set, (void* obj, const char* name, const char* val, int flags),
                  (obj, name, val, flags))
QEL_LAZY_FUNCTION(Avutil(), int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
QEL_LAZY_FUNCTION(Avutil(), int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size),
                  (errnum, errbuf, errbuf_size))

// libswscale
QEL_LAZY_FUNCTION(Swscale(), void, sws_freeContext, (struct SwsContext* c), (c))
QEL_LAZY_FUNCTION(Swscale(), struct SwsContext*, sws_getCachedContext,
                  (struct SwsContext* context, int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH,
                   enum AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter, SwsFilter* dstFilter,
                   const double* param),
                  (context, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
QEL_LAZY_FUNCTION(Swscale(), const int*, sws_getCoefficients, (int colorspace), (colorspace))
QEL_LAZY_FUNCTION(Swscale(), struct SwsContext*, sws_getContext,
                  (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat,
                   int flags, SwsFilter* srcFilter, SwsFilter* dstFilter, const double* param),
                  (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
QEL_LAZY_FUNCTION(Swscale(), int, sws_scale,
                  (struct SwsContext* c, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
                   int srcSliceH, uint8_t* const dst[], const int dstStride[]),
                  (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
QEL_LAZY_FUNCTION(Swscale(), int, sws_setColorspaceDetails,
                  (struct SwsContext* c, const int inv_table[4], int srcRange, const int table[4], int dstRange,
                   int brightness, int contrast, int saturation),
                  (c, inv_table, srcRange, table, dstRange, brightness, contrast, saturation))

// libswresample
QEL_LAZY_FUNCTION(Swresample(), int, swr_alloc_set_opts2,
                  (struct SwrContext** ps, AVChannelLayout* out_ch_layout, enum AVSampleFormat out_sample_fmt,
                   int out_sample_rate, AVChannelLayout* in_ch_layout, enum AVSampleFormat in_sample_fmt,
                   int in_sample_rate, int log_offset, void* log_ctx),
                  (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate,
                   log_offset, log_ctx))
QEL_LAZY_FUNCTION(Swresample(), int, swr_convert,
                  (struct SwrContext* s, uint8_t** out, int out_count, const uint8_t** in, int in_count),
                  (s, out, out_count, in, in_count))
QEL_LAZY_FUNCTION(Swresample(), void, swr_free, (struct SwrContext** s), (s))
QEL_LAZY_FUNCTION(Swresample(), int, swr_get_out_samples, (struct SwrContext* s, int in_samples), (s, in_samples))
QEL_LAZY_FUNCTION(Swresample(), int, swr_init, (struct SwrContext* s), (s))
