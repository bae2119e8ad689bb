// A reader's queue of speaker blocks: merged while the format holds, cut to whole frames that
// fit, the oldest dropped for a reader that falls behind, and the gap marked on the next block.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/audio/speaker_blocks.h"
#include "tests/audio_driver/audio_driver_fixture.h"

using audio_driver_test::Block;
using audio_driver_test::ParseBlock;
using namespace qelaudio;

namespace {

SpeakerBlock Make(uint32_t serial, uint32_t rate, uint16_t channels, size_t frames, uint8_t fill, uint64_t time) {
  SpeakerBlock b;
  b.format = {rate, channels, 32, true, serial};
  b.captureTime = time;
  b.pcm.assign(frames * channels * 4, fill);
  return b;
}

Block TakeInto(ReaderQueue& q, size_t cap, size_t* written = nullptr) {
  std::vector<uint8_t> out(cap + 16, 0xEE);
  const size_t n = q.Take(out.data(), cap);
  if (written) *written = n;
  EXPECT_EQ(out[cap], 0xEE) << "wrote past the buffer";
  return ParseBlock(out.data(), n);
}

TEST(SpeakerBlocksTest, BlocksOfOneFormatAreMergedAndEachFormatStartsItsOwn) {
  ReaderQueue q;
  q.Push(Make(1, 48000, 2, 480, 1, 100));
  q.Push(Make(1, 48000, 2, 480, 2, 110));
  q.Push(Make(2, 44100, 2, 441, 3, 120));
  size_t n = 0;
  Block b = TakeInto(q, kReadBufferBytes, &n);
  EXPECT_EQ(n, 48u + 2 * 3840);
  EXPECT_EQ(b.version, 1u);
  EXPECT_EQ(b.headerSize, 48u);
  EXPECT_EQ(b.rate, 48000u);
  EXPECT_EQ(b.channels, 2u);
  EXPECT_EQ(b.bits, 32u);
  EXPECT_EQ(b.flags, kFlagFloat);
  EXPECT_EQ(b.serial, 1u);
  EXPECT_EQ(b.pcmBytes, 2u * 3840);
  EXPECT_EQ(b.time, 100u) << "the first block's capture time";
  EXPECT_EQ(b.pcm[0], 1);
  EXPECT_EQ(b.pcm[3840], 2);
  b = TakeInto(q, kReadBufferBytes);
  EXPECT_EQ(b.rate, 44100u);
  EXPECT_EQ(b.serial, 2u);
  EXPECT_EQ(b.pcmBytes, 3528u);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Take(std::vector<uint8_t>(64).data(), 64), 0u);
}

TEST(SpeakerBlocksTest, WhatDoesNotFitIsAGapAndSoIsFallingBehind) {
  ReaderQueue q;
  // Room for 100 bytes of PCM: 12 whole frames of 8 bytes; the rest of the block is lost.
  q.Push(Make(1, 48000, 2, 480, 5, 1));
  q.Push(Make(1, 48000, 2, 480, 6, 2));
  Block b = TakeInto(q, 48 + 100);
  EXPECT_EQ(b.pcmBytes, 96u);
  EXPECT_FALSE(b.gap());
  b = TakeInto(q, 48 + 3840);
  EXPECT_TRUE(b.gap());
  EXPECT_EQ(b.pcmBytes, 3840u);
  EXPECT_EQ(b.pcm[0], 6);
  // A header alone takes one block away (and says it lost it).
  q.Push(Make(1, 48000, 2, 480, 7, 3));
  q.Push(Make(1, 48000, 2, 480, 8, 4));
  b = TakeInto(q, 48);
  EXPECT_EQ(b.pcmBytes, 0u);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_TRUE(TakeInto(q, kReadBufferBytes).gap());
  std::vector<uint8_t> small(47);
  q.Push(Make(1, 48000, 2, 480, 9, 5));
  EXPECT_EQ(q.Take(small.data(), small.size()), 0u) << "no room for a header: nothing is taken";
  EXPECT_EQ(q.Size(), 1u);

  // A reader that falls behind keeps the newest blocks.
  for (size_t i = 0; i < kMaxQueuedBlocks + 5; ++i) q.Push(Make(1, 48000, 2, 480, static_cast<uint8_t>(i), i));
  EXPECT_EQ(q.Size(), kMaxQueuedBlocks);
  b = TakeInto(q, kReadBufferBytes);
  EXPECT_TRUE(b.gap());
  EXPECT_EQ(b.time, 5u);
  EXPECT_EQ(b.pcmBytes, kMaxQueuedBlocks * 3840);
  // A new reading forgets both.
  q.Push(Make(1, 48000, 2, 480, 1, 1));
  for (size_t i = 0; i < kMaxQueuedBlocks + 1; ++i) q.Push(Make(1, 48000, 2, 480, 1, 1));
  q.Reset();
  EXPECT_TRUE(q.Empty());
  q.Push(Make(1, 48000, 2, 480, 1, 1));
  EXPECT_FALSE(TakeInto(q, kReadBufferBytes).gap());
}

}  // namespace
