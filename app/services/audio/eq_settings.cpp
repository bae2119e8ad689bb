/*
 * Keeps the equaliser state as a value that is replaced rather than edited, and converts it to and
 * from stored JSON and the plugin's argument map. The constructor that takes gains clamps them,
 * and reading, copying and band changes all go through it, so gains beyond the limits do not get
 * in by those paths.
 */
#include "app/services/audio/eq_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace app {
namespace {

double clampDb(double db) { return std::clamp(db, EqSettings::kMinDb, EqSettings::kMaxDb); }

}  // namespace

// Built on first use and kept until the program ends, so pointers into the table stay valid. The
// order matters to matchedPreset, which takes the first hit.
const std::vector<EqPreset>& EqPreset::all() {
  static const std::vector<EqPreset> presets{
      {"flat", QStringLiteral("Phẳng"), QStringLiteral("Flat"), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"voice", QStringLiteral("Giọng nói"), QStringLiteral("Voice"), {-8, -6, -3, 0, 1, 2, 4, 4, 2, 0}},
      {"lowcut", QStringLiteral("Cắt ồn trầm"), QStringLiteral("Low cut"), {-12, -10, -6, -2, 0, 0, 0, 0, 0, 0}},
      {"bass", QStringLiteral("Tăng bass"), QStringLiteral("Bass boost"), {6, 5, 4, 2, 0, 0, 0, 0, 0, 0}},
      {"treble", QStringLiteral("Tăng treble"), QStringLiteral("Treble boost"), {0, 0, 0, 0, 0, 1, 2, 4, 5, 6}},
      {"warm", QStringLiteral("Ấm"), QStringLiteral("Warm"), {3, 3, 2, 1, 0, 0, -1, -2, -2, -3}},
      {"clarity", QStringLiteral("Trong trẻo"), QStringLiteral("Clarity"), {-2, -1, 0, 0, 0, 1, 3, 4, 4, 3}},
  };
  return presets;
}

EqSettings::EqSettings(bool on, const EqGains& gains) : on_(on) {
  for (size_t i = 0; i < g_.size(); ++i) g_[i] = clampDb(gains[i]);
}

EqSettings EqSettings::fromJson(const std::optional<QString>& text) {
  if (!text) return {};
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value,
  // tested next.
  const nlohmann::json doc = nlohmann::json::parse(text->toStdString(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  const auto g = doc.find("g");
  if (g == doc.end() || !g->is_array() || g->size() != 10) return {};
  EqGains gains{};
  for (size_t i = 0; i < 10; ++i) {
    const auto& item = (*g)[i];
    // One entry that is not a number drops the whole text, the "on" flag included, rather than
    // leaving a gap in the curve.
    if (!item.is_number()) return {};
    gains[i] = item.get<double>();
  }
  const auto on = doc.find("on");
  // Only a literal false switches the equaliser off; a missing "on" or one of another type leaves
  // it on. A stored gain of 20 becomes 12 in the constructor below.
  const bool off = on != doc.end() && on->is_boolean() && !on->get<bool>();
  return EqSettings(!off, gains);
}

QString EqSettings::toJson() const {
  // The ordered type keeps "on" before "g"; the plain one would sort the keys and put "g" first.
  nlohmann::ordered_json doc;
  doc["on"] = on_;
  doc["g"] = nlohmann::ordered_json::array();
  for (double gain : g_) doc["g"].push_back(gain);
  return QString::fromStdString(doc.dump());
}

engine::EncodableMap EqSettings::toChannel() const {
  return {{engine::EncodableValue("enabled"), engine::EncodableValue(on_)},
          {engine::EncodableValue("gains"), engine::EncodableValue(std::vector<double>(g_.begin(), g_.end()))}};
}

EqSettings EqSettings::copyWith(std::optional<bool> enabled, std::optional<EqGains> gains) const {
  return EqSettings(enabled.value_or(on_), gains.value_or(g_));
}

EqSettings EqSettings::withBand(int band, double db) const {
  EqGains gains = g_;
  // The index is not checked here, so the caller must keep it within 0 to 9.
  gains[size_t(band)] = clampDb(db);
  return EqSettings(on_, gains);
}

const EqPreset* EqSettings::matchedPreset() const {
  // A difference of exactly 0.01 dB still matches.
  constexpr double kTolerance = 0.01 + 1e-9;
  for (const auto& preset : EqPreset::all()) {
    bool match = true;
    // The loop stops at the first band too far off: 6.005 against 6 still matches, 6.02 does not.
    // The on flag plays no part.
    for (size_t i = 0; i < g_.size() && match; ++i) match = std::fabs(g_[i] - preset.gains[i]) <= kTolerance;
    if (match) return &preset;
  }
  return nullptr;
}

}  // namespace app
