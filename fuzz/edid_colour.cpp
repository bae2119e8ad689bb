// What a display's EDID says about colour, from any bytes: parsing never reads past the data
// and the answer is consistent (HDR only on a panel of ten bits or more, which shows wide colour).
#include "fuzz/fuzz_support.h"
#include "platform/display/colour_state.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> edid(data, data + size);
  const platform::display::ColourCaps caps = platform::display::ColourCapsFromEdid(edid);
  FUZZ_CHECK(caps.panelBits == 0 || (caps.panelBits >= 6 && caps.panelBits <= 16 && caps.panelBits % 2 == 0));
  if (caps.hdr) FUZZ_CHECK(caps.wide && caps.panelBits >= 10);
  if (size < 128) FUZZ_CHECK(!caps.hdr && !caps.wide && caps.panelBits == 0);
  return 0;
}
