#pragma once
// The cursor router's model: monitors as zones with their pixel rectangle and where their panel
// and lit image lie in one millimetre plane, the layouts the application layer sends, the
// reasons a move passes untouched, and the routing counters.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace host {

struct PixelRect {
  int32_t l = 0, t = 0, r = 0, b = 0;
  bool operator==(const PixelRect&) const = default;
  bool Contains(int32_t x, int32_t y) const { return x >= l && x < r && y >= t && y < b; }
};

// One monitor. Pixels: left/top inclusive, right/bottom exclusive. Millimetres: panel and image.
struct CursorZone {
  int32_t l = 0, t = 0, r = 0, b = 0;
  double panL = 0, panT = 0, panW = 0, panH = 0;
  double imgL = 0, imgT = 0, imgW = 0, imgH = 0;

  PixelRect Pixels() const { return {l, t, r, b}; }
  bool Valid() const { return l < r && t < b && panW > 0 && panH > 0 && imgW > 0 && imgH > 0; }
  // Millimetre of a pixel column's (row's) centre.
  double ColumnMm(int32_t x) const { return imgL + (x - l + 0.5) * imgW / (r - l); }
  double RowMm(int32_t y) const { return imgT + (y - t + 0.5) * imgH / (b - t); }
  // Pixel column (row) of a millimetre, kept on the zone.
  int32_t MmColumn(double m) const { return l + static_cast<int32_t>(std::floor(Fraction(m, imgL, imgW) * (r - l))); }
  int32_t MmRow(double m) const { return t + static_cast<int32_t>(std::floor(Fraction(m, imgT, imgH) * (b - t))); }

  static double Fraction(double m, double origin, double size) {
    double f = (m - origin) / size;
    if (!(f >= 0)) f = 0;  // NaN too
    if (f > 0.999999) f = 0.999999;
    return f;
  }
};

struct CursorLayout {
  std::vector<CursorZone> zones;  // as received; the order breaks ties
  PixelRect virtualScreen;
};

// Index of the first zone holding the point, or -1.
int ZoneAt(const CursorLayout& layout, int32_t x, int32_t y);

// Why a move passed untouched, in the order of the checks.
enum class PassReason : int {
  kDisabled = 0,
  kNoLayout,
  kNoZone,
  kInside,
  kTouch,
  kTag,
  kCtrl,
  kHidden,
  kClip,
  kJump,
  kOuter,
};
inline constexpr int kPassReasonCount = 11;
// The counter's name in the log ("disabled", "nolayout", ...).
const char* PassReasonWord(PassReason reason);

// Every routing decision, counted; counters only grow.
struct RouterCounters {
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> crosses{0};
  std::atomic<uint64_t> walls{0};
  std::atomic<uint64_t> easyCrosses{0};
  std::atomic<uint64_t> reinstalls{0};
  std::atomic<uint64_t> maxCallbackUs{0};
  std::array<std::atomic<uint64_t>, kPassReasonCount> pass{};
  // Moves whose landing point lay outside the desktop: swallowed, the pointer left alone.
  std::atomic<uint64_t> badPlacements{0};
};

}  // namespace host
