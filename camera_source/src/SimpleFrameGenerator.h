#pragma once
// Paints one picture per sample: the newest shared frame fitted into the picture (aspect kept,
// centred, black borders), else a moving bar; RGB32 pictures get a grey ramp under the
// stream's colour mask. Owned by its stream; not thread-safe (the stream's lock covers it).
#include <cstdint>
#include <memory>
#include <vector>

#include "camera_source/src/server.h"
#include "camera_source/src/shared_frame_reader.h"
#include "platform/mf/core/media_type.h"

namespace qelvcam {

// Where a sw x sh frame lands in a W x H picture; ok false when it is too small to fit.
struct FrameFit {
  bool ok = false;
  uint32_t fw = 0, fh = 0, ox = 0, oy = 0;
};
FrameFit FitFrame(uint32_t sw, uint32_t sh, uint32_t W, uint32_t H);

// Bilinear 16.16 scaling of one plane of b-byte samples; columns is the reusable column table.
void ScalePlane(const uint8_t* src, uint32_t srcStride, uint32_t sw, uint32_t sh, uint8_t* dst, int32_t dstStride,
                uint32_t dw, uint32_t dh, uint32_t b, std::vector<int32_t>& columns);

// The moving bar of a picture without a shared frame, at msSinceStart milliseconds.
void PaintSubstitute(uint8_t* scanline0, int32_t pitch, uint32_t W, uint32_t H, uint64_t msSinceStart);

// A tightly packed sw x sh NV12 frame fitted into the NV12 picture; paints the substitute when
// it cannot fit.
void FitAndScaleNv12(const uint8_t* frame, uint32_t sw, uint32_t sh, uint8_t* scanline0, int32_t pitch, uint32_t W,
                     uint32_t H, std::vector<int32_t>& columns, uint64_t msSinceStart);

class SimpleFrameGenerator {
 public:
  SimpleFrameGenerator();
  ~SimpleFrameGenerator();
  SimpleFrameGenerator(const SimpleFrameGenerator&) = delete;
  SimpleFrameGenerator& operator=(const SimpleFrameGenerator&) = delete;

  // Takes the picture size and format (NV12 or RGB32, else MF_E_UNSUPPORTED_FORMAT) and opens
  // or creates the shared section.
  HResult Initialize(platform::mf::IMFMediaType* type);
  // A published frame not painted yet.
  bool HasNewFrame();
  // Paints into a locked buffer of bufferLength bytes: an NV12 picture needs |pitch| x H x 3/2
  // bytes and an RGB32 one |pitch| x H, with |pitch| at least a row
  // (HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) otherwise; E_INVALIDARG for no buffer).
  HResult CreateFrame(uint8_t* scanline0, uint32_t bufferLength, int32_t pitch, uint32_t colorMask);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  HResult CreateRgb32Frame(uint8_t* scanline0, uint32_t bufferLength, int32_t pitch, uint32_t colorMask);

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  Guid subtype_;
  SharedFrameReader reader_;
  uint32_t lastSequence_ = 0;
  std::unique_ptr<uint8_t[]> staging_;  // one full slot
  std::vector<int32_t> columns_;
};

}  // namespace qelvcam
