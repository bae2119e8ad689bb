/*
 * Draws a 16-bit number as a grid of bright and dark cells and reads it back from colour pixels.
 * CellKind holds the layout for both directions, so painter and reader cannot drift apart. The
 * reader averages the middle of each cell that is not grey, under one candidate placement after
 * another, and accepts the first where the markers fit and the two data blocks are complements.
 */
#include "tests/emulator/media/camera/counter_pattern.h"

#include <algorithm>
#include <cstring>

namespace emu::media {
namespace {

constexpr int kGrid = 8;
constexpr uint8_t kWhite = 235, kBlack = 16, kGrey = 128;

enum class Cell { grey, white, black, bit, inverse };

// What the cell at column c, row r shows, and for data cells which bit.
Cell CellKind(int c, int r, int* bit) {
  if ((c == 0 && r == 0) || (c == 1 && r == 0)) return Cell::white;
  // The white corner settles the flips, and the differing neighbours, white to its right and black
  // below, settle the swap. So at most one of the eight placements fits the markers.
  if ((c == kGrid - 1 && r == 0) || (c == 0 && r == kGrid - 1) || (c == kGrid - 1 && r == kGrid - 1) ||
      (c == 0 && r == 1))
    return Cell::black;
  // Row 3, column 5 holds bit (3 - 2) * 8 + 5 = 13.
  if (r >= 2 && r <= 3) {
    *bit = (r - 2) * kGrid + c;
    return Cell::bit;
  }
  if (r >= 4 && r <= 5) {
    *bit = (r - 4) * kGrid + c;
    return Cell::inverse;
  }
  return Cell::grey;
}

// The mean of the colour channels in a box around the point (fractions of the picture).
int Brightness(const uint8_t* pixels, int width, int height, int stride, int bpp, double x, double y) {
  const int cx = static_cast<int>(x * width), cy = static_cast<int>(y * height);
  // The box spans about half a cell each way: at width 640 a cell is 80 pixels and rx is 20, so 40
  // columns are averaged.
  const int rx = std::max(1, width / (kGrid * 4)), ry = std::max(1, height / (kGrid * 4));
  long sum = 0, n = 0;
  for (int py = std::max(0, cy - ry); py < std::min(height, cy + ry); ++py) {
    const uint8_t* row = pixels + static_cast<size_t>(py) * stride;
    for (int px = std::max(0, cx - rx); px < std::min(width, cx + rx); ++px) {
      const uint8_t* p = row + static_cast<size_t>(px) * bpp;
      sum += p[0] + p[1] + p[2];
      n += 3;
    }
  }
  // An empty box gives -1, which ReadWith takes as neither white nor black.
  return n ? static_cast<int>(sum / n) : -1;
}

std::optional<uint32_t> ReadWith(const uint8_t* pixels, int width, int height, int stride, int bpp,
                                 PatternPlacement pl) {
  uint32_t bits = 0, inverse = 0;
  for (int r = 0; r < kGrid; ++r) {
    for (int c = 0; c < kGrid; ++c) {
      int bit = 0;
      const Cell kind = CellKind(c, r, &bit);
      if (kind == Cell::grey) continue;
      double x = (c + 0.5) / kGrid, y = (r + 0.5) / kGrid;
      // The swap must come before the flips, the order PatternPlacement defines. Column 0 has its
      // centre at 0.0625, which flipX moves to 0.9375.
      if (pl.swap) std::swap(x, y);
      if (pl.flipX) x = 1 - x;
      if (pl.flipY) y = 1 - y;
      const int v = Brightness(pixels, width, height, stride, bpp, x, y);
      // Lossy coding and scaling blur the edges only; the middle of a cell stays near its level.
      const bool white = v > 170, black = v >= 0 && v < 90;
      // Mid grey (128) falls between the limits, so a marker or data cell that lands on grey rules
      // the placement out.
      if (!white && !black) return std::nullopt;
      if (kind == Cell::white && !white) return std::nullopt;
      if (kind == Cell::black && !black) return std::nullopt;
      if (kind == Cell::bit && white) bits |= 1u << bit;
      if (kind == Cell::inverse && white) inverse |= 1u << bit;
    }
  }
  // For 0x1234 the inverse cells must read 0xEDCB; a single misread cell breaks the match.
  if ((bits ^ inverse) != 0xFFFFu) return std::nullopt;
  return bits;
}

}  // namespace

void PaintCounterLuma(uint8_t* luma, int stride, int width, int height, uint32_t counter) {
  // Numbers repeat after 65,536 pictures: 70,000 is painted, and read back, as 4,464.
  counter &= 0xFFFFu;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = luma + static_cast<size_t>(y) * stride;
    const int r = y * kGrid / height;
    for (int c = 0; c < kGrid; ++c) {
      int bit = 0;
      uint8_t v = kGrey;
      switch (CellKind(c, r, &bit)) {
        case Cell::grey: v = kGrey; break;
        case Cell::white: v = kWhite; break;
        case Cell::black: v = kBlack; break;
        case Cell::bit: v = (counter >> bit) & 1 ? kWhite : kBlack; break;
        case Cell::inverse: v = (counter >> bit) & 1 ? kBlack : kWhite; break;
      }
      // Neighbouring cells share a computed edge, so widths that 8 does not divide leave no gap:
      // at width 100 the first cells are 0 to 12 and 12 to 25.
      const int x0 = c * width / kGrid, x1 = (c + 1) * width / kGrid;
      std::memset(row + x0, v, static_cast<size_t>(x1 - x0));
    }
  }
}

std::optional<CounterReading> ReadCounter(const uint8_t* pixels, int width, int height, int stride,
                                          int bytesPerPixel, std::optional<PatternPlacement> only) {
  if (!pixels || width < kGrid || height < kGrid || (bytesPerPixel != 3 && bytesPerPixel != 4) ||
      stride < width * bytesPerPixel)
    return std::nullopt;
  for (int i = 0; i < 8; ++i) {
    // Index 0 is the upright picture; index 6 is swap with flipY.
    const PatternPlacement pl{(i & 4) != 0, (i & 1) != 0, (i & 2) != 0};
    if (only && !(*only == pl)) continue;
    if (const auto n = ReadWith(pixels, width, height, stride, bytesPerPixel, pl)) return CounterReading{*n, pl};
  }
  return std::nullopt;
}

}  // namespace emu::media
