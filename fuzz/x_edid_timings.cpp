// An X output's EDID property from any bytes (any client of the server may set it): the
// detailed timings and the monitor name never read past the data, and the timing chosen for a
// mode made from one of those timings has that mode's size.
#include "fuzz/fuzz_support.h"
#include "platform/display/x11/outputs/x_modes.h"

#include <vector>

using platform::display::x11::EdidDetailedTimings;
using platform::display::x11::EdidMonitorName;
using platform::display::x11::RefreshHz;
using platform::display::x11::TimingFor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> edid(data, data + size);
  FUZZ_CHECK(EdidMonitorName(edid).size() <= 13);
  for (const auto& t : EdidDetailedTimings(edid)) {
    const platform::display::Mode m{t.width, t.height, RefreshHz(t)};
    if (const auto got = TimingFor(m, edid)) FUZZ_CHECK(got->width == t.width && got->height == t.height);
  }
  return 0;
}
