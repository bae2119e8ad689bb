#pragma once
// Video timings of the modes an X output is given: the EDID's detailed timings where one fits,
// else VESA CVT with reduced blanking (version 1) from the size and rate. Plain arithmetic.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/topology.h"

namespace platform::display::x11 {

struct Timing {
  uint32_t clockKHz = 0;
  uint32_t width = 0, hsyncStart = 0, hsyncEnd = 0, htotal = 0;
  uint32_t height = 0, vsyncStart = 0, vsyncEnd = 0, vtotal = 0;
  bool interlaced = false;
  bool hsyncPositive = true, vsyncPositive = false;
  bool operator==(const Timing&) const = default;
};

// CVT reduced blanking: 160 pixels of horizontal blanking, at least 460 µs of vertical
// blanking, the clock in steps of 0.25 MHz (exact where the steps would round the rate to
// another whole hertz). The width is kept as given (not cut to 8).
Timing CvtReducedBlanking(uint32_t width, uint32_t height, uint32_t refreshHz);

// The detailed timing descriptors of the base block and of CTA-861 extension blocks.
std::vector<Timing> EdidDetailedTimings(const std::vector<uint8_t>& edid);

// The field rate of a timing rounded to whole hertz (0 without a total).
uint32_t RefreshHz(uint32_t clockKHz, uint32_t htotal, uint32_t vtotal, bool interlaced, bool doubleScan);
uint32_t RefreshHz(const Timing& t);

// The timing for a mode: the EDID's detailed timing of that size and rate, else CVT-RB.
// None for interlaced modes without a detailed timing, or a size or rate of 0.
std::optional<Timing> TimingFor(const Mode& m, const std::vector<uint8_t>& edid);

// The EDID's monitor name descriptor (empty when it has none).
std::string EdidMonitorName(const std::vector<uint8_t>& edid);

}  // namespace platform::display::x11
