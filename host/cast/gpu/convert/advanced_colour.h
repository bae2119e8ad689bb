#pragma once
// Finding the virtual monitor's display and its display path, for the colour-mode switch.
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

}  // namespace host
