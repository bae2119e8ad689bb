#pragma once
// Windows with a procedure, owned by the thread that creates them, and the layered, topmost,
// pointer-transparent styles: a layered window shows the last bitmap handed to
// UpdateLayeredWindow, which tests read back. Also the work area of each display (the display
// minus a taskbar band that tests place). The window itself is one of the shared window list
// (window_system.h); the procedure, the bitmap and the work areas live in this process.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/windows/window_system.h"
#include "platform/display/topology.h"

namespace platform::desktop {

inline constexpr uint32_t kWsExTopmost = 0x00000008;
inline constexpr uint32_t kWsExTransparent = 0x00000020;
inline constexpr uint32_t kWsExToolWindow = 0x00000080;
inline constexpr uint32_t kWsExLayered = 0x00080000;
inline constexpr uint32_t kWsExNoActivate = 0x08000000;
inline constexpr uint32_t kWsPopup = 0x80000000;

using WindowProc = intptr_t (*)(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);

// Registers a window class of this process; false when the name is taken (or empty or proc null).
bool RegisterClass(const std::string& name, WindowProc proc);
bool IsClassRegistered(const std::string& name);

// A window of a registered class, owned by the calling thread; 0 when the class is unknown.
// Shown only once made visible (SetWindowPos with kSwpShowWindow).
WindowHandle CreateWindowEx(uint32_t exStyle, const std::string& windowClass, const std::string& title,
                            uint32_t style, const display::Rect& rect);
// Destroys a window of this process (its procedure sees kWmDestroy first).
bool DestroyWindowEx(WindowHandle window);
uint32_t GetWindowExStyle(WindowHandle window);
std::string GetWindowTitle(WindowHandle window);

inline constexpr uint32_t kSwpNoSize = 0x0001;
inline constexpr uint32_t kSwpNoMove = 0x0002;
inline constexpr uint32_t kSwpNoActivate = 0x0010;
inline constexpr uint32_t kSwpShowWindow = 0x0040;
inline constexpr uint32_t kSwpNoOwnerZOrder = 0x0200;
inline constexpr WindowHandle kHwndTopmost = ~WindowHandle{0};

// Moves the window to the top of the topmost band (insertAfter kHwndTopmost), and to x/y and
// cx/cy unless kSwpNoMove/kSwpNoSize.
bool SetWindowPos(WindowHandle window, WindowHandle insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy,
                  uint32_t flags);
// How often SetWindowPos raised the window to the top (tests).
uint64_t TopmostRaises(WindowHandle window);

// Premultiplied 32-bit pixels, bytes blue, green, red, alpha, rows top-down without padding.
struct LayeredImage {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;
  uint64_t updates = 0;  // UpdateLayeredWindow calls so far
};

// Shows the bitmap as the window's content at (x, y) (which moves the window); false for a
// window that is not layered or a bitmap of no size.
bool UpdateLayeredWindow(WindowHandle window, int32_t x, int32_t y, uint32_t width, uint32_t height,
                         const uint8_t* bgra, uint32_t pitch);
// What the window shows; false for a window without a bitmap.
bool GetLayeredImage(WindowHandle window, LayeredImage* image);

// ---- displays' work areas ----

struct MonitorInfo {
  display::Rect monitor;
  display::Rect work;  // the monitor minus its taskbar band
  bool primary = false;
};
// The device name of the display nearest to the point (the one holding it, else the closest).
std::string MonitorFromPointNearest(int32_t x, int32_t y);
// False when no active display has the name.
bool GetMonitorInfo(const std::string& deviceName, MonitorInfo* info);

inline constexpr int kEdgeLeft = 0, kEdgeTop = 1, kEdgeRight = 2, kEdgeBottom = 3;
// Tests: a taskbar of `pixels` docked on one edge of the display (0 removes it).
void SetTaskbarBand(const std::string& deviceName, int edge, int32_t pixels);

}  // namespace platform::desktop
