/*
 * Converts interleaved samples between the byte layouts of a wave format and 32-bit float.
 * SampleFormatOf picks the layout, BytesPerSample sizes buffers for it, and the two loops read or
 * write samples one at a time without keeping state between calls. Integer input is divided by a
 * power of two, while output is multiplied by one less, so a full-scale 1.0 still fits the integer
 * type.
 */
#include "platform/audio/sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::audio {

std::optional<SampleFormat> SampleFormatOf(const WaveFormat& f) {
  if (f.formatTag == 3 && f.bitsPerSample == 32) return SampleFormat::Float32;
  if (f.formatTag != 1) return std::nullopt;
  switch (f.bitsPerSample) {
    case 16: return SampleFormat::Int16;
    case 24: return SampleFormat::Int24Packed;
    case 32: return SampleFormat::Int32;
    default: return std::nullopt;
  }
}

int BytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::Int16: return 2;
    case SampleFormat::Int24Packed: return 3;
    default: return 4;
  }
}

void SamplesToFloat(const uint8_t* in, SampleFormat format, size_t samples, float* out) {
  switch (format) {
    case SampleFormat::Float32:
      std::memcpy(out, in, samples * sizeof(float));
      return;
    case SampleFormat::Int16:
      for (size_t i = 0; i < samples; ++i) {
        int16_t v;
        // The memcpy lets the input start at any address, since a byte buffer need not be aligned
        // for int16_t.
        std::memcpy(&v, in + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return;
    case SampleFormat::Int24Packed:
      for (size_t i = 0; i < samples; ++i) {
        const uint8_t* p = in + 3 * i;
        // The three bytes fill the top of a 32-bit word, and the arithmetic shift down by 8 then
        // carries the sign along: bytes 00 00 80 become 0x80000000, then -8388608, which gives
        // -1.0.
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                         static_cast<uint32_t>(p[2]) << 24) >> 8;
        out[i] = static_cast<float>(v) / 8388608.0f;
      }
      return;
    case SampleFormat::Int32:
      for (size_t i = 0; i < samples; ++i) {
        int32_t v;
        std::memcpy(&v, in + 4 * i, 4);
        out[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
      }
      return;
  }
}

void SamplesFromFloat(const float* in, size_t samples, SampleFormat format, uint8_t* out) {
  // NaN and infinities become silence rather than full scale. The Float32 case copies its input
  // without this step.
  auto clamp = [](float v) { return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f; };
  switch (format) {
    case SampleFormat::Float32:
      std::memcpy(out, in, samples * sizeof(float));
      return;
    case SampleFormat::Int16:
      for (size_t i = 0; i < samples; ++i) {
        const int16_t v = static_cast<int16_t>(std::lround(clamp(in[i]) * 32767.0f));
        std::memcpy(out + 2 * i, &v, 2);
      }
      return;
    case SampleFormat::Int24Packed:
      for (size_t i = 0; i < samples; ++i) {
        const int32_t v = static_cast<int32_t>(std::lround(clamp(in[i]) * 8388607.0f));
        const uint32_t u = static_cast<uint32_t>(v);
        out[3 * i] = static_cast<uint8_t>(u);
        out[3 * i + 1] = static_cast<uint8_t>(u >> 8);
        out[3 * i + 2] = static_cast<uint8_t>(u >> 16);
      }
      return;
    case SampleFormat::Int32:
      for (size_t i = 0; i < samples; ++i) {
        // Scaling in double matters here: 2147483647 has no exact float, and the nearest one,
        // 2147483648, would overflow int32_t at an input of 1.0.
        const int32_t v = static_cast<int32_t>(std::llround(static_cast<double>(clamp(in[i])) * 2147483647.0));
        std::memcpy(out + 4 * i, &v, 4);
      }
      return;
  }
}

}  // namespace platform::audio
