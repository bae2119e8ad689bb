/*
 * Checks a raw driver block and turns it into a ReadSpeakerBlock whose pcm points into the
 * caller's buffer, so the result lasts no longer than that buffer's contents.
 */
#include "host/media/audio/cast/read_speaker_block.h"

namespace host {
namespace {

// Built byte by byte, so the data needs no alignment and the host's byte order does not matter.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t U64(const uint8_t* p) { return static_cast<uint64_t>(U32(p)) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

}  // namespace

bool ParseReadSpeakerBlock(const uint8_t* data, size_t bytes, ReadSpeakerBlock* out) {
  // 48 bytes cover each fixed field read below; the last, the capture time, ends at byte 47.
  if (!data || !out || bytes < kReadSpeakerMinHeader) return false;
  if (U32(data) != 1) return false;
  const uint32_t header = U32(data + 4);
  if (header < kReadSpeakerMinHeader || header > bytes) return false;
  ReadSpeakerBlock b;
  b.headerSize = header;
  b.sampleRate = U32(data + 8);
  b.channels = U16(data + 12);
  b.bitsPerSample = U16(data + 14);
  b.flags = data[18];
  b.formatSerial = U32(data + 20);
  // Cannot wrap, as the header was found to be no larger than the block. With 1968 bytes arrived,
  // a 48-byte header and a count of 3840, pcmBytes becomes 1920.
  const size_t arrived = bytes - header;
  const uint32_t counted = U32(data + 24);
  b.pcmBytes = static_cast<uint32_t>(counted < arrived ? counted : arrived);
  b.captureTime = U64(data + 40);
  b.pcm = data + header;
  *out = b;
  return true;
}

}  // namespace host
