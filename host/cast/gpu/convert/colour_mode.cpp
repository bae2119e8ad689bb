/*
 * Moves the virtual monitor from its current colour mode towards the wanted one and returns the
 * mode read back from the system. The active mode is switched off, wide colour is switched on if
 * wanted, and the state is then polled until it matches or the tries run out. The pauses go
 * through a callback whose false answer ends the work early.
 */
#include "host/cast/gpu/convert/colour_mode.h"

#include <string>
#include <thread>

#include "host/cast/gpu/convert/advanced_colour.h"
#include "host/process_log.h"

namespace host {

int ApplyVirtualMonitorColour(int wanted) {
  return ApplyVirtualMonitorColour(wanted, [](std::chrono::milliseconds ms) {
    std::this_thread::sleep_for(ms);
    return true;
  });
}

int ApplyVirtualMonitorColour(int wanted, const std::function<bool(std::chrono::milliseconds)>& sleep) {
  using std::chrono::milliseconds;
  std::u16string name = FindVirtualMonitorGdiName();
  if (name.empty()) {
    // SDR needs no wait for the monitor, as the answer is 0 either way.
    if (wanted == 0) return 0;
    // Up to 15 pauses of 100 ms, so about 1.5 s.
    for (int i = 0; i < 15 && name.empty(); ++i) {
      if (!sleep(milliseconds(100))) return 0;
      name = FindVirtualMonitorGdiName();
    }
    if (name.empty()) {
      Log().Line(std::string("[color] khong thay man ao QEL de dat che do ") + ColourModeName(wanted));
      return 0;
    }
  }

  AdvancedColorInfo info = GetAdvancedColorInfo(name);
  if (!info.valid) return 0;
  const int current = info.activeMode;
  if (current == wanted) return current;
  if (wanted == 1 && !info.wideColorSupported) {
    Log().Line("[10bit] Windows khong cho bat mau rong (WCG) cho man ao -> giu desktop 8-bit, chi nen 10-bit");
    // Here current is 0 or 2: SDR is left alone, HDR falls back to SDR.
    if (current != 2) return current;
    wanted = 0;
  }

  bool ok = true;
  if (current == 2)
    ok = SetAdvancedColorState(name, false);
  else if (current == 1)
    ok = SetWideColorState(name, false);
  if (ok && wanted == 1) ok = SetWideColorState(name, true);
  if (!ok) {
    Log().Line(std::string("[color] dat che do ") + ColourModeName(wanted) + " cho man ao THAT BAI");
    // The mode is read again because switching off may have worked before switching on failed.
    return GetAdvancedColorInfo(name).activeMode;
  }

  // At most 30 pauses of 50 ms; running out is not an error but adds a note to the line below.
  for (int i = 0; i < 30; ++i) {
    info = GetAdvancedColorInfo(name);
    if (info.activeMode == wanted) break;
    if (!sleep(milliseconds(50))) return GetAdvancedColorInfo(name).activeMode;
  }
  if (!sleep(milliseconds(150))) return GetAdvancedColorInfo(name).activeMode;
  info = GetAdvancedColorInfo(name);
  std::string line = std::string("[color] man ao -> ") + ColourModeName(wanted) + " (Windows: " +
                     ColourModeName(info.activeMode) + ", " + std::to_string(info.bitsPerColorChannel) + " bit";
  if (wanted == 1) line += ", SDR white level " + std::to_string(GetSdrWhiteLevel(name));
  line += ")";
  if (info.activeMode != wanted) line += " - chua thay Windows xac nhan";
  Log().Line(line);
  return info.activeMode;
}

}  // namespace host
