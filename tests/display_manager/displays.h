#pragma once
// Displays the display-manager tests put on the shared desktop.
#include <vector>

#include "platform/display/display_config.h"

namespace display_manager_test {

using platform::display::Display;
using platform::display::Mode;

// 128 bytes with the EDID header and the manufacturer id "QEL".
inline std::vector<uint8_t> QelEdid() {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, e.begin());
  e[8] = 0x44;
  e[9] = 0xAC;
  e[10] = 0x01;
  return e;
}

// The machine's own 1920x1080 display, placed at the origin (add it with placeExplicitly).
inline Display RealDisplay(bool primary, const char* model = "SIM0001") {
  Display d;
  d.adapterId = "PCI\\VEN_1234&DEV_0001";
  d.monitorId = std::string("MONITOR\\") + model + "\\{d00d}";
  d.friendlyName = "Generic PnP Monitor";
  d.adapterLuid = 0x0000000500000007ull;
  d.mode = {1920, 1080, 60};
  d.modes = {d.mode};
  d.primary = primary;
  return d;
}

inline Display VirtualDisplay(uint32_t w, uint32_t h) {
  Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = "MONITOR\\QEL0001\\{c0ffee}";
  d.friendlyName = "QEL Display";
  d.adapterLuid = 0x0000000500000009ull;
  d.edid = QelEdid();
  d.mode = {w, h, 60};
  d.modes = {d.mode};
  d.virtualMonitor = true;
  return d;
}

// A primary display with two rates at 1920x1080, a smaller size, a 16-bit and an interlaced mode.
inline Display ModesDisplay() {
  Display d = RealDisplay(true);
  d.modes = {{1920, 1080, 60}, {1920, 1080, 144}, {1280, 720, 60}, {1920, 1080, 60, 16}, {1920, 1080, 60, 32, true}};
  return d;
}

// An empty desktop and no injected results.
inline void ResetDesktop() {
  platform::display::ChangeTopology([](platform::display::Topology& t) {
    t.displays.clear();
    return true;
  });
  platform::display::SetFaults({});
}

}  // namespace display_manager_test
