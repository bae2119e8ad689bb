#pragma once
// Finding the virtual monitor's display and its display path, and reading and switching the
// colour mode of a display's target through the display configuration.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/display/display_config.h"

namespace host {

// The upper-cased device id contains "QEL".
bool IsVirtualMonitorId(const std::u16string& deviceId);
// GDI name of the first display attached to the desktop whose first monitor's id is the
// virtual monitor's; empty when none.
std::u16string FindVirtualMonitorGdiName();
// The first active display path whose source carries exactly this GDI name.
std::optional<platform::display::PathInfo> FindDisplayPath(const std::u16string& gdiName);

struct AdvancedColorInfo {
  bool valid = false;  // a display path was found
  bool supported = false;
  bool hdrSupported = false;
  bool wideColorSupported = false;
  int activeMode = 0;  // 0 SDR, 1 wide colour, 2 HDR
  uint32_t bitsPerColorChannel = 0;
};

// "SDR", "WCG 10-bit", "HDR".
const char* ColourModeName(int mode);

// All zero when the display has no path.
AdvancedColorInfo GetAdvancedColorInfo(const std::u16string& gdiName);
// 1000 = 80 nits; 0 without a path or when the query fails.
uint32_t GetSdrWhiteLevel(const std::u16string& gdiName);
// True when the system took the new state.
bool SetAdvancedColorState(const std::u16string& gdiName, bool enable);
bool SetWideColorState(const std::u16string& gdiName, bool enable);

}  // namespace host
