// Input reports of the virtual HID device, of any content and length, one after another as the
// X desktop reads them into pointer steps: only touch and pen reports of their own length are
// pointer input, a step's button is none, left or right, and a report that is no pointer input
// neither moves nor changes a button.
#include "fuzz/fuzz_support.h"
#include "platform/desktop/x11/x_digitizer.h"

#include <cstdlib>
#include <string>

using platform::desktop::x11::DigitizerReports;
using platform::desktop::x11::PointerStep;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  DigitizerReports reports;
  while (in.remaining_bytes() > 0) {
    const std::string report = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 120));
    const auto* bytes = reinterpret_cast<const uint8_t*>(report.data());
    const PointerStep step = reports.Take(bytes, report.size());
    const bool pointer =
        !report.empty() && ((bytes[0] == 1 && report.size() == 102) || (bytes[0] == 2 && report.size() == 12));
    if (step.pointer != pointer) std::abort();
    if (!step.pointer && (step.move || step.button != 0)) std::abort();
    if (step.button != 0 && step.button != 1 && step.button != 3) std::abort();
    if (in.ConsumeBool()) reports.Reset();
  }
  return 0;
}
