#pragma once
// mutter's monitor configuration as org.gnome.Mutter.DisplayConfig.GetCurrentState answers it:
// the monitors (connector, vendor, product, serial, modes), the logical monitors that place them
// (position, scale, transform, primary) and the layout mode. Parsing takes what it can read and
// leaves out entries of the wrong shape; it never trusts the bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _GVariant GVariant;

namespace platform::display::mutter {

struct MonitorId {
  std::string connector, vendor, product, serial;
  bool operator==(const MonitorId&) const = default;
};

struct MonitorMode {
  std::string id;  // "1920x1080@60.000"
  int32_t width = 0, height = 0;
  double refresh = 0;
  double preferredScale = 1;
  std::vector<double> scales;
  bool current = false, preferred = false, interlaced = false;
};

struct Monitor {
  MonitorId id;
  std::vector<MonitorMode> modes;
  std::string displayName;
  bool builtin = false;
  const MonitorMode* Current() const;
  const MonitorMode* Preferred() const;
};

struct LogicalMonitor {
  int32_t x = 0, y = 0;
  double scale = 1;
  uint32_t transform = 0;  // 0 normal, 1..3 turned by 90° steps, 4..7 flipped too
  bool primary = false;
  std::vector<MonitorId> monitors;
};

struct MonitorsState {
  uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<LogicalMonitor> logical;
  uint32_t layoutMode = 2;  // 1 logical (positions in scaled pixels), 2 physical
  bool globalScaleRequired = false;
  bool layoutModeChangeable = false;  // "supports-changing-layout-mode"

  const Monitor* FindMonitor(const std::string& connector) const;
  // The logical monitor that shows the connector's monitor; none when it is off.
  const LogicalMonitor* LogicalOf(const std::string& connector) const;
};

// The reply's GVariant of type (ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv});
// none when it has another type.
std::optional<MonitorsState> ParseCurrentState(GVariant* reply);
// The same from the reply's serialised bytes (what the bus carried).
std::optional<MonitorsState> ParseCurrentStateBytes(const uint8_t* data, size_t size);

}  // namespace platform::display::mutter
