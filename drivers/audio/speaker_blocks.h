#pragma once
// What the virtual speaker captured, as READ_SPEAKER hands it out: 10 ms blocks in the
// speaker's mix format, queued per reader, and the block layout of a completed request
// (little-endian): u32 version 1, u32 header size 48, u32 rate, u16 channels, u16 bits,
// [16..17] 0, u8 flags (bit 0 float samples, bit 1 a gap before this block; bit 2, protected
// content, never: nothing here is protected), [19] 0, u32 format serial, u32 PCM bytes, [28..39] 0, u64 performance-counter time
// of capture; then the PCM.
//
// Lifetimes: plain values; the device's lock guards every queue.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qelaudio {

inline constexpr uint32_t kBlockVersion = 1;
inline constexpr size_t kBlockHeaderBytes = 48;
inline constexpr size_t kReadBufferBytes = 131120;  // 128 KiB of PCM and the header
inline constexpr uint8_t kFlagFloat = 0x01;
inline constexpr uint8_t kFlagGap = 0x02;
// A reader that falls further behind than this loses its oldest audio.
inline constexpr size_t kMaxQueuedBlocks = 20;

struct SpeakerFormat {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;  // container bits per sample
  bool isFloat = false;
  uint32_t serial = 0;  // changes with the format
  uint32_t FrameBytes() const { return uint32_t{channels} * bits / 8; }
  bool operator==(const SpeakerFormat&) const = default;
};

struct SpeakerBlock {
  SpeakerFormat format;
  uint64_t captureTime = 0;  // performance counter
  std::vector<uint8_t> pcm;  // whole frames
};

// One reader's blocks not yet handed out.
class ReaderQueue {
 public:
  // Adds a block; beyond kMaxQueuedBlocks the oldest goes and a gap is marked.
  void Push(const SpeakerBlock& block);
  bool Empty() const { return blocks_.empty(); }
  size_t Size() const { return blocks_.size(); }
  // Forgets everything queued and any gap (a reader that starts again).
  void Reset();
  // Writes the next block into out (cap bytes, at least kBlockHeaderBytes): the oldest block
  // and the ones after it of the same format while they fit, as one block. Frames that do not
  // fit are lost (a gap before the next block). Returns the bytes written; 0 when nothing
  // is queued or cap is below the header.
  size_t Take(uint8_t* out, size_t cap);

 private:
  std::deque<SpeakerBlock> blocks_;
  bool gap_ = false;
};

// The header of a block with `pcmBytes` of PCM.
void WriteBlockHeader(const SpeakerFormat& format, uint8_t flags, uint32_t pcmBytes, uint64_t captureTime,
                      uint8_t* out);

}  // namespace qelaudio
