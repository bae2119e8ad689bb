/*
 * Decides which formats may be cast and writes the header that announces one. A request is judged
 * by IsValidCastFormat, while a source settles its real output through SourceOutputFormat, which
 * always yields a usable format.
 */
#include "host/media/audio/cast/cast_format.h"

namespace host {

bool IsValidCastFormat(const CastFormat& f) {
  const bool rate = f.sampleRate == 44100 || f.sampleRate == 48000 || f.sampleRate == 96000;
  const bool channels = f.channels == 1 || f.channels == 2;
  const bool coding = f.codingMode == 0 && (f.bitsPerSample == 16 || f.bitsPerSample == 24);
  return rate && channels && coding;
}

// The coding mode is not part of the test: a format with mode 1 but good rate, channels and bits
// keeps those and only has its mode cleared.
CastFormat SourceOutputFormat(const CastFormat& f) {
  const bool rate = f.sampleRate == 44100 || f.sampleRate == 48000 || f.sampleRate == 96000;
  const bool channels = f.channels == 1 || f.channels == 2;
  const bool bits = f.bitsPerSample == 16 || f.bitsPerSample == 24;
  CastFormat out = rate && channels && bits ? f : FallbackCastFormat();
  out.codingMode = 0;
  out.modeParameter = 0;
  return out;
}

std::array<uint8_t, kAudioStreamHeaderBytes> AudioStreamHeader(const CastFormat& f) {
  // Unsigned, so the shifts below just pick bytes: 48000 is 0xBB80 and goes out as 00 00 BB 80.
  // The parameter keeps its low 16 bits.
  const auto rate = static_cast<uint32_t>(f.sampleRate);
  const auto param = static_cast<uint16_t>(f.modeParameter);
  return {'Q',
          'E',
          'L',
          'A',
          1,
          f.codingMode,
          static_cast<uint8_t>(f.bitsPerSample),
          static_cast<uint8_t>(f.channels),
          static_cast<uint8_t>(rate >> 24),
          static_cast<uint8_t>(rate >> 16),
          static_cast<uint8_t>(rate >> 8),
          static_cast<uint8_t>(rate),
          static_cast<uint8_t>(param >> 8),
          static_cast<uint8_t>(param),
          0,
          0};
}

}  // namespace host
