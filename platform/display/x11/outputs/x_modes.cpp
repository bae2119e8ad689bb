/*
 * Turns EDID bytes and plain mode numbers into full display timings. TimingFor is the main path:
 * it takes a matching detailed timing from the monitor's EDID, and otherwise computes a CVT
 * reduced-blanking one. Both the match and the computed clock are judged by RefreshHz, so rates
 * compare as whole hertz. No state is kept between calls.
 */
#include "platform/display/x11/outputs/x_modes.h"

#include <algorithm>

namespace platform::display::x11 {
namespace {

// The vertical sync width CVT gives an aspect ratio.
uint32_t CvtVSync(uint32_t w, uint32_t h) {
  // The remainder tests keep the division exact. 1920x1080 passes the 16:9 line and gets 5;
  // 1366x768 fits no ratio and gets 10.
  if (h % 3 == 0 && h * 4 / 3 == w) return 4;
  if (h % 9 == 0 && h * 16 / 9 == w) return 5;
  if (h % 10 == 0 && h * 16 / 10 == w) return 6;
  if (h % 4 == 0 && h * 5 / 4 == w) return 7;
  if (h % 9 == 0 && h * 15 / 9 == w) return 7;
  return 10;
}

std::optional<Timing> DetailedTiming(const uint8_t* b) {
  // Little-endian, in units of 10 kHz: bytes 02 3A give 14850, which is 148500 kHz.
  const uint32_t clock = static_cast<uint32_t>(b[0] | b[1] << 8) * 10;
  if (clock == 0) return std::nullopt;  // a display descriptor
  Timing t;
  t.clockKHz = clock;
  // The high nibble of byte 4 holds the upper four bits: 0x80 with 0x70 gives 0x780, or 1920.
  t.width = b[2] | (b[4] & 0xF0) << 4;
  const uint32_t hblank = b[3] | (b[4] & 0x0F) << 8;
  t.height = b[5] | (b[7] & 0xF0) << 4;
  const uint32_t vblank = b[6] | (b[7] & 0x0F) << 8;
  const uint32_t hfront = b[8] | (b[11] & 0xC0) << 2;
  const uint32_t hsync = b[9] | (b[11] & 0x30) << 4;
  const uint32_t vfront = (b[10] >> 4) | (b[11] & 0x0C) << 2;
  const uint32_t vsync = (b[10] & 0x0F) | (b[11] & 0x03) << 4;
  if (t.width == 0 || t.height == 0) return std::nullopt;
  t.interlaced = (b[17] & 0x80) != 0;
  if (t.interlaced) {
    // The descriptor gives one field; a mode counts the frame's lines.
    t.height *= 2;
  }
  t.htotal = t.width + hblank;
  t.hsyncStart = t.width + hfront;
  t.hsyncEnd = t.hsyncStart + hsync;
  const uint32_t fieldLines = (t.interlaced ? t.height / 2 : t.height);
  const uint32_t fieldTotal = fieldLines + vblank;
  // Two fields share one odd line: 540 lines plus 22 blank are 562 per field, so the frame has
  // 1125.
  t.vtotal = t.interlaced ? fieldTotal * 2 + 1 : fieldTotal;
  t.vsyncStart = (t.interlaced ? t.height : fieldLines) + vfront * (t.interlaced ? 2 : 1);
  t.vsyncEnd = t.vsyncStart + vsync * (t.interlaced ? 2 : 1);
  // Digital separate sync names both polarities; other kinds leave the usual +h -v.
  if ((b[17] & 0x18) == 0x18) {
    t.vsyncPositive = (b[17] & 0x04) != 0;
    t.hsyncPositive = (b[17] & 0x02) != 0;
  }
  return t;
}

}  // namespace

Timing CvtReducedBlanking(uint32_t width, uint32_t height, uint32_t refreshHz) {
  constexpr double kMinVBlankUs = 460.0;
  constexpr uint32_t kHBlank = 160, kHSync = 32, kVFrontPorch = 3, kMinVBackPorch = 6, kClockStepKHz = 250;
  Timing t;
  if (width == 0 || height == 0 || refreshHz == 0) return t;
  const uint32_t vsync = CvtVSync(width, height);
  const double hPeriodUs = (1000000.0 / refreshHz - kMinVBlankUs) / height;
  // Counts the lines needed to fill the minimum blanking time. At 1920x1080 and 60 Hz a line takes
  // about 15.006 us, so 460 us needs 31 lines. A rate too high to leave any active time gives 0
  // here, and the floor below takes over.
  uint32_t vbi = hPeriodUs > 0 ? static_cast<uint32_t>(kMinVBlankUs / hPeriodUs) + 1 : 0;
  vbi = std::max(vbi, kVFrontPorch + vsync + kMinVBackPorch);
  t.width = width;
  t.height = height;
  t.htotal = width + kHBlank;
  t.hsyncEnd = width + kHBlank / 2;
  t.hsyncStart = t.hsyncEnd - kHSync;
  t.vtotal = height + vbi;
  t.vsyncStart = height + kVFrontPorch;
  t.vsyncEnd = t.vsyncStart + vsync;
  const uint64_t clock = static_cast<uint64_t>(static_cast<double>(refreshHz) * t.vtotal * t.htotal / 1000.0);
  // Rounds down to a clock step: 1920x1080 at 60 Hz has totals 2080 by 1111, so 138652 becomes
  // 138500 kHz, still 60 Hz when rounded.
  t.clockKHz = static_cast<uint32_t>(clock - clock % kClockStepKHz);
  // A low clock in steps can miss the rate by more than half a hertz: then the exact clock.
  if (RefreshHz(t) != refreshHz) t.clockKHz = static_cast<uint32_t>(clock);
  t.hsyncPositive = true;
  t.vsyncPositive = false;
  return t;
}

std::vector<Timing> EdidDetailedTimings(const std::vector<uint8_t>& edid) {
  std::vector<Timing> out;
  if (edid.size() < 128) return out;
  // Four 18-byte slots, at 54, 72, 90 and 108; those with a zero clock are skipped.
  for (size_t off = 54; off + 18 <= 126; off += 18)
    if (auto t = DetailedTiming(edid.data() + off)) out.push_back(*t);
  // CTA-861 blocks: descriptors from the offset in byte 2 up to the checksum.
  for (size_t block = 128; block + 128 <= edid.size(); block += 128) {
    const uint8_t* b = edid.data() + block;
    // An offset below 4 would point into the block's own header, so such a block yields no
    // timings.
    if (b[0] != 0x02 || b[2] < 4) continue;
    for (size_t off = b[2]; off + 18 <= 127; off += 18)
      if (auto t = DetailedTiming(b + off)) out.push_back(*t);
  }
  return out;
}

uint32_t RefreshHz(uint32_t clockKHz, uint32_t htotal, uint32_t vtotal, bool interlaced, bool doubleScan) {
  if (htotal == 0 || vtotal == 0) return 0;
  double hz = clockKHz * 1000.0 / (static_cast<double>(htotal) * vtotal);
  // The totals describe a whole frame, but the rate counts fields: 74250 kHz over 2200 by 1125 is
  // 30 frames, reported as 60.
  if (interlaced) hz *= 2;
  if (doubleScan) hz /= 2;
  return static_cast<uint32_t>(hz + 0.5);
}

uint32_t RefreshHz(const Timing& t) { return RefreshHz(t.clockKHz, t.htotal, t.vtotal, t.interlaced, false); }

std::optional<Timing> TimingFor(const Mode& m, const std::vector<uint8_t>& edid) {
  if (m.width == 0 || m.height == 0 || m.refreshHz == 0) return std::nullopt;
  // The first match wins, so the base block goes before the extensions.
  for (const Timing& t : EdidDetailedTimings(edid))
    if (t.width == m.width && t.height == m.height && t.interlaced == m.interlaced && RefreshHz(t) == m.refreshHz)
      return t;
  // The computed timing is progressive only, so an interlaced mode must come from the EDID.
  if (m.interlaced) return std::nullopt;
  return CvtReducedBlanking(m.width, m.height, m.refreshHz);
}

std::string EdidMonitorName(const std::vector<uint8_t>& edid) {
  for (size_t off = 54; off + 18 <= 126 && off + 18 <= edid.size(); off += 18) {
    const uint8_t* d = edid.data() + off;
    // A zero clock marks a descriptor that is not a timing, and tag 0xFC marks the monitor name.
    if (d[0] || d[1] || d[2] || d[3] != 0xFC) continue;
    std::string name;
    // The text takes at most 13 bytes and ends early at a newline or zero; trailing padding spaces
    // are trimmed afterwards.
    for (int i = 5; i < 18 && d[i] != '\n' && d[i] != 0; ++i)
      name += static_cast<char>(d[i] >= 32 && d[i] < 127 ? d[i] : '?');
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

}  // namespace platform::display::x11
