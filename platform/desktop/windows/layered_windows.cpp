/*
 * Keeps what this process adds to windows of the shared list: a procedure, an owning thread, a
 * layered bitmap and a raise count, all in one State behind one mutex. Creating a window needs a
 * registered class, which supplies the procedure; the shared list supplies the handle, and the
 * local record is stored last. Position changes go to the shared list and the x11 layer outside
 * the lock, while the record is changed under it. The monitor functions read the display topology
 * on each call and subtract the bands held in the same State. The message queues reach a window's
 * thread and procedure through internal::WindowOwner.
 */
#include "platform/desktop/windows/layered_windows.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/desktop/windows/desktop_internal.h"
#include "platform/desktop/x11/x_layered.h"

namespace platform::desktop {
namespace {

// rect is what UpdateLayeredWindow compares with to tell whether the window moved. image means
// nothing until hasImage is set.
struct LocalWindow {
  uint32_t thread = 0;
  WindowProc proc = nullptr;
  uint32_t exStyle = 0;
  display::Rect rect;
  bool hasImage = false;
  LayeredImage image;
  uint64_t raises = 0;
};

struct Band {
  int edge = kEdgeBottom;
  int32_t pixels = 0;
};

// mu guards all three maps. It is not recursive, so no window procedure may be called while it is
// held.
struct State {
  std::mutex mu;
  std::map<std::string, WindowProc> classes;
  std::unordered_map<WindowHandle, LocalWindow> windows;
  std::map<std::string, Band> bands;
};

// Allocated once and never freed, so a thread still running at process exit does not find it
// destroyed.
State& S() {
  static auto* s = new State();
  return *s;
}

}  // namespace

bool RegisterClass(const std::string& name, WindowProc proc) {
  if (name.empty() || !proc) return false;
  State& s = S();
  std::lock_guard lock(s.mu);
  // emplace leaves an existing entry alone: the first procedure registered for a name stays.
  return s.classes.emplace(name, proc).second;
}

bool IsClassRegistered(const std::string& name) {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.classes.count(name) != 0;
}

WindowHandle CreateWindowEx(uint32_t exStyle, const std::string& windowClass, const std::string& title, uint32_t,
                            const display::Rect& rect) {
  // Copied out so that the lock is not held while the window is created in the shared list and on
  // the X server.
  WindowProc proc = nullptr;
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto it = s.classes.find(windowClass);
    if (it == s.classes.end()) return 0;
    proc = it->second;
  }
  const WindowHandle handle = internal::CreateStyledWindow(windowClass, title, exStyle, rect);
  if (handle == 0) return 0;
  // On the X desktop a layered window is one of the server's too.
  if ((exStyle & kWsExLayered) && x11::LayeredOnX() &&
      !x11::CreateLayered(handle, exStyle, windowClass, title, rect)) {
    // The local record does not exist yet, so only the entry in the shared list has to be undone.
    DestroyWindow(handle);
    return 0;
  }
  State& s = S();
  std::lock_guard lock(s.mu);
  LocalWindow w;
  // PostMessage delivers to this thread, and fails until the thread has a queue.
  w.thread = GetCurrentThreadId();
  w.proc = proc;
  w.exStyle = exStyle;
  w.rect = rect;
  s.windows[handle] = std::move(w);
  return handle;
}

bool DestroyWindowEx(WindowHandle window) {
  uint32_t thread = 0;
  WindowProc proc = nullptr;
  if (!internal::WindowOwner(window, &thread, &proc)) return false;
  // Runs on the calling thread, whichever thread owns the window. The lock is free and the record
  // still present, so the procedure can still use the functions here on its window.
  if (proc) proc(window, kWmDestroy, 0, 0);
  x11::DestroyLayered(window);
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    // Erased before the queue is purged: later PostMessage calls then fail their owner lookup, and
    // the purge below drops what was already waiting.
    s.windows.erase(window);
  }
  internal::ForgetWindowTimers(thread, window);
  return DestroyWindow(window);
}

uint32_t GetWindowExStyle(WindowHandle window) {
  uint32_t exStyle = 0;
  internal::GetStyledWindow(window, &exStyle, nullptr);
  return exStyle;
}

std::string GetWindowTitle(WindowHandle window) {
  std::string title;
  internal::GetStyledWindow(window, nullptr, &title);
  return title;
}

bool SetWindowPos(WindowHandle window, WindowHandle insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy,
                  uint32_t flags) {
  display::Rect rect;
  if (!GetWindowRect(window, &rect)) return false;
  // Move first, then size, as the size is measured from the new corner. {10, 20, 110, 70} moved to
  // (200, 30) becomes {200, 30, 300, 80}; with cx 50 and cy 40 it then becomes {200, 30, 250, 70}.
  if (!(flags & kSwpNoMove)) {
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    rect = {x, y, x + w, y + h};
  }
  if (!(flags & kSwpNoSize)) {
    rect.right = rect.left + cx;
    rect.bottom = rect.top + cy;
  }
  // Any other insertAfter value leaves the stacking order as it is.
  const bool raise = insertAfter == kHwndTopmost;
  const bool moved = !(flags & kSwpNoMove) || !(flags & kSwpNoSize);
  if (!internal::PlaceWindow(window, moved ? &rect : nullptr, raise, (flags & kSwpShowWindow) != 0)) return false;
  x11::PlaceLayered(window, moved ? &rect : nullptr, raise, (flags & kSwpShowWindow) != 0, false);
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(window);
  if (it != s.windows.end()) {
    it->second.rect = rect;
    if (raise) ++it->second.raises;
  }
  return true;
}

uint64_t TopmostRaises(WindowHandle window) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(window);
  return it == s.windows.end() ? 0 : it->second.raises;
}

bool UpdateLayeredWindow(WindowHandle window, int32_t x, int32_t y, uint32_t width, uint32_t height,
                         const uint8_t* bgra, uint32_t pitch) {
  if (width == 0 || height == 0 || !bgra || pitch < width * 4) return false;
  bool move = false;
  display::Rect rect{x, y, x + static_cast<int32_t>(width), y + static_cast<int32_t>(height)};
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto it = s.windows.find(window);
    // Checked before anything is written, so a refused call leaves the previous bitmap whole.
    if (it == s.windows.end() || !(it->second.exStyle & kWsExLayered)) return false;
    LocalWindow& w = it->second;
    LayeredImage& img = w.image;
    img.x = x;
    img.y = y;
    img.width = width;
    img.height = height;
    img.bgra.resize(static_cast<size_t>(width) * height * 4);
    // Row by row, to drop the source's padding: with width 3 and pitch 16, 12 bytes are copied and
    // 4 skipped.
    for (uint32_t row = 0; row < height; ++row)
      std::memcpy(img.bgra.data() + static_cast<size_t>(row) * width * 4, bgra + static_cast<size_t>(row) * pitch,
                  static_cast<size_t>(width) * 4);
    ++img.updates;
    w.hasImage = true;
    // A new size counts as a move too, since all four edges are compared.
    move = w.rect.left != rect.left || w.rect.top != rect.top || w.rect.right != rect.right ||
           w.rect.bottom != rect.bottom;
    w.rect = rect;
  }
  // The shared list only hears of a window that moved.
  if (move) internal::PlaceWindow(window, &rect, false, false);
  x11::UpdateLayered(window, x, y, width, height, bgra, pitch);
  return true;
}

// Hands out a copy made under the lock, so later updates do not change the caller's pixels.
bool GetLayeredImage(WindowHandle window, LayeredImage* image) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end() || !it->second.hasImage) return false;
  *image = it->second.image;
  return true;
}

// Compares squared distances, which order the same way as real ones. On a tie the display listed
// first wins; the name is empty when no active display that is not a clone exists.
std::string MonitorFromPointNearest(int32_t x, int32_t y) {
  std::string best;
  int64_t bestDist = INT64_MAX;
  for (const display::Display& d : display::Read().displays) {
    if (!d.active || !d.cloneOf.empty()) continue;
    const display::Rect r = d.Bounds();
    // Right and bottom edges are exclusive. For a display from 0 to 1920, x = 1919 gives 0, x =
    // 1920 gives 1 and x = -5 gives 5.
    const int64_t dx = x < r.left ? r.left - x : (x >= r.right ? x - r.right + 1 : 0);
    const int64_t dy = y < r.top ? r.top - y : (y >= r.bottom ? y - r.bottom + 1 : 0);
    const int64_t dist = dx * dx + dy * dy;
    if (dist < bestDist) {
      bestDist = dist;
      best = d.deviceName;
    }
  }
  return best;
}

bool GetMonitorInfo(const std::string& deviceName, MonitorInfo* info) {
  for (const display::Display& d : display::Read().displays) {
    if (!d.active || d.deviceName != deviceName) continue;
    info->monitor = d.Bounds();
    info->work = info->monitor;
    info->primary = d.primary;
    State& s = S();
    std::lock_guard lock(s.mu);
    auto it = s.bands.find(deviceName);
    if (it != s.bands.end() && it->second.pixels > 0) {
      const int32_t p = it->second.pixels;
      display::Rect& w = info->work;
      // Each edge is clamped to the opposite one, so a band thicker than the display leaves an
      // empty work area, not an inverted one. From 0 to 1080, a bottom band of 40 ends the work
      // area at 1040, one of 2000 at 0.
      switch (it->second.edge) {
        case kEdgeLeft: w.left = std::min(w.left + p, w.right); break;
        case kEdgeTop: w.top = std::min(w.top + p, w.bottom); break;
        case kEdgeRight: w.right = std::max(w.right - p, w.left); break;
        default: w.bottom = std::max(w.bottom - p, w.top); break;
      }
    }
    return true;
  }
  return false;
}

// A display has one band at most: a second call replaces the first, even on another edge.
void SetTaskbarBand(const std::string& deviceName, int edge, int32_t pixels) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (pixels <= 0) s.bands.erase(deviceName);
  else s.bands[deviceName] = {edge, pixels};
}

namespace internal {

// The outputs are written only on success.
bool WindowOwner(WindowHandle window, uint32_t* threadId, WindowProc* proc) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end()) return false;
  *threadId = it->second.thread;
  *proc = it->second.proc;
  return true;
}

}  // namespace internal
}  // namespace platform::desktop
