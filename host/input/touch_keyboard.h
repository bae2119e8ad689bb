#pragma once
// The automatic touch keyboard: switched on, the user's own settings are saved once and the
// keyboard appears when a text field is touched; switched off, the saved settings come back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace host {

inline constexpr const char* kTouchKeyboardSaveKey = "Software\\QEL\\TouchKeyboard";
inline constexpr const char* kTabletTipKey = "Software\\Microsoft\\TabletTip\\1.7";
inline constexpr uint64_t kTouchKeyboardStateName = 0x0F840539A3BCB035ull;

// The current user's registry as the switch uses it; tests put failing calls in.
struct TouchKeyboardRegistry {
  std::function<std::optional<uint32_t>(const std::string& key, const std::string& value)> read;
  std::function<bool(const std::string& key, const std::string& value, uint32_t data)> write;
  // True when the value is gone afterwards (an absent value counts as deleted).
  std::function<bool(const std::string& key, const std::string& value)> remove;
};
TouchKeyboardRegistry UserRegistry();

// Switches the automatic touch keyboard; true when every registry change succeeded.
bool SetTouchKeyboardAuto(bool on, const TouchKeyboardRegistry& reg, const std::function<void(const std::string&)>& log);

}  // namespace host
