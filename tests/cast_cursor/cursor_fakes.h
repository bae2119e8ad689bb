/*
 * Lets tests drive cursor code without a real capture: they set the source's shape and position by
 * hand and read back what reached the sink. Show makes a shape pending, TakeCursorShape hands it
 * out once, and ResendCursorShape makes the cached copy pending again. The record builders share
 * no code with the program's own, so a mistake there is not repeated in the expected bytes.
 */
#pragma once
// A scripted frame source and a recording sink for the cursor thread, and an independent
// writer of the cursor stream's records.
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cast/cursor/cursor_streamer.h"
#include "host/cast/cursor/desktop_settle.h"

namespace cursor_test {

class FakeCursorSource : public host::ICursorSource {
 public:
  bool TakeCursorShape(host::RawCursorShape* shape) override {
    // Without a pending shape the output is left untouched.
    if (!pending) return false;
    *shape = *pending;
    pending.reset();
    return true;
  }
  bool ResendCursorShape() override {
    // Counts every request, including those that find no cached shape.
    ++resends;
    if (!cached) return false;
    pending = cached;
    return true;
  }
  bool PollDriverCursor(bool* visible, int32_t* x, int32_t* y) override {
    // The outputs are written only when the driver answers; otherwise the caller's values stay.
    if (!driverAnswers) return false;
    *visible = driverVisible;
    *x = driverX;
    *y = driverY;
    return true;
  }
  int32_t DesktopLeft() const override { return left; }
  int32_t DesktopTop() const override { return top; }
  int32_t DesktopWidth() const override { return width; }
  int32_t DesktopHeight() const override { return height; }

  // A new shape from the capture: pending and cached.
  void Show(const host::RawCursorShape& s) { pending = cached = s; }

  std::optional<host::RawCursorShape> pending, cached;
  int resends = 0;
  bool driverAnswers = false, driverVisible = false;
  int32_t driverX = 0, driverY = 0;
  int32_t left = 0, top = 0, width = 1920, height = 1080;
};

class RecordingSink : public host::ICursorSink {
 public:
  void Send(const std::vector<uint8_t>& record) override {
    // The cursor thread can send while a test takes the records, so all three methods lock.
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(record);
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
  }
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard<std::mutex> lock(mu);
    auto out = std::move(records);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    records.clear();
    return out;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> records;
  bool stopped = false;
};

// ---- the wire format, written from its description ----

inline void Le32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
  b.push_back((v >> 16) & 0xFF);
  b.push_back((v >> 24) & 0xFF);
}
inline void LeF(std::vector<uint8_t>& b, float f) {
  uint32_t v;
  // Copies the bit pattern, so 0.5f, 0x3F000000, is written as 0, 0, 0, 0x3F.
  std::memcpy(&v, &f, 4);
  Le32(b, v);
}

inline std::vector<uint8_t> Position(float x, float y, int32_t w, int32_t h) {
  // One kind byte and four 32-bit fields, 17 bytes in all.
  std::vector<uint8_t> b{1};
  LeF(b, x);
  LeF(b, y);
  Le32(b, static_cast<uint32_t>(w));
  Le32(b, static_cast<uint32_t>(h));
  return b;
}

inline uint64_t ReadHash(const std::vector<uint8_t>& rec) {
  uint64_t v = 0;
  // The hash is little-endian in bytes 1 to 8, after the kind byte, so reading starts at the top
  // byte. A shorter record makes at() throw.
  for (int i = 8; i >= 1; --i) v = v << 8 | rec.at(i);
  return v;
}

inline std::vector<uint8_t> Kinds(const std::vector<std::vector<uint8_t>>& recs) {
  std::vector<uint8_t> k;
  // An empty record shows as kind 0.
  for (const auto& r : recs) k.push_back(r.empty() ? 0 : r[0]);
  return k;
}

// A 32-bit colour shape of w x h filled with one BGRA pixel value.
inline host::RawCursorShape SolidShape(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r, uint8_t a,
                                       int32_t hotX = 0, int32_t hotY = 0) {
  host::RawCursorShape s;
  s.type = host::kShapeColour;
  s.width = w;
  s.height = h;
  // Rows have no padding, so the byte count is exactly w * h * 4.
  s.pitch = w * 4;
  s.hotX = hotX;
  s.hotY = hotY;
  for (uint32_t i = 0; i < w * h; ++i) s.bytes.insert(s.bytes.end(), {b, g, r, a});
  return s;
}

// A monochrome I-beam: only transparent (AND 1, XOR 0) and inverting (AND 1, XOR 1) pixels.
inline host::RawCursorShape IBeam(uint32_t w = 8, uint32_t h = 8) {
  host::RawCursorShape s;
  s.type = host::kShapeMonochrome;
  s.width = w;
  // The buffer holds h AND rows followed by h XOR rows, and the height covers both.
  s.height = h * 2;
  // Four bytes per row hold up to 32 pixels.
  s.pitch = 4;
  s.bytes.assign(static_cast<size_t>(s.pitch) * h * 2, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) s.bytes[y * s.pitch + x / 8] |= 0x80 >> (x % 8);  // AND all 1
    // The leftmost pixel is the top bit. For 8x8 the column is x = 4, so rows 8 to 15 get 0x08.
    s.bytes[(h + y) * s.pitch + (w / 2) / 8] |= 0x80 >> ((w / 2) % 8);                  // XOR column
  }
  return s;
}

}  // namespace cursor_test
