/*
 * Switches two per-user registry values on, or puts back what was there before, and then publishes
 * the resulting setting to Windows. The first switch-on copies the old values to a save key and
 * sets a flag there; a switch-off changes nothing unless that flag is set. Registry access goes
 * through the functions in TouchKeyboardRegistry, and what must outlast a call is kept in the
 * registry itself.
 */
#include "host/input/touch_keyboard.h"

#include "platform/base/win_error.h"
#include "platform/desktop/notification_state.h"
#include "platform/stores/registry.h"

namespace host {
namespace {

constexpr const char* kSaved = "Saved";
constexpr const char* kPrevTapInvoke = "PrevTapInvoke";
constexpr const char* kPrevDesktopAuto = "PrevDesktopAuto";
constexpr const char* kTapInvoke = "TouchKeyboardTapInvoke";
constexpr const char* kDesktopAuto = "EnableDesktopModeAutoInvoke";
// Written to the save key for a value that did not exist, so that Restore deletes the value
// instead of writing a number.
constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// Puts a saved value back: the saved number, or no value when it was absent.
bool Restore(const TouchKeyboardRegistry& reg, const char* savedName, const char* valueName) {
  const auto saved = reg.read(kTouchKeyboardSaveKey, savedName);
  if (!saved || *saved == kAbsent) return reg.remove(kTabletTipKey, valueName);
  return reg.write(kTabletTipKey, valueName, *saved);
}

}  // namespace

TouchKeyboardRegistry UserRegistry() {
  using platform::Hive;
  return {
      [](const std::string& key, const std::string& value) { return platform::ReadDword(Hive::CurrentUser, key, value); },
      [](const std::string& key, const std::string& value, uint32_t data) {
        return platform::WriteDword(Hive::CurrentUser, key, value, data);
      },
      [](const std::string& key, const std::string& value) {
        platform::RegStatus status;
        return platform::DeleteValue(Hive::CurrentUser, key, value, &status) ||
               status.code == platform::ERROR_FILE_NOT_FOUND;
      },
  };
}

bool SetTouchKeyboardAuto(bool on, const TouchKeyboardRegistry& reg,
                          const std::function<void(const std::string&)>& log) {
  bool ok = true;
  bool publish = false;
  const bool saved = reg.read(kTouchKeyboardSaveKey, kSaved) == std::optional<uint32_t>(1);
  if (on) {
    // Skipped when a save already exists: the current values may then be the 2 and 1 written
    // below, and saving those would lose the user's own settings.
    if (!saved) {
      const auto tap = reg.read(kTabletTipKey, kTapInvoke);
      const auto desk = reg.read(kTabletTipKey, kDesktopAuto);
      ok = reg.write(kTouchKeyboardSaveKey, kPrevTapInvoke, tap.value_or(kAbsent));
      // The write stands left of && so that it runs even after an earlier failure, while ok still
      // remembers that failure.
      ok = reg.write(kTouchKeyboardSaveKey, kPrevDesktopAuto, desk.value_or(kAbsent)) && ok;
      ok = reg.write(kTouchKeyboardSaveKey, kSaved, 1) && ok;
    }
    ok = reg.write(kTabletTipKey, kTapInvoke, 2) && ok;
    ok = reg.write(kTabletTipKey, kDesktopAuto, 1) && ok;
    publish = true;
  } else if (saved) {
    ok = Restore(reg, kPrevTapInvoke, kTapInvoke);
    ok = Restore(reg, kPrevDesktopAuto, kDesktopAuto) && ok;
    // Kept saved when the restore failed, so the next switch-off tries again.
    ok = ok && reg.write(kTouchKeyboardSaveKey, kSaved, 0);
    publish = true;
  }

  // Read back after the changes, so it reflects what the registry now holds. A tap value of 0 to 2
  // is used as it is; otherwise a desktop value of 0 gives 0, and anything else gives 1. With both
  // values absent the result is 1.
  uint32_t value = 1;
  const auto tap = reg.read(kTabletTipKey, kTapInvoke);
  if (tap && *tap <= 2) {
    value = *tap;
  } else if (const auto desk = reg.read(kTabletTipKey, kDesktopAuto); desk && *desk == 0) {
    value = 0;
  }

  std::string line = std::string("[kbd] ban phim cam ung tu hien khi cham o nhap: ") + (on ? "BAT" : "TAT");
  if (!ok) line += " (ghi registry loi)";
  if (publish) {
    bool published = false;
    if (auto fn = platform::desktop::LookupPublishStateData()) {
      const platform::NtStatus status = fn(kTouchKeyboardStateName, nullptr, &value, sizeof value, nullptr, 0);
      // An NTSTATUS with its top bit set is an error, which reads as negative when signed. A
      // failed publish only changes the log line, not the return value.
      published = static_cast<int32_t>(status) >= 0;
    }
    line += " -> bao Windows gia tri " + std::to_string(value);
    if (!published) line += " (bao LOI, co hieu luc tu lan dang nhap sau)";
  }
  log(line);
  return ok;
}

}  // namespace host
