#pragma once
// Case folding of the system's names (instance ids, hardware ids, GUIDs), which compare
// without regard to case. Byte-wise, as the C locale folds them.
#include <cctype>
#include <string>

namespace platform {

inline std::string UpperText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline std::string LowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline bool SameText(const std::string& a, const std::string& b) { return LowerText(a) == LowerText(b); }

}  // namespace platform
