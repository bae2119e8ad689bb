#pragma once
// One reading of a plugin's levels: RMS level in dBFS, 48 spectrum bands, 64 history values.
#include "engine/value.h"

#include <QString>

#include <vector>

namespace app {

class AudioLevels {
 public:
  // The silent reading.
  AudioLevels();

  static constexpr int kBands = 48;
  static constexpr int kHistory = 64;
  // RMS, peak, bands, history.
  static constexpr int kPayloadSize = 2 + kBands + kHistory;

  // -90 dB, zero bands and history.
  static const AudioLevels& silent();
  // Fewer than 114 entries give silent(); the peak (entry 1) and entries past 113 are dropped.
  static AudioLevels fromPayload(const std::vector<double>& payload);
  // A "getLevels" reply: a float array, or a list of numbers; anything else gives silent().
  static AudioLevels fromReply(const engine::EncodableValue& reply);

  double level() const { return level_; }
  const std::vector<double>& bands() const { return bands_; }
  const std::vector<double>& history() const { return history_; }
  // "−12.3 dB" (typographic minus) above -89 dB, else "—".
  QString label() const;

  bool operator==(const AudioLevels&) const = default;

 private:
  double level_ = -90.0;
  std::vector<double> bands_;
  std::vector<double> history_;
};

}  // namespace app
