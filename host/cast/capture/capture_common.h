#pragma once
// Pieces both frame sources share: the changed-area share, the black-border meter,
// and the conversion of a cursor icon's bitmaps into a CursorShape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/cast/capture/frame_source.h"
#include "platform/display/topology.h"
#include "platform/gpu/device.h"

namespace host {

// Share of a width x height monitor covered by the rectangles (overlaps count twice),
// 0 to 100; 0 when the monitor has no area. Computed in 64 bits.
int DirtyPercentOf(const platform::display::Rect* rects, size_t count, int width, int height);

// Blue, green and red all at most 6; FP16: red, green and blue of magnitude at most 2^-7.
bool IsBlackPixel(const uint8_t* pixel, bool fp16);

// Widest black border of a frame, read through one staging row and one staging column
// (kept between calls) at a quarter, half and three quarters of the frame.
class BlackEdgeMeter {
 public:
  // minSide: frames with a side of this or less measure 0; fp16: FP16 frames are measured
  // (else they measure 0).
  BlackEdgeMeter(uint32_t minSide, bool fp16) : minSide_(minSide), fp16_(fp16) {}
  int Measure(platform::gpu::Device* device, platform::gpu::DeviceContext* context, platform::gpu::Texture2D* frame);
  void Reset();

 private:
  // The count of black pixels from the start of a line of n pixels, and from its end.
  std::optional<int> LinePercent(platform::gpu::DeviceContext* ctx, platform::gpu::Texture2D* staging, uint32_t n,
                                 bool column, int* fromEnd);

  uint32_t minSide_;
  bool fp16_;
  std::shared_ptr<platform::gpu::Texture2D> row_, column_;
};

// A cursor's bitmaps as the icon information gives them.
struct IconBitmaps {
  uint32_t width = 0;
  uint32_t height = 0;                         // of the colour bitmap, or of the mask (AND above XOR)
  std::optional<std::vector<uint8_t>> colour;  // 32-bit top-down rows of width * 4 bytes
  std::vector<uint8_t> mask;                   // 1 bit per pixel, rows padded to 32 bits
  int32_t hotX = 0, hotY = 0;
};

// Colour with alpha: premultiplied, type 2; colour without alpha: type 4 with the mask in
// the alpha byte; monochrome: type 1 (at least two mask rows). None when the bitmaps are short.
std::optional<CursorShape> CursorShapeFromIcon(const IconBitmaps& icon);

// The icon bitmaps of a stand-in system cursor.
IconBitmaps IconOfSystemCursor(const platform::display::CursorShape& shape);

}  // namespace host
