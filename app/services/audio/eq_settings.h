#pragma once
// The ten-band equaliser of the audio caster and the microphone receiver, and its presets.
#include "engine/value.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace app {

enum class EqTarget { mic, speaker };

using EqGains = std::array<double, 10>;

struct EqPreset {
  const char* id;
  QString nameVi;
  QString nameEn;
  EqGains gains;

  // flat, voice, lowcut, bass, treble, warm, clarity
  static const std::vector<EqPreset>& all();
};

// Immutable: on flag and ten band gains in dB (each within -12..12), lowest band first.
class EqSettings {
 public:
  static constexpr double kMinDb = -12.0;
  static constexpr double kMaxDb = 12.0;

  EqSettings() = default;
  EqSettings(bool on, const EqGains& gains);

  bool on() const { return on_; }
  const EqGains& g() const { return g_; }

  // The stored form; none, malformed text or other than ten numbers give the default.
  static EqSettings fromJson(const std::optional<QString>& text);
  // {"on":..,"g":[..ten numbers..]}
  QString toJson() const;
  // The argument of "setEq": {enabled, gains as 64-bit floats}.
  engine::EncodableMap toChannel() const;

  EqSettings copyWith(std::optional<bool> enabled = std::nullopt, std::optional<EqGains> gains = std::nullopt) const;
  // The band set to the value clamped to -12..12; the index must be 0..9.
  EqSettings withBand(int band, double db) const;
  // The first preset whose gains all lie within 0.01 dB of these; none when none does.
  const EqPreset* matchedPreset() const;

  bool operator==(const EqSettings&) const = default;

 private:
  bool on_ = true;
  EqGains g_{};
};

}  // namespace app
