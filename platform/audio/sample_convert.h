#pragma once
// Samples of a wave format to and from 32-bit float.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/audio/audio_client.h"

namespace platform::audio {

// The sample format a wave format carries; none for one the engines have no samples for.
std::optional<SampleFormat> SampleFormatOf(const WaveFormat& format);
int BytesPerSample(SampleFormat format);
// `samples` samples (frames × channels).
void SamplesToFloat(const uint8_t* in, SampleFormat format, size_t samples, float* out);
// Clamped to -1..1 and rounded for the integer formats.
void SamplesFromFloat(const float* in, size_t samples, SampleFormat format, uint8_t* out);

}  // namespace platform::audio
