#pragma once

namespace host {

inline constexpr const char* kVirtualDisplayInterface = "{A422AA4F-6F1E-49C2-A415-F64C47AC6E87}";
inline constexpr unsigned kIoctlUnplug = 0x22A008;

// Unplugs the virtual monitor through the first control interface of the display driver.
// Does nothing when the driver has none or it cannot be opened; the result is not looked at.
void UnplugVirtualDisplay();

}  // namespace host
