#pragma once
// B8G8R8A8 to NV12 at equal sizes, BT.709 with limited range: the arithmetic of
// the NV12 pass, also used wherever a BGRA frame reaches an encoder as YUV, so
// every path converts with one matrix.
#include <cstdint>

namespace host {

class RowWorkers;

// Luma per pixel, chroma from the mean of each 2x2 block. width and height
// even; NV12 planes at their own pitches. Rows are split over workers when given.
void BgraToNv12Rows(const uint8_t* bgra, uint32_t bgraPitch, uint8_t* luma, uint32_t lumaPitch, uint8_t* chroma,
                    uint32_t chromaPitch, uint32_t width, uint32_t height, RowWorkers* workers);

}  // namespace host
