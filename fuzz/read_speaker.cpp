// Blocks of the virtual speaker as the audio driver's READ_SPEAKER answers them: every block is
// parsed, and those that pass are resampled and converted, whatever their header claims.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/media/audio/cast/read_speaker_block.h"
#include "host/media/audio/cast/vad_speaker_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > host::kReadSpeakerBufferBytes) size = host::kReadSpeakerBufferBytes;
  host::ReadSpeakerBlock block;
  if (host::ParseReadSpeakerBlock(data, size, &block)) {
    FUZZ_CHECK(size >= host::kReadSpeakerMinHeader);
    FUZZ_CHECK(block.headerSize >= host::kReadSpeakerMinHeader && block.headerSize <= size);
    FUZZ_CHECK(block.pcm == data + block.headerSize);
    FUZZ_CHECK(block.pcmBytes <= size - block.headerSize);
  }
  // The source sees the bytes in a buffer of their own size (the sanitizers catch any read
  // beyond it), both at 16 bits stereo and at 24 bits mono.
  const std::vector<uint8_t> copy(data, data + size);
  static host::VadSpeakerSource stereo16(host::CastFormat{48000, 16, 2, 0, 0});
  static host::VadSpeakerSource mono24(host::CastFormat{96000, 24, 1, 0, 0});
  stereo16.HandleBlock(copy.data(), copy.size());
  mono24.HandleBlock(copy.data(), copy.size());
  return 0;
}
