#pragma once
// The format of the PC's sound on the wire, and the 16-byte header that announces it.
#include <array>
#include <cstdint>

namespace host {

struct CastFormat {
  int32_t sampleRate = 48000;
  int32_t bitsPerSample = 16;
  int32_t channels = 2;
  uint8_t codingMode = 0;  // 0 = raw PCM, the only one
  int32_t modeParameter = 0;
  bool operator==(const CastFormat&) const = default;
};

// 44100, 48000 or 96000 Hz; 1 or 2 channels; raw PCM at 16 or 24 bits.
bool IsValidCastFormat(const CastFormat& f);
// 48000 Hz, 16 bits, stereo, raw.
inline CastFormat FallbackCastFormat() { return {}; }
// The format itself when valid, else the fallback; coding mode and parameter set to 0.
CastFormat SourceOutputFormat(const CastFormat& f);

inline constexpr int kAudioStreamHeaderBytes = 16;
// "QELA", version 1, coding mode, bits, channels, rate (u32 big-endian), mode parameter (u16
// big-endian), two reserved zero bytes.
std::array<uint8_t, kAudioStreamHeaderBytes> AudioStreamHeader(const CastFormat& f);

}  // namespace host
