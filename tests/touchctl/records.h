#pragma once
// Decoding of the submit batches and lease requests touchctl sends, read from
// the bytes at the offsets the driver expects.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace touchctl_test {

inline uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

struct Rec {
  uint32_t kind = 0;
  // touch
  uint32_t contacts = 0;
  uint8_t id = 0, down = 0;
  uint16_t x = 0, y = 0;
  // pen
  uint32_t penFlags = 0;
  uint16_t penX = 0, penY = 0, pressure = 0;
  // keyboard
  uint8_t mods = 0;
  std::array<uint8_t, 6> keys{};
  bool otherBytesZero = true;  // nothing set outside the fields of the kind
};

// One batch of one record (98 bytes, version 1, count 1); fails the test otherwise.
inline Rec DecodeBatch(const std::vector<uint8_t>& b) {
  Rec r;
  EXPECT_EQ(b.size(), 98u);
  if (b.size() != 98u) return r;
  EXPECT_EQ(U32(b, 0), 1u) << "version";
  EXPECT_EQ(U32(b, 4), 1u) << "count";
  std::vector<uint8_t> rec(b.begin() + 8, b.end());
  r.kind = U32(rec, 0);
  std::vector<bool> used(90, false);
  auto use = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i) used[i] = true;
  };
  use(0, 4);
  if (r.kind == 1) {
    r.contacts = U32(rec, 4);
    r.id = rec[8];
    r.down = rec[9];
    r.x = U16(rec, 10);
    r.y = U16(rec, 12);
    use(4, 10);
  } else if (r.kind == 2) {
    r.penFlags = U32(rec, 68);
    r.penX = U16(rec, 72);
    r.penY = U16(rec, 74);
    r.pressure = U16(rec, 76);
    use(68, 10);
  } else if (r.kind == 3) {
    r.mods = rec[82];
    for (int i = 0; i < 6; ++i) r.keys[i] = rec[83 + i];
    use(82, 7);
  }
  for (size_t i = 0; i < 90; ++i)
    if (!used[i] && rec[i] != 0) r.otherBytesZero = false;
  return r;
}

inline std::string Describe(const Rec& r) {
  char text[160];
  if (r.kind == 1)
    std::snprintf(text, sizeof(text), "touch n=%u id=%u down=%u (%u,%u)", r.contacts, r.id, r.down, r.x, r.y);
  else if (r.kind == 2)
    std::snprintf(text, sizeof(text), "pen flags=0x%02X (%u,%u) p=%u", r.penFlags, r.penX, r.penY, r.pressure);
  else if (r.kind == 3)
    std::snprintf(text, sizeof(text), "key mods=0x%02X %02X %02X %02X %02X %02X %02X", r.mods, r.keys[0], r.keys[1],
                  r.keys[2], r.keys[3], r.keys[4], r.keys[5]);
  else
    std::snprintf(text, sizeof(text), "kind %u", r.kind);
  return std::string(text) + (r.otherBytesZero ? "" : " +stray bytes");
}

// What Describe gives for touchctl's one-contact touch record.
inline std::string Touch(bool down, unsigned x, unsigned y) {
  return "touch n=1 id=0 down=" + std::to_string(down ? 1 : 0) + " (" + std::to_string(x) + "," + std::to_string(y) +
         ")";
}

// What Describe gives for a keyboard record.
inline std::string Key(unsigned mods, std::vector<unsigned> keys) {
  keys.resize(6, 0);
  char text[80];
  std::snprintf(text, sizeof(text), "key mods=0x%02X %02X %02X %02X %02X %02X %02X", mods, keys[0], keys[1], keys[2],
                keys[3], keys[4], keys[5]);
  return text;
}

}  // namespace touchctl_test
