#pragma once
// The health of the virtual HID device as the device tree shows it: its top-level collections
// (touch, pen, keyboard) with their problem numbers.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/value.h"

namespace host {

struct HidHealthPart {
  std::string kind;  // "touch", "pen", "keyboard", "other"
  std::string id;    // the instance id as listed
  uint32_t problem = 0;
  bool disabled = false;
};

struct HidHealth {
  bool installed = false;
  std::vector<HidHealthPart> parts;
  // What serves the device's input: "device" (a HID device of the system, bound to the
  // virtual monitor), "pointer" (the desktop's pointer on the virtual monitor) or empty.
  std::string delivery;
};

// Whether one of the node's hardware ids names the virtual HID device.
bool IsVirtualHidParent(const std::string& instanceId);
HidHealth HidHealthReport();
engine::EncodableMap HidHealthMap(const HidHealth& health);

}  // namespace host
