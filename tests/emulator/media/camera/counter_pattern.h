#pragma once
// The camera's test picture: a frame number drawn as large black and white cells, so it can be
// read back from any copy of the picture (decoded, converted to BGRA or RGBA, scaled, turned by
// quarter turns, mirrored).
//
// The picture is an 8 x 8 grid of cells. Six cells are fixed markers (the top-left corner and the
// cell right of it white; the other three corners and the cell below the top-left one black), the
// 16 cells of rows 2 and 3 hold the frame number (bit 0 first, left to right, top to bottom), the
// 16 cells of rows 4 and 5 its complement; every other cell is mid grey.
#include <cstdint>
#include <optional>

namespace emu::media {

// Paints the pattern of `counter` (low 16 bits) into an 8-bit luma plane (limited range: white
// 235, black 16, grey 128).
void PaintCounterLuma(uint8_t* luma, int stride, int width, int height, uint32_t counter);

// How a picture was turned to give the view: a source point (u, v) in fractions of the picture goes
// to (v, u) when swapped, then to 1 - x when flipX and 1 - y when flipY.
struct PatternPlacement {
  bool swap = false;
  bool flipX = false;
  bool flipY = false;
  bool operator==(const PatternPlacement&) const = default;
};

struct CounterReading {
  uint32_t counter = 0;
  PatternPlacement placement;
};

// Reads the frame number from pixels of `bytesPerPixel` (3 or 4) bytes whose first three are
// colour channels in any order. Only the placement given is tried when `only` is set, else all
// eight; none when the markers or the complement do not check out.
std::optional<CounterReading> ReadCounter(const uint8_t* pixels, int width, int height, int stride,
                                          int bytesPerPixel, std::optional<PatternPlacement> only = std::nullopt);

}  // namespace emu::media
