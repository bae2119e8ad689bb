/*
 * Fixes the byte layout shared with callers of the control interface and with the report
 * descriptor. A submission is a header followed by count records of 90 bytes; a record has room
 * for all three input kinds, and its kind selects the fields that are read. Packing and the size
 * assertions keep padding out, and a report struct may only change together with the descriptor.
 */
#pragma once
// The virtual HID driver's control payloads and input reports (little-endian, packed).
#include <cstdint>

namespace qelhid {

inline constexpr uint32_t kIoctlSubmit = 0xBA000;
inline constexpr uint32_t kIoctlGetInfo = 0xB6004;
inline constexpr uint32_t kIoctlSetLease = 0xBA008;

inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kCaps = 3;
inline constexpr uint32_t kMaxContacts = 10;
inline constexpr uint32_t kLogicalMax = 0x7FFF;
// Limits a submission to 8 + 32 * 90 = 2888 meaningful bytes.
inline constexpr uint32_t kMaxRecords = 32;
inline constexpr uint32_t kDefaultLeaseMs = 3000;
inline constexpr uint32_t kMinLeaseMs = 1000;
inline constexpr uint32_t kMaxLeaseMs = 30000;

inline constexpr uint32_t kKindTouch = 1;
inline constexpr uint32_t kKindPen = 2;
inline constexpr uint32_t kKindKeyboard = 3;

#pragma pack(push, 1)

struct HidContact {
  uint8_t id;
  uint8_t flags;  // bit 0 down, bit 1 unconfident
  uint16_t x;
  uint16_t y;
};

struct HidInputRecord {
  uint32_t kind;
  // Values above 10 are cut to 10 when the touch report is built.
  uint32_t contactCount;
  HidContact contacts[10];
  uint32_t penFlags;  // bit 0 tip, 1 barrel, 2 invert, 3 eraser, 4 in range
  uint16_t penX;
  uint16_t penY;
  uint16_t pressure;
  int16_t tiltX;
  int16_t tiltY;
  uint8_t modifiers;
  uint8_t keys[6];
  uint8_t unused;
};
// Unpacked, the four-byte alignment would round this up to 92 and shift every record after the
// first.
static_assert(sizeof(HidInputRecord) == 90);

struct HidSubmitHeader {
  uint32_t version;
  uint32_t count;
};
static_assert(sizeof(HidSubmitHeader) == 8);

struct HidLeaseRequest {
  uint32_t version;
  uint32_t leaseMs;
};
static_assert(sizeof(HidLeaseRequest) == 8);

struct HidInfoReply {
  uint32_t caps;
  uint32_t ready;
  uint32_t maxContacts;
  uint32_t logicalMax;
  uint64_t submit;
  uint64_t report;
  uint32_t leaseMs;
  uint32_t leaseExpired;
};
static_assert(sizeof(HidInfoReply) == 40);

// Ten bytes, in the order of one finger collection in the descriptor.
struct HidTouchSlot {
  uint8_t flags;  // bit 0 confidence, bit 1 tip switch, bit 2 in range
  uint8_t id;
  uint16_t x;
  uint16_t y;
  uint16_t width;
  uint16_t height;
};

// Sent at full length whatever the contact count: 1 + 10 * 10 + 1 = 102.
struct HidTouchReport {
  uint8_t reportId;  // 1
  HidTouchSlot slots[10];
  uint8_t contactCount;
};
static_assert(sizeof(HidTouchReport) == 102);

struct HidPenReport {
  uint8_t reportId;  // 2
  uint8_t buttons;   // bit 0 tip, 1 barrel, 2 eraser, 3 invert, 4 in range
  uint16_t x;
  uint16_t y;
  uint16_t pressure;
  int16_t tiltX;
  int16_t tiltY;
};
static_assert(sizeof(HidPenReport) == 12);

struct HidKeyboardReport {
  uint8_t reportId;  // 3
  uint8_t modifiers;
  // Matches the descriptor's constant byte between modifiers and keys.
  uint8_t reserved;
  uint8_t keys[6];
};
static_assert(sizeof(HidKeyboardReport) == 9);

#pragma pack(pop)

}  // namespace qelhid
