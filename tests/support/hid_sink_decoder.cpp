/*
 * Turns raw HID report bytes into typed frames, and those into a log of changes. Decoding keeps no
 * state, while HidConsumer compares each frame with the contacts, pen and keys it last saw, so
 * reports must be applied in the order they were sent. Frames of kind 0 change nothing.
 */
#include "tests/support/hid_sink_decoder.h"

#include <cstdio>

namespace testing_support {
namespace {

// Low byte first: 0x34, 0x12 give 0x1234. The caller must have checked that at + 1 is inside b.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

std::string Text(const char* format, int a, int b = 0, int c = 0, int d = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

}  // namespace

HidFrame DecodeHidReport(const std::vector<uint8_t>& bytes) {
  HidFrame f;
  f.bytes = bytes;
  if (bytes.empty()) return f;
  // One id byte, ten slots of ten bytes and one count byte make 102.
  if (bytes[0] == 1 && bytes.size() == 102) {
    f.kind = 1;
    // The cap keeps a larger count from reading past the ten slots; the last one covers bytes 91
    // to 100.
    const size_t count = bytes[101] > 10 ? 10 : bytes[101];
    for (size_t i = 0; i < count; ++i) {
      const size_t at = 1 + i * 10;
      HidContactSlot s;
      s.confidence = bytes[at] & 0x01;
      s.tip = bytes[at] & 0x02;
      s.inRange = bytes[at] & 0x04;
      s.id = bytes[at + 1];
      s.x = U16(bytes, at + 2);
      s.y = U16(bytes, at + 4);
      s.width = U16(bytes, at + 6);
      s.height = U16(bytes, at + 8);
      f.touch.contacts.push_back(s);
    }
  } else if (bytes[0] == 2 && bytes.size() == 12) {
    f.kind = 2;
    const uint8_t b = bytes[1];
    f.pen.tip = b & 0x01;
    f.pen.barrel = b & 0x02;
    f.pen.eraser = b & 0x04;
    f.pen.invert = b & 0x08;
    f.pen.inRange = b & 0x10;
    f.pen.x = U16(bytes, 2);
    f.pen.y = U16(bytes, 4);
    f.pen.pressure = U16(bytes, 6);
    // The cast brings back the sign: 0xFFFF becomes -1.
    f.pen.tiltX = int16_t(U16(bytes, 8));
    f.pen.tiltY = int16_t(U16(bytes, 10));
  } else if (bytes[0] == 3 && bytes.size() == 9) {
    f.kind = 3;
    f.keys.modifiers = bytes[1];
    // Byte 2 is the reserved one, so the keys start at 3.
    for (size_t i = 3; i < 9; ++i)
      if (bytes[i]) f.keys.keys.push_back(bytes[i]);
  }
  return f;
}

std::vector<HidFrame> DecodeHidReports(const std::vector<platform::vhf::SinkReport>& reports) {
  std::vector<HidFrame> out;
  for (const auto& r : reports) out.push_back(DecodeHidReport(r.bytes));
  return out;
}

void HidConsumer::Apply(const HidFrame& frame) {
  if (frame.kind == 1) {
    std::map<uint8_t, HidContactSlot> now;
    for (const auto& s : frame.touch.contacts)
      if (s.tip) now[s.id] = s;
    // Ups are logged before downs and moves, and the map gives each group in ascending id, not in
    // slot order. With 1 and 2 down, a frame with 2 moved and 3 new logs "up 1", "move 2", "down
    // 3", the last two with positions.
    for (const auto& [id, s] : down_)
      if (!now.count(id)) events_.push_back(Text("up %d", id));
    for (const auto& [id, s] : now) {
      auto was = down_.find(id);
      if (was == down_.end())
        events_.push_back(Text("down %d %d %d", id, s.x, s.y));
      else if (was->second.x != s.x || was->second.y != s.y)
        events_.push_back(Text("move %d %d %d", id, s.x, s.y));
    }
    down_ = std::move(now);
  } else if (frame.kind == 2) {
    const HidPenFrame& p = frame.pen;
    if (p.barrel != pen_.barrel) events_.push_back(p.barrel ? "barrel on" : "barrel off");
    if (p.eraser != pen_.eraser) events_.push_back(p.eraser ? "eraser on" : "eraser off");
    if (p.tip && !pen_.tip)
      events_.push_back(Text("pen down %d %d %d", p.x, p.y, p.pressure));
    else if (!p.tip && pen_.tip)
      events_.push_back("pen up");
    // Hover is logged on entering range, on a move and after a lift, so a lift within range gives
    // "pen up" and then "pen hover". Moves with the tip down log nothing.
    if (!p.tip && p.inRange && (!pen_.inRange || pen_.tip || pen_.x != p.x || pen_.y != p.y))
      events_.push_back(Text("pen hover %d %d", p.x, p.y));
    if (!p.inRange && pen_.inRange) events_.push_back("pen out");
    pen_ = p;
  } else if (frame.kind == 3) {
    // Keys are compared in report order, so the same keys in another order count as a change.
    // Modifiers 2 with keys 4 and 5 give "keys 02 4,5".
    if (frame.keys.modifiers != keys_.modifiers || frame.keys.keys != keys_.keys) {
      std::string list;
      for (uint8_t k : frame.keys.keys) list += (list.empty() ? "" : ",") + std::to_string(k);
      char mods[8];
      std::snprintf(mods, sizeof mods, "%02X", frame.keys.modifiers);
      events_.push_back("keys " + std::string(mods) + " " + list);
    }
    keys_ = frame.keys;
  }
}

void HidConsumer::ApplyAll(const std::vector<platform::vhf::SinkReport>& reports) {
  for (const auto& f : DecodeHidReports(reports)) Apply(f);
}

std::vector<uint8_t> HidConsumer::ContactsDown() const {
  std::vector<uint8_t> out;
  for (const auto& [id, s] : down_) out.push_back(id);
  return out;
}

}  // namespace testing_support
