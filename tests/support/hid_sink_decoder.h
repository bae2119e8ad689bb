#pragma once
// Reads the virtual HID device's reports as the system's HID consumer would:
// touch report 1 (ten slots {flags, id, x, y, width, height}, contact count),
// pen report 2 (buttons, x, y, pressure, tilts), keyboard report 3 (modifiers,
// reserved, six keys). Decoded from the report bytes in the system's sink
// (platform/wdf/vhf.h), independently of the driver's own structures.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/wdf/vhf.h"

namespace testing_support {

struct HidContactSlot {
  uint8_t id = 0;
  bool confidence = false;
  bool tip = false;
  bool inRange = false;
  uint16_t x = 0, y = 0, width = 0, height = 0;
};

struct HidTouchFrame {
  std::vector<HidContactSlot> contacts;  // the first `contact count` slots
};

struct HidPenFrame {
  bool tip = false, barrel = false, eraser = false, invert = false, inRange = false;
  uint16_t x = 0, y = 0, pressure = 0;
  int16_t tiltX = 0, tiltY = 0;
};

struct HidKeyFrame {
  uint8_t modifiers = 0;
  std::vector<uint8_t> keys;  // the non-zero key usages
};

// One report, decoded; kind 0 for a report this decoder does not know (or of the wrong length).
struct HidFrame {
  int kind = 0;  // 1 touch, 2 pen, 3 keyboard
  HidTouchFrame touch;
  HidPenFrame pen;
  HidKeyFrame keys;
  std::vector<uint8_t> bytes;
};

HidFrame DecodeHidReport(const std::vector<uint8_t>& bytes);
std::vector<HidFrame> DecodeHidReports(const std::vector<platform::vhf::SinkReport>& reports);

// Follows the reports as the system's input stack does and writes what
// changes as short event texts, in order:
//   "down <id> <x> <y>", "move <id> <x> <y>", "up <id>" (contacts; "up" when a
//   contact leaves the tip switch or the report);
//   "pen hover <x> <y>", "pen down <x> <y> <pressure>", "pen up", "pen out",
//   "barrel on"/"barrel off", "eraser on"/"eraser off";
//   "keys <modifiers hex> <k1,k2,...>" for each keyboard report that changes the keys.
class HidConsumer {
 public:
  void Apply(const HidFrame& frame);
  void ApplyAll(const std::vector<platform::vhf::SinkReport>& reports);
  const std::vector<std::string>& Events() const { return events_; }
  // Contact ids whose tip is down now.
  std::vector<uint8_t> ContactsDown() const;
  bool PenInRange() const { return pen_.inRange; }
  bool PenTip() const { return pen_.tip; }
  bool KeysDown() const { return keys_.modifiers != 0 || !keys_.keys.empty(); }

 private:
  std::map<uint8_t, HidContactSlot> down_;
  HidPenFrame pen_;
  HidKeyFrame keys_;
  std::vector<std::string> events_;
};

}  // namespace testing_support
