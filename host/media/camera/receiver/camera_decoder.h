#pragma once
// Decodes camera payloads with FFmpeg: hardware decoding first, then NVIDIA's CUVID decoders,
// then software; software pictures are scaled to BGRA rows. Every opening waits for a key
// frame. Used by one thread at a time (the stream's worker, or the platform thread while no
// worker runs).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace host {

class CameraDecoder {
 public:
  // Rows of width * 4 bytes; true when the picture reached the preview.
  using BgraSink = std::function<bool(const uint8_t* pixels, int width, int height)>;
  // Writes the picture's BGRA rows (pitch bytes apart, at least width * 4) where it is called to.
  using ScaleTo = std::function<bool(uint8_t* rows, uint32_t pitch)>;
  // A decoded picture of that size, scaled by scale where the sink wants it; true when it
  // reached the preview.
  using PictureSink = std::function<bool(int width, int height, const ScaleTo& scale)>;

  CameraDecoder() = default;
  ~CameraDecoder();
  CameraDecoder(const CameraDecoder&) = delete;
  CameraDecoder& operator=(const CameraDecoder&) = delete;

  // hardwareDevice: the preview has a device a hardware decoder could share.
  bool Open(bool h265, bool hardwareDevice);
  void Close();
  bool IsOpen() const { return ctx_ && frame_ && packet_; }
  bool h265() const { return h265_; }
  bool waitingForKeyFrame() const { return waitingForKey_; }
  const std::string& name() const { return name_; }

  // One payload: dropped while waiting for a key frame (key = the payload's key-frame test);
  // each decoded picture goes to the sink. Errors only lose this payload.
  void Decode(const uint8_t* data, size_t length, bool key, const BgraSink& sink);
  // The same, each picture scaled straight into the sink's rows.
  void Decode(const uint8_t* data, size_t length, bool key, const PictureSink& sink);

  int width() const { return width_; }
  int height() const { return height_; }
  void ForgetSize() { width_ = height_ = 0; }

 private:
  void OnFrame(const PictureSink& sink);

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<uint8_t> bgra_;
  int width_ = 0;
  int height_ = 0;
  int format_ = -1;
  bool h265_ = false;
  bool waitingForKey_ = true;
  std::string name_;
};

}  // namespace host
