#pragma once
// The desktop window manager's per-window attributes (rounded corners, open and close
// animations, the dark frame). The stand-in keeps what each window was last given, and every
// call in order, for whoever asks (the program's tests). One process's windows only: the
// attributes live and die with the windows of this process. On the X desktop the dark frame is
// also asked of the window manager (_GTK_THEME_VARIANT on the X window the handle names), by a
// thread of its own: the call never waits on the X server.
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::desktop {

// Attribute numbers as the window manager knows them.
inline constexpr uint32_t kAttrTransitionsForceDisabled = 3;
inline constexpr uint32_t kAttrUseImmersiveDarkMode = 20;
inline constexpr uint32_t kAttrWindowCornerPreference = 33;
// Values of the corner preference.
inline constexpr uint32_t kCornerDefault = 0;
inline constexpr uint32_t kCornerRound = 2;

struct WindowAttributeCall {
  uint64_t window = 0;
  uint32_t attribute = 0;
  uint32_t value = 0;
};

// Sets a 4-byte attribute of a window; false for window 0 or a value of another size.
bool SetWindowAttribute(uint64_t window, uint32_t attribute, const void* value, uint32_t size);
// The value a window was last given; none when it never was.
std::optional<uint32_t> WindowAttribute(uint64_t window, uint32_t attribute);
// The latest accepted calls (up to 256) since the last clear, in order.
std::vector<WindowAttributeCall> WindowAttributeCalls();
void ClearWindowAttributes();

}  // namespace platform::desktop
