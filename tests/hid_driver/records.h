/*
 * Builds the byte images that the tests send to the driver and decodes its info reply. Record
 * makes a blank 90-byte record, the touch, pen and key builders fill in their own region of it,
 * and Batch puts an 8-byte header with version and count before the records. Claimed counts can
 * differ from the data, which is how tests form malformed input.
 */
#pragma once
// SUBMIT batches and lease requests as raw bytes, laid out by the interface's
// offsets (not by the driver's structures).
#include <cstdint>
#include <cstring>
#include <vector>

namespace hidtest {

struct Contact {
  uint8_t id;
  uint8_t flags;  // bit 0 down, bit 1 unconfident
  uint16_t x, y;
};

// Little-endian; b must already reach at + 1, since nothing is appended.
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

inline std::vector<uint8_t> Record(uint32_t kind) {
  std::vector<uint8_t> r(90, 0);
  Put32(r, 0, kind);
  return r;
}

// contactCount may claim more contacts than are given (the rest stay zero).
inline std::vector<uint8_t> TouchRecord(const std::vector<Contact>& contacts, int contactCount = -1) {
  auto r = Record(1);
  Put32(r, 4, contactCount < 0 ? uint32_t(contacts.size()) : uint32_t(contactCount));
  for (size_t i = 0; i < contacts.size() && i < 10; ++i) {
    // Contacts take 6 bytes each from offset 8, so the tenth ends at byte 67, just before the pen
    // fields at 68.
    const size_t at = 8 + i * 6;
    r[at] = contacts[i].id;
    r[at + 1] = contacts[i].flags;
    Put16(r, at + 2, contacts[i].x);
    Put16(r, at + 4, contacts[i].y);
  }
  return r;
}

inline std::vector<uint8_t> PenRecord(uint32_t flags, uint16_t x, uint16_t y, uint16_t pressure = 0,
                                      int16_t tiltX = 0, int16_t tiltY = 0) {
  auto r = Record(2);
  Put32(r, 68, flags);
  Put16(r, 72, x);
  Put16(r, 74, y);
  Put16(r, 76, pressure);
  Put16(r, 78, uint16_t(tiltX));
  Put16(r, 80, uint16_t(tiltY));
  return r;
}

inline std::vector<uint8_t> KeyRecord(uint8_t modifiers, std::vector<uint8_t> keys) {
  auto r = Record(3);
  r[82] = modifiers;
  // Keys beyond the sixth are dropped.
  for (size_t i = 0; i < keys.size() && i < 6; ++i) r[83 + i] = keys[i];
  return r;
}

inline std::vector<uint8_t> Batch(const std::vector<std::vector<uint8_t>>& records, uint32_t version = 1,
                                  int count = -1) {
  std::vector<uint8_t> b(8, 0);
  Put32(b, 0, version);
  // A negative count means the real number of records; any other value is written as given.
  Put32(b, 4, count < 0 ? uint32_t(records.size()) : uint32_t(count));
  for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

inline std::vector<uint8_t> Lease(uint32_t ms, uint32_t version = 1) {
  std::vector<uint8_t> b(8, 0);
  Put32(b, 0, version);
  Put32(b, 4, ms);
  return b;
}

struct Info {
  uint32_t caps = 0, ready = 0, maxContacts = 0, logicalMax = 0;
  uint64_t submit = 0, report = 0;
  uint32_t leaseMs = 0, leaseExpired = 0;
};

inline Info ParseInfo(const std::vector<uint8_t>& b) {
  Info i;
  // A short reply gives an all-zero Info instead of a read past the end.
  if (b.size() < 40) return i;
  std::memcpy(&i.caps, &b[0], 4);
  std::memcpy(&i.ready, &b[4], 4);
  std::memcpy(&i.maxContacts, &b[8], 4);
  std::memcpy(&i.logicalMax, &b[12], 4);
  std::memcpy(&i.submit, &b[16], 8);
  std::memcpy(&i.report, &b[24], 8);
  std::memcpy(&i.leaseMs, &b[32], 4);
  std::memcpy(&i.leaseExpired, &b[36], 4);
  return i;
}

}  // namespace hidtest
