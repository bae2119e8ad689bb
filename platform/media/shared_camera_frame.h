#pragma once
// The webcam's shared frame: one named section that the main program writes NV12 frames into
// and the camera source reads them from. A fixed layout both sides follow byte for byte:
// a 120-byte header, then three slots of one 1920x1080 NV12 frame each. Little-endian,
// naturally aligned, no gaps.
#include <cstddef>
#include <cstdint>

namespace platform::camframe {

inline constexpr const char* kSectionName = "Global\\QEL_VCam_SharedFrame_v2";
inline constexpr const char* kSectionSddl = "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GRGW;;;IU)";
inline constexpr uint32_t kMagic = 0x564C4551;  // "QELV"
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kMaxWidth = 1920;
inline constexpr uint32_t kMaxHeight = 1080;
inline constexpr uint32_t kSlotCount = 3;
inline constexpr uint32_t kSlotSize = kMaxWidth * kMaxHeight * 3 / 2;  // 3,110,400
inline constexpr size_t kHeaderSize = 120;
inline constexpr size_t kSectionSize = kHeaderSize + size_t(kSlotCount) * kSlotSize;  // 9,331,320
// A consumer counts as reading while its last read stamp is at most this old.
inline constexpr int64_t kConsumerFreshMs = 1500;
// A frame older than this is no frame.
inline constexpr int64_t kFrameFreshMs = 1000;

struct SharedFrameSlot {
  uint32_t sequence;
  uint32_t width;
  uint32_t height;
  uint32_t byteLength;
};

struct SharedFrameHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t maxWidth;
  uint32_t maxHeight;
  uint32_t slotCount;
  uint32_t slotSize;
  uint32_t latestSeq;
  uint32_t writerActive;
  int64_t lastWriteQpc;
  int64_t qpcFrequency;
  int64_t lastReadQpc;
  uint32_t wantW;
  uint32_t wantH;
  uint32_t readCount;
  uint32_t readRealCount;
  SharedFrameSlot slots[3];
};
static_assert(sizeof(SharedFrameHeader) == kHeaderSize);
static_assert(offsetof(SharedFrameHeader, lastWriteQpc) == 32);
static_assert(offsetof(SharedFrameHeader, lastReadQpc) == 48);
static_assert(offsetof(SharedFrameHeader, wantW) == 56);
static_assert(offsetof(SharedFrameHeader, slots) == 72);

// Byte offset of slot i's frame data.
constexpr size_t SlotOffset(uint32_t i) { return kHeaderSize + size_t(i) * kSlotSize; }

// Age in milliseconds of a performance-counter stamp: (now - stamp) * 1000 / frequency, where
// frequency is the header's, or the system's when the header has none. Saturates instead of
// overflowing on stamps another process wrote.
inline int64_t StampAgeMs(int64_t now, int64_t stamp, int64_t headerFrequency, int64_t systemFrequency) {
  const __int128 frequency = headerFrequency > 0 ? headerFrequency : (systemFrequency > 0 ? systemFrequency : 1);
  const __int128 age = (static_cast<__int128>(now) - stamp) * 1000 / frequency;
  if (age > INT64_MAX) return INT64_MAX;
  if (age < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(age);
}

}  // namespace platform::camframe
