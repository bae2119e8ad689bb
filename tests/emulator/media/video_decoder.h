#pragma once
// The device's video decoder: access units of the screen stream in, RGB pictures out
// (libavcodec), plus what a test reads back from a picture: the frame number the test desktop
// paints as a barcode, and a PNG file of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace emu::media {

struct Picture {
  int width = 0;
  int height = 0;
  bool key = false;
  int sourceFormat = -1;     // the decoder's pixel format (libavutil's AVPixelFormat)
  std::vector<uint8_t> rgb;  // width * 3 bytes per row
};

class VideoDecoder {
 public:
  // codec: "h264", "h265" or "av1".
  explicit VideoDecoder(const std::string& codec = "h264");
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  // Decodes one access unit; the pictures it completes (none when it was refused).
  std::vector<Picture> Decode(const std::string& unit);
  int errors() const { return errors_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  int errors_ = 0;
};

// The frame number of the test desktop's barcode (64 one-pixel columns in the top-left 64x8
// pixels: a set bit is white above black) after lossy coding; none when it cannot be read.
std::optional<uint64_t> ReadPaintedCounter(const Picture& p);

// Writes the picture as an RGB PNG; false on failure.
bool WritePng(const Picture& p, const std::string& path);
// Reads a PNG file back as RGB; none when it is not one.
std::optional<Picture> ReadPng(const std::string& path);

// True when the unit (Annex B) holds the parameter sets of a key frame: for H.264 an SPS (7),
// a PPS (8) and an IDR slice (5); for H.265 VPS (32), SPS (33), PPS (34) and an IRAP slice.
bool HasParameterSetsAndKeyFrame(const std::string& unit, const std::string& codec = "h264");

}  // namespace emu::media
