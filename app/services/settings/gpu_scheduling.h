#pragma once
// Whether hardware-accelerated GPU scheduling is switched off ("HwSchMode" of the graphics
// drivers' key: 1 off, 2 on).
#include <optional>

namespace app {

class GpuScheduling {
 public:
  static constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  static constexpr const char* kValue = "HwSchMode";

  // The DWORD value; none when the key or value is missing or has another type.
  static std::optional<int> hwSchMode();
  // True only when the value says off; a missing value does not count.
  static bool isExplicitlyOff() { return hwSchMode() == 1; }
};

}  // namespace app
