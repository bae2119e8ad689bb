/*
 * Queues captured blocks for one reader and packs them into READ_SPEAKER replies. Push adds at the
 * back and drops from the front when full; Take merges blocks of one format from the front and
 * writes the header last, when the byte count is known. Both record lost audio in gap_, which the
 * next reply reports.
 */
#include "drivers/audio/speaker_blocks.h"

#include <algorithm>
#include <cstring>

namespace qelaudio {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void WriteBlockHeader(const SpeakerFormat& format, uint8_t flags, uint32_t pcmBytes, uint64_t captureTime,
                      uint8_t* out) {
  // Clears the reserved bytes, which no line below writes. out must have room for the whole
  // header.
  std::memset(out, 0, kBlockHeaderBytes);
  Put32(out, kBlockVersion);
  Put32(out + 4, static_cast<uint32_t>(kBlockHeaderBytes));
  Put32(out + 8, format.rate);
  Put16(out + 12, format.channels);
  Put16(out + 14, format.bits);
  out[18] = static_cast<uint8_t>(flags | (format.isFloat ? kFlagFloat : 0));
  Put32(out + 20, format.serial);
  Put32(out + 24, pcmBytes);
  Put64(out + 40, captureTime);
}

void ReaderQueue::Push(const SpeakerBlock& block) {
  blocks_.push_back(block);
  while (blocks_.size() > kMaxQueuedBlocks) {
    blocks_.pop_front();
    gap_ = true;
  }
}

void ReaderQueue::Reset() {
  blocks_.clear();
  gap_ = false;
}

size_t ReaderQueue::Take(uint8_t* out, size_t cap) {
  if (blocks_.empty() || cap < kBlockHeaderBytes) return 0;
  const SpeakerFormat format = blocks_.front().format;
  const uint64_t time = blocks_.front().captureTime;
  // At least 1, so an empty format can't cause a division by zero.
  const size_t frameBytes = std::max<size_t>(1, format.FrameBytes());
  // Rounded down to whole frames: with 4-byte frames and a cap of 1050, 1002 bytes remain and 1000
  // are used.
  const size_t room = (cap - kBlockHeaderBytes) / frameBytes * frameBytes;
  uint8_t flags = gap_ ? kFlagGap : 0;
  // Cleared before copying, so a cut further down marks the next reply and not this one.
  gap_ = false;
  size_t used = 0;
  bool first = true;
  while (!blocks_.empty() && blocks_.front().format == format) {
    const std::vector<uint8_t>& pcm = blocks_.front().pcm;
    const size_t whole = pcm.size() / frameBytes * frameBytes;
    if (!first && used + whole > room) break;  // the next request takes it
    const size_t n = std::min(whole, room - used);
    if (n > 0) std::memcpy(out + kBlockHeaderBytes + used, pcm.data(), n);
    used += n;
    blocks_.pop_front();
    first = false;
    if (n < whole) {
      gap_ = true;  // the rest of this block did not fit
      break;
    }
  }
  WriteBlockHeader(format, flags, static_cast<uint32_t>(used), time, out);
  return kBlockHeaderBytes + used;
}

}  // namespace qelaudio
