#pragma once
// The device camera's encoder: libx264 or libx265 (through libavcodec) at low latency, every key
// frame an IDR carrying its parameter sets (SPS and PPS; for H.265 also the VPS) in the same
// access unit, a key frame every keyInterval frames. It encodes the frame-counter picture, or a
// moving gradient without the counter.
#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace emu::media {

struct EncoderOptions {
  std::string codec = "h264";  // "h264" or "h265"
  int width = 1280;
  int height = 720;
  int fps = 30;
  int keyInterval = 30;   // frames; 0: only the first and forced ones
  int qualityPct = 100;   // scales the bit rate
  bool counterPattern = true;
  uint32_t firstCounter = 0;  // the sender's first frame number
};

struct EncodedUnit {
  std::string bytes;  // one Annex-B access unit
  bool key = false;
  uint32_t counter = 0;  // the frame number painted into it
};

class CameraEncoder {
 public:
  explicit CameraEncoder(EncoderOptions options);
  ~CameraEncoder();
  CameraEncoder(const CameraEncoder&) = delete;
  CameraEncoder& operator=(const CameraEncoder&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  const EncoderOptions& options() const { return options_; }
  // Encodes the picture of `counter`; a forced key frame when forceKey. The units it completes
  // (one with these low-latency settings).
  std::vector<EncodedUnit> Encode(uint32_t counter, bool forceKey = false);

 private:
  EncoderOptions options_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
};

}  // namespace emu::media
