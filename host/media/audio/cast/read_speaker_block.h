#pragma once
// One block of the virtual speaker's sound as the driver's READ_SPEAKER request returns it:
// a little-endian header of at least 48 bytes, then PCM.
#include <cstddef>
#include <cstdint>

namespace host {

inline constexpr size_t kReadSpeakerMinHeader = 48;
inline constexpr size_t kReadSpeakerBufferBytes = 131072 + 48;

inline constexpr uint8_t kSpeakerFlagFloat = 0x1;
inline constexpr uint8_t kSpeakerFlagGap = 0x2;
inline constexpr uint8_t kSpeakerFlagProtected = 0x4;

struct ReadSpeakerBlock {
  uint32_t headerSize = 0;
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  uint8_t flags = 0;
  uint32_t formatSerial = 0;
  uint32_t pcmBytes = 0;     // the smaller of what arrived and what the header counts
  uint64_t captureTime = 0;  // performance counter, 0 = none
  const uint8_t* pcm = nullptr;
};

// False for a block to skip: shorter than 48 bytes, a version other than 1, or a header size
// below 48 or beyond the block.
bool ParseReadSpeakerBlock(const uint8_t* data, size_t bytes, ReadSpeakerBlock* out);

}  // namespace host
