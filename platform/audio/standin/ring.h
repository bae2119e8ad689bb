#pragma once
// One endpoint's real-time ring in shared memory: a file below SystemRoot()/audio/rings that
// every process on the root maps. Frame f of the timeline plays at epoch + f / rate on the
// monotonic clock, so all processes agree on the play position. The ring holds 10 ms blocks of
// 32-bit float frames; each block carries the number of the block last written into its slot,
// so a block nobody wrote reads as silence and an old slot is never taken for a new block.
// Writers mix under an exclusive flock of the file, readers copy under a shared one: the kernel
// drops the lock of a process that dies, so no survivor waits on a dead one.
//
// A Ring object is one open of the file: one thread at a time (streams own theirs).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/audio_client.h"

namespace platform::audio::standin {

class Ring {
 public:
  static constexpr uint32_t kBlocks = 400;         // 4 s of 10 ms blocks
  static constexpr uint32_t kMaxAheadBlocks = 200;  // a writer stays within 2 s of the play position

  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // The endpoint's current ring, made afresh when there is none or it no longer fits the mix
  // format and validity. Callers hold StateLock. Null when the file cannot be made or mapped.
  static std::unique_ptr<Ring> OpenLocked(const std::string& endpointId, const WaveFormat& mix, int64_t validUntilNs,
                                          float volume, bool muted);
  // Ends the endpoint's current ring (its streams are invalidated); the next open makes a new one.
  // Callers hold StateLock.
  static void InvalidateLocked(const std::string& endpointId);
  // Updates the volume and mute that the current ring's readers apply. Callers hold StateLock.
  static void SetLevelLocked(const std::string& endpointId, float volume, bool muted);

  bool Invalid(int64_t nowNs) const;
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  uint32_t blockFrames() const { return blockFrames_; }
  // The play position at a monotonic time: frames since the epoch.
  int64_t FrameAt(int64_t nowNs) const;
  float volume() const;
  bool muted() const;

  // Adds (or, with replace, writes over) `count` frames from frame `at` on. Frames further than
  // kMaxAheadBlocks ahead of the play position, or in slots that already hold newer blocks,
  // are dropped.
  void Write(int64_t at, const float* frames, uint32_t count, bool replace);
  // Block `block` into out (blockFrames × channels); false and zeros when nobody wrote it.
  bool ReadBlock(int64_t block, float* out);
  // Frames [at, at + count) into out, zeros where nobody wrote.
  void ReadFrames(int64_t at, float* out, uint32_t count);

 private:
  struct Header;
  Ring() = default;
  static std::unique_ptr<Ring> Map(int fd);
  uint64_t* Stamps() const;
  float* Slot(uint64_t block) const;

  int fd_ = -1;
  void* base_ = nullptr;
  size_t size_ = 0;
  Header* h_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  uint32_t blockFrames_ = 0;
  int64_t epochNs_ = 0;
};

}  // namespace platform::audio::standin
