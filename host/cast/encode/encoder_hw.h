#pragma once
// The screen encoder over FFmpeg's encoders, opened by the vendor encoder names.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/cast/encode/access_unit.h"
#include "host/cast/encode/h264_repeat.h"
#include "host/cast/encode/video_encoder.h"

struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace platform::media {
class QsvFramePool;
class TexturePool;
}

namespace host {

class AmfDirectEncoder;
class BgraToNv12;
class RowWorkers;

class EncoderHW final : public IVideoEncoder {
 public:
  EncoderHW(EncoderBackend backend, VideoCodec codec);
  ~EncoderHW() override;
  EncoderHW(const EncoderHW&) = delete;
  EncoderHW& operator=(const EncoderHW&) = delete;

  // Called once right after construction; fps at least 1. The P010 texture is
  // the ten-bit converter's output (null for an 8-bit encode).
  bool Init(int width, int height, int fps, int kbps, std::shared_ptr<platform::gpu::Device> device,
            platform::gpu::DeviceContext* context, bool tenBit, std::shared_ptr<platform::gpu::Texture2D> p010);

  bool EncodeFrame(std::shared_ptr<platform::gpu::Texture2D> texture, EncodedPacketCallback callback) override;
  void RequestKeyFrame() override { keyRequest_ = true; }
  bool CanRepeatLastPicture() const override;
  bool RepeatLastPicture(const EncodedPacketCallback& callback) override;
  AVCodecContext* CodecContext() const override { return ctx_; }
  EncoderBackend Backend() const override { return backend_; }
  VideoCodec Codec() const override { return codec_; }
  bool Is10Bit() const override { return tenBit_; }

  // The encoder's out-of-band configuration (parameter sets or AV1 sequence header).
  const std::vector<uint8_t>& ConfigBytes() const { return config_; }
  const std::string& PresetName() const { return preset_; }

 private:
  void EmitPacket(const uint8_t* bytes, uint64_t length, bool key, int64_t pts, const EncodedPacketCallback& cb);
  // Sets a private option through the software encoder's equivalent; logs a refusal unless quiet.
  bool SetOption(const char* option, const std::string& value, bool quiet = false);
  void ApplyOptions(int width, int height, int fps);
  // Converts the source planes into frame_ in the encoder's pixel format; BGRA
  // becomes YUV with the NV12 pass's matrix (BT.709, limited range).
  bool FillFrame(int srcFormat, int width, int height, const uint8_t* data, uint32_t pitch);
  // Uploads the mapped NV12 frame into a surface of the QSV pool, which the encoder then reads.
  bool EncodeQsvVideoMemory(const uint8_t* data, uint32_t pitch, const EncodedPacketCallback& cb);
  // The QSV video-memory pool, when a session and one of the pool configurations work.
  void OpenQsvVideoMemory(int width, int height);
  bool Submit(const EncodedPacketCallback& cb);
  bool EncodeDirectAmf(platform::gpu::Texture2D* input, const EncodedPacketCallback& cb);
  // The converter's NV12 frame read back to memory for the FFmpeg encoder.
  bool EncodeNv12SystemMemory(platform::gpu::Texture2D* input, const EncodedPacketCallback& cb);

  EncoderBackend backend_;
  VideoCodec codec_;
  bool tenBit_ = false;
  std::string preset_;
  AVCodecContext* ctx_ = nullptr;
  std::unique_ptr<platform::media::TexturePool> pool_;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int32_t counter_ = 0;
  bool keyRequest_ = false;
  std::shared_ptr<platform::gpu::Device> device_;
  platform::gpu::DeviceContext* context_ = nullptr;
  std::shared_ptr<platform::gpu::Texture2D> bgraStaging_;
  std::unique_ptr<BgraToNv12> nv12_;     // AMF and QSV only
  std::unique_ptr<AmfDirectEncoder> amf_;  // set only on the direct AMD path
  std::shared_ptr<platform::gpu::Texture2D> nv12Staging_;
  std::unique_ptr<platform::media::QsvFramePool> qsvPool_;  // QSV video memory only
  AVFrame* upload_ = nullptr;                                // the mapped NV12 frame uploaded into it
  std::unique_ptr<RowWorkers> workers_;
  std::vector<uint8_t> nv12Scratch_;  // BGRA as NV12 for encoders that take planar YUV
  std::vector<uint8_t> config_;
  std::string name_;          // the vendor encoder name
  std::string softwareName_;  // the encoder that stands in for it
  SwsContext* sws_ = nullptr;
  AccessUnitWriter writer_;
  std::unique_ptr<H264Repeat> repeat_;  // H.264 through FFmpeg, when its stream allows repeat frames
};

// Set once the direct AMD path failed a frame on a healthy GPU: every later
// encoder of the process takes FFmpeg's AMF encoder. Never cleared.
bool AmfDirectDisabled();

// FFmpeg's log callback: warnings and worse, at most 301 lines per process, as "[ffmpeg] " lines.
void FfmpegLogBridge(void* avcl, int level, const char* fmt, va_list vl);
// Makes FfmpegLogBridge FFmpeg's log callback, once per process (encoders and probes alike).
void InstallFfmpegLogBridge();

}  // namespace host
