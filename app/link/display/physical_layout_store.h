#pragma once
// The stored forms of the millimetre layout ("display_phys_layout_v1": key → [left, top, width,
// height]) and of the user's diagonals ("display_phys_override_v1": key → inches). A bad entry
// is skipped and kept aside, so that saving writes it back unless its key was set anew.
#include "app/link/display/physical_layout.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

namespace app {

// Millimetre values beyond this are not a desk.
inline constexpr double kMaxPhysMm = 1e6;
// Diagonals beyond this are not a display.
inline constexpr double kMaxOverrideInch = 1000;

struct SavedPhysLayout {
  PhysLayout rects;  // key → rectangle
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  // Set when the text as a whole could not be read; nothing is loaded then.
  std::optional<QString> error;
};

struct SavedPhysOverrides {
  std::map<QString, double> inches;
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  std::optional<QString> error;
};

// An entry loads when it is an array of exactly 4 finite numbers within kMaxPhysMm whose width
// and height are above 0.
SavedPhysLayout readPhysLayout(const QString& text);
// Values rounded to 2 decimals; kept entries whose key is not in `saved` follow.
QString writePhysLayout(const PhysLayout& saved, const nlohmann::ordered_json& kept);

// An entry loads when it is a finite number above 0 and at most kMaxOverrideInch.
SavedPhysOverrides readPhysOverrides(const QString& text);
QString writePhysOverrides(const std::map<QString, double>& inches, const nlohmann::ordered_json& kept);

}  // namespace app
