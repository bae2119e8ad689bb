#pragma once
// The device's input text ("t,1,d,32768,32768,0,0,0,0;..."), its mapping onto the desktop, and
// the virtual HID device's SUBMIT buffers built from touch frames and pen states.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// One record of the input text. Fields not read are 0.
struct InjectRecord {
  char kind = 0;    // 't' touch, 'p' pen tip, 'e' pen eraser, anything else mouse
  int32_t id = 0;
  char action = 0;  // d m u h c x, w (mouse wheel)
  int32_t x = 0, y = 0;  // 0..65535 of the target (not clamped here)
  int32_t p = 0;         // 0..1024
  int32_t tiltX = 0, tiltY = 0;
  int32_t buttons = 0;   // bit 0 barrel, bit 1 right button
  bool hasPressure = false;
  int32_t pressure = 0;      // field 10 when read
  int32_t pressure4096 = 0;  // field 10 when read and >= 0, else 4 * p; at most 4096
  int fields = 0;            // how many fields were read
};

// Reads one record as "%c,%d,%c,%d,%d,%d,%d,%d,%d,%d" would: reading stops at the first field
// that does not match. None for an empty record, one of fewer than five fields, or one holding a
// number that does not fit 32 bits; *why then says what was wrong (empty for an empty record).
std::optional<InjectRecord> ParseRecord(std::string_view text, std::string* why = nullptr);

// Calls fn for every ";"-separated piece of the text, in order.
void ForEachRecordText(std::string_view text, const std::function<void(std::string_view)>& fn);

struct TargetRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool Set() const { return w > 0 && h > 0; }
};

// Desktop position of a record's 0..65535 coordinates; none without a target.
struct DesktopPoint {
  int32_t x = 0, y = 0;
};
std::optional<DesktopPoint> MapToDesktop(const TargetRect& target, int32_t x, int32_t y);

// A 0..65535 coordinate on the HID scale 0..32767 (clamped first, truncated).
uint16_t ScaleToHid(int32_t v);

// ---- SUBMIT buffers ----

inline constexpr size_t kSubmitBytes = 98;
inline constexpr uint32_t kBatchVersion = 1;
inline constexpr uint32_t kRecordTouch = 1;
inline constexpr uint32_t kRecordPen = 2;
inline constexpr int kMaxContacts = 10;

inline constexpr uint32_t kPenTip = 0x01;
inline constexpr uint32_t kPenBarrel = 0x02;
inline constexpr uint32_t kPenInverted = 0x04;
inline constexpr uint32_t kPenEraser = 0x08;
inline constexpr uint32_t kPenInRange = 0x10;

using SubmitBuffer = std::array<uint8_t, kSubmitBytes>;

struct TouchContact {
  uint8_t id = 0;
  int32_t x = 0, y = 0;  // raw 0..65535
  bool touching = false;
  bool cancelled = false;
};

struct TouchFrame {
  std::array<TouchContact, kMaxContacts> contacts{};
  int count = 0;
};

struct PenReport {
  bool inRange = false, tip = false, barrel = false, eraser = false;
  int32_t x = 0, y = 0;  // raw 0..65535
  int32_t pressure = 0;  // 0..4096
  int32_t tiltX = 0, tiltY = 0;
};

uint32_t PenFlags(const PenReport& pen);
SubmitBuffer EncodeTouchRecord(const TouchFrame& frame);
SubmitBuffer EncodePenRecord(const PenReport& pen);

}  // namespace host
