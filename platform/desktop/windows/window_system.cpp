/*
 * Keeps a desktop's windows, foreground window, input desktop name and hook refusal in a JSON
 * file, so processes that use the same system root see the same desktop. Readers take a snapshot,
 * parsed again only when the file's version changes; writers go through Change, which loads, edits
 * and saves under a folder lock. Mouse hooks belong to the process instead: PostMouseEvent queues
 * events on them, MsgWaitForMultipleObjects reports that input is waiting, and PumpMessages runs
 * the procedures on the thread that installed them. The order of the window list doubles as the
 * stacking order.
 */
#include "platform/desktop/windows/window_system.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/desktop/windows/desktop_internal.h"
#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/desktop/x11/x_layered.h"

namespace platform::desktop {
namespace {

using nlohmann::json;

struct Window {
  WindowHandle handle = 0;
  std::string windowClass;
  display::Rect rect;
  bool visible = false;
  bool moveSize = false;
  display::Rect caption;  // empty: no title bar
  bool hung = false;
  uint32_t exStyle = 0;  // extended styles (layered_windows.h)
  std::string title;
};

struct State {
  // Handles start at 1, so that 0 can stand for "no window", and they count upwards, so the handle
  // of a destroyed window is not given out again.
  uint64_t next = 1;
  WindowHandle foreground = 0;
  int refuseHooks = 0;
  std::string inputDesktop = "Default";  // empty: the input desktop cannot be opened
  // Later entries lie above earlier ones of the same band; PlaceWindow moves a raised window to
  // the end.
  std::vector<Window> windows;  // creation order
};

std::filesystem::path StateFile() { return SystemRoot() / "desktop" / "windows.json"; }

// A missing file gives the default state. In each window handle, class and rect are required; the
// other fields have defaults, so files without them still load.
State Parse(const std::optional<json>& j) {
  State s;
  if (!j) return s;
  try {
    s.next = j->value("next", uint64_t{1});
    s.foreground = j->value("foreground", WindowHandle{0});
    s.refuseHooks = j->value("refuseHooks", 0);
    s.inputDesktop = j->value("inputDesktop", std::string("Default"));
    for (const auto& w : j->value("windows", json::array())) {
      Window win;
      win.handle = w.at("handle").get<WindowHandle>();
      win.windowClass = w.at("class").get<std::string>();
      const auto& r = w.at("rect");
      win.rect = {r.at(0).get<int32_t>(), r.at(1).get<int32_t>(), r.at(2).get<int32_t>(), r.at(3).get<int32_t>()};
      win.visible = w.value("visible", false);
      win.moveSize = w.value("moveSize", false);
      if (w.contains("caption")) {
        const auto& c = w.at("caption");
        win.caption = {c.at(0).get<int32_t>(), c.at(1).get<int32_t>(), c.at(2).get<int32_t>(), c.at(3).get<int32_t>()};
      }
      win.hung = w.value("hung", false);
      win.exStyle = w.value("exStyle", uint32_t{0});
      win.title = w.value("title", std::string());
      s.windows.push_back(std::move(win));
    }
  } catch (const json::exception&) {
    // One malformed entry discards the whole state, so callers never see half a window list.
    return State{};
  }
  return s;
}

// The state as last read, while its file stays as it was (the cursor thread asks many times a
// second), shared rather than copied.
std::shared_ptr<const State> Shared() {
  static std::mutex mu;
  static std::string keptPath;
  static uint64_t keptVersion = 0;
  static std::shared_ptr<const State> kept;
  const std::filesystem::path file = StateFile();
  // Taken before the file is read. If the file changes in between, newer content is kept under the
  // older version and the next call simply reads again; the other order could keep old content as
  // current.
  const uint64_t version = FileVersion(file);
  // Version 0 is neither matched nor kept, so such a file is read on every call.
  if (version != 0) {
    std::lock_guard lock(mu);
    if (kept && version == keptVersion && keptPath == file.native()) return kept;
  }
  // Read and parsed outside the lock: threads may do this work twice, but none waits for another's
  // file access.
  auto s = std::make_shared<const State>(Parse(ReadJson(file)));
  if (version != 0) {
    std::lock_guard lock(mu);
    keptPath = file.native();
    keptVersion = version;
    kept = s;
  }
  return s;
}

// A copy the caller may edit; the shared snapshot itself stays constant for its other readers.
State Load() { return *Shared(); }

// A new field must be added both here and in Parse, or the next change of any window drops it from
// the file.
bool Save(const State& s) {
  json windows = json::array();
  for (const auto& w : s.windows) {
    windows.push_back({{"handle", w.handle},
                       {"class", w.windowClass},
                       {"rect", {w.rect.left, w.rect.top, w.rect.right, w.rect.bottom}},
                       {"visible", w.visible},
                       {"moveSize", w.moveSize},
                       {"caption", {w.caption.left, w.caption.top, w.caption.right, w.caption.bottom}},
                       {"hung", w.hung},
                       {"exStyle", w.exStyle},
                       {"title", w.title}});
  }
  return WriteJson(StateFile(), {{"next", s.next},
                                 {"foreground", s.foreground},
                                 {"refuseHooks", s.refuseHooks},
                                 {"inputDesktop", s.inputDesktop},
                                 {"windows", windows}});
}

// Runs change under the folder lock and saves when it returns true.
template <typename F>
bool Change(F change) {
  // Held from loading to saving. Otherwise two processes could load the same state, hand out the
  // same handle and overwrite each other's window.
  DirLock lock(SystemPath("desktop"));
  State s = Load();
  if (!change(s)) return false;
  return Save(s);
}

// The pointer leads into s.windows, so it is good only until that list changes or s goes away.
Window* Find(State& s, WindowHandle h) {
  for (auto& w : s.windows)
    if (w.handle == h) return &w;
  return nullptr;
}

// False means either that the window is unknown or that the file could not be written.
template <typename F>
bool ChangeWindow(WindowHandle h, F change) {
  return Change([&](State& s) {
    Window* w = Find(s, h);
    if (!w) return false;
    change(*w);
    return true;
  });
}

// The hooks installed by this thread.
thread_local std::vector<MouseHook*> threadHooks;

// Every hook of the process, for posted events; guards the hooks' event queues.
std::mutex hooksMu;
// Plain pointers without ownership; a hook takes itself off this list in its destructor.
std::vector<MouseHook*> allHooks;

// Set when an event is posted to one of the thread's hooks; wakes its wait.
Event& ThreadPosted() {
  // One event per thread, shared by the hooks installed there; each hook keeps a pointer to it so
  // that other threads can set it.
  thread_local Event posted(false, false);
  return posted;
}

// While the pointer moves, a wait looks at its position every millisecond; a quarter second
// after the last input seen only when the wait ends (a posted event still wakes it at once).
constexpr auto kPointerActiveFor = std::chrono::milliseconds(250);
// Starts at the clock's epoch, so a new thread normally counts as still until its first input.
thread_local std::chrono::steady_clock::time_point lastInputAt{};

// Right and bottom are outside: a rectangle from 0 to 10 holds 9 but not 10. Neighbours therefore
// never share a point, and an empty rectangle holds none.
bool Contains(const display::Rect& r, int32_t x, int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

}  // namespace

WindowHandle CreateWindow(const std::string& windowClass, const display::Rect& rect, bool visible) {
  WindowHandle handle = 0;
  Change([&](State& s) {
    handle = s.next++;
    // The values follow the order of Window's fields: after visible come moveSize, caption, hung,
    // exStyle and title. A field inserted in the middle of the structure would shift them.
    s.windows.push_back({handle, windowClass, rect, visible, false, {}, false, 0, {}});
    return true;
  });
  return handle;
}

bool DestroyWindow(WindowHandle window) {
  return Change([&](State& s) {
    auto it = std::find_if(s.windows.begin(), s.windows.end(), [&](const Window& w) { return w.handle == window; });
    if (it == s.windows.end()) return false;
    s.windows.erase(it);
    // Keeps GetForegroundWindow from returning the handle of a destroyed window.
    if (s.foreground == window) s.foreground = 0;
    return true;
  });
}

bool SetWindowRect(WindowHandle window, const display::Rect& rect) {
  return ChangeWindow(window, [&](Window& w) { w.rect = rect; });
}

bool ShowWindow(WindowHandle window, bool visible) {
  // The saved state changes first; an unknown window or a failed write never reaches the X server
  // side.
  if (!ChangeWindow(window, [&](Window& w) { w.visible = visible; })) return false;
  x11::PlaceLayered(window, nullptr, false, visible, !visible);
  return true;
}

// Records the handle only; the stacking order and the window's visibility stay as they are.
bool SetForegroundWindow(WindowHandle window) {
  return Change([&](State& s) {
    if (!Find(s, window)) return false;
    s.foreground = window;
    return true;
  });
}

bool SetMoveSizeLoop(WindowHandle window, bool active) {
  return ChangeWindow(window, [&](Window& w) { w.moveSize = active; });
}

WindowHandle FindWindow(const std::string& windowClass) { return FindWindowEx(0, windowClass); }

// Passing each result back as after walks through all windows of a class in list order. An after
// that no longer exists ends the walk with 0. The class must match exactly, letter case included.
WindowHandle FindWindowEx(WindowHandle after, const std::string& windowClass) {
  State s = Load();
  auto it = s.windows.begin();
  if (after != 0) {
    it = std::find_if(s.windows.begin(), s.windows.end(), [&](const Window& w) { return w.handle == after; });
    if (it == s.windows.end()) return 0;
    ++it;
  }
  for (; it != s.windows.end(); ++it)
    if (it->windowClass == windowClass) return it->handle;
  return 0;
}

bool GetWindowRect(WindowHandle window, display::Rect* rect) {
  State s = Load();
  Window* w = Find(s, window);
  if (!w) return false;
  *rect = w->rect;
  return true;
}

bool IsWindowVisible(WindowHandle window) {
  State s = Load();
  Window* w = Find(s, window);
  return w && w->visible;
}

// Reads the shared snapshot without copying the window list.
WindowHandle GetForegroundWindow() { return Shared()->foreground; }

WindowHandle WindowFromPoint(int32_t x, int32_t y) {
  State s = Load();
  // Topmost windows lie above the others; the pointer goes through transparent ones.
  for (bool topmost : {true, false}) {
    // Walked backwards, so that of two overlapping windows in a band the upper one is met first.
    for (auto it = s.windows.rbegin(); it != s.windows.rend(); ++it) {
      if (((it->exStyle & kWsExTopmost) != 0) != topmost) continue;
      if (it->exStyle & kWsExTransparent) continue;
      if (it->visible && Contains(it->rect, x, y)) return it->handle;
    }
  }
  return 0;
}

// Windows have no parents in this model: each one is its own root, and asking for the parent gives
// 0.
WindowHandle GetAncestor(WindowHandle window, uint32_t flags) {
  State s = Load();
  if (!Find(s, window)) return 0;
  return flags == kGaParent ? 0 : window;
}

bool SetCaptionRect(WindowHandle window, const display::Rect& rect) {
  return ChangeWindow(window, [&](Window& w) { w.caption = rect; });
}

bool SetWindowHung(WindowHandle window, bool hung) {
  return ChangeWindow(window, [&](Window& w) { w.hung = hung; });
}

// No procedure is called: the answer is computed from the stored state, and a message other than
// kWmNcHitTest succeeds with 0.
bool SendMessageTimeout(WindowHandle window, uint32_t message, uint64_t, int64_t lParam, uint32_t flags,
                        uint32_t timeoutMs, intptr_t* result, int* win32Error) {
  State s = Load();
  Window* w = Find(s, window);
  if (!w) {
    if (win32Error) *win32Error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (w->hung) {
    // A hung window costs the caller the full time-out unless kSmtoAbortIfHung is set; both ways
    // end with the time-out error.
    if (!(flags & kSmtoAbortIfHung)) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    if (win32Error) *win32Error = kErrorTimeout;
    return false;
  }
  intptr_t answer = 0;
  if (message == kWmNcHitTest) {
    // The halves are signed, so that points left of or above the origin survive: x = -5 travels as
    // 0xFFFB and is read as -5 again.
    const auto x = static_cast<int16_t>(static_cast<uint64_t>(lParam) & 0xFFFF);
    const auto y = static_cast<int16_t>((static_cast<uint64_t>(lParam) >> 16) & 0xFFFF);
    // Tested before the window's rectangle, since a title bar normally lies inside it and would
    // otherwise count as client area.
    if (Contains(w->caption, x, y)) answer = kHtCaption;
    else if (Contains(w->rect, x, y)) answer = kHtClient;
    else answer = kHtNowhere;
  }
  if (result) *result = answer;
  if (win32Error) *win32Error = 0;
  return true;
}

// Answers from the stored moveSize mark that SetMoveSizeLoop sets.
bool GetGuiThreadInfo(WindowHandle window, uint32_t* flags) {
  const auto s = Shared();
  const auto w = std::find_if(s->windows.begin(), s->windows.end(), [&](const Window& x) { return x.handle == window; });
  if (w == s->windows.end()) return false;
  *flags = w->moveSize ? kGuiInMoveSize : 0;
  return true;
}

bool GetCursorInfo(CursorInfo* info) {
  display::Cursor c = display::ReadCursorPlace();
  info->flags = c.visible ? kCursorShowing : 0;
  // A hidden pointer reports no shape, though its position is still filled in.
  info->cursor = c.visible ? c.shape.id : 0;
  info->x = c.x;
  info->y = c.y;
  return true;
}

// A refusal set by RefuseMouseHooks comes back as the error code, with no hook created.
std::unique_ptr<MouseHook> MouseHook::Install(MouseHookProc proc, int* win32Error) {
  int refused = Load().refuseHooks;
  if (refused != 0) {
    if (win32Error) *win32Error = refused;
    return nullptr;
  }
  std::unique_ptr<MouseHook> hook(new MouseHook());
  hook->proc_ = std::move(proc);
  // The hook starts from the present position, so its first pump does not report a move made
  // before it was installed.
  display::Cursor c = display::ReadCursorPlace();
  hook->lastX_ = c.x;
  hook->lastY_ = c.y;
  // Points at an event local to this thread, so the hook must be destroyed before the thread ends.
  hook->posted_ = &ThreadPosted();
  threadHooks.push_back(hook.get());
  {
    std::lock_guard lock(hooksMu);
    allHooks.push_back(hook.get());
  }
  if (win32Error) *win32Error = 0;
  return hook;
}

// Must run on the installing thread: threadHooks is local to each thread, and elsewhere the erase
// would miss the entry and leave a dangling pointer behind.
MouseHook::~MouseHook() {
  std::erase(threadHooks, this);
  std::lock_guard lock(hooksMu);
  std::erase(allHooks, this);
}

void PostMouseEvent(uint32_t message, const MouseHookData& data) {
  // A hook whose thread stops pumping misses events rather than piling them up.
  constexpr size_t kMaxQueued = 4096;
  // Held over the whole walk, because a hook's destructor needs the same mutex and so cannot
  // finish while its queue is being filled.
  std::lock_guard lock(hooksMu);
  for (MouseHook* h : allHooks)
    if (h->events_.size() < kMaxQueued) {
      h->events_.emplace_back(message, data);
      h->posted_->Set();
    }
}

// Only looks: queues and last positions stay as they are until PumpMessages takes them. A thread
// without hooks never has input.
bool InputPending() {
  if (threadHooks.empty()) return false;
  {
    std::lock_guard lock(hooksMu);
    for (MouseHook* h : threadHooks)
      if (!h->events_.empty()) return true;
  }
  display::Cursor c = display::ReadCursorPlace();
  for (MouseHook* h : threadHooks)
    if (h->lastX_ != c.x || h->lastY_ != c.y) return true;
  return false;
}

int PumpMessages() {
  if (threadHooks.empty()) return 0;
  // Read once before any procedure runs; a move made during the callbacks is left for the next
  // pump.
  display::Cursor c = display::ReadCursorPlace();
  int calls = 0;
  // A procedure may remove hooks; walk a copy and skip those gone.
  std::vector<MouseHook*> hooks = threadHooks;
  auto gone = [](MouseHook* h) { return std::find(threadHooks.begin(), threadHooks.end(), h) == threadHooks.end(); };
  for (MouseHook* h : hooks) {
    if (gone(h)) continue;
    std::vector<std::pair<uint32_t, MouseHookData>> events;
    {
      std::lock_guard lock(hooksMu);
      // The queue is taken in one step, and the procedures run without the lock, so they may post
      // events or remove hooks without a deadlock. Events posted meanwhile wait for the next pump.
      events.swap(h->events_);
    }
    for (const auto& [message, data] : events) {
      // Asked before each event, as the previous call may have removed this very hook.
      if (gone(h)) break;
      ++calls;
      if (h->proc_) h->proc_(kHcAction, message, data);
    }
  }
  for (MouseHook* h : hooks) {
    if (gone(h)) continue;
    // Positions are compared, not recorded: however far the pointer travelled since the last pump,
    // the hook gets one move to its latest place.
    if (h->lastX_ == c.x && h->lastY_ == c.y) continue;
    // Stored before the call, so a procedure that pumps messages itself does not get the same move
    // again.
    h->lastX_ = c.x;
    h->lastY_ = c.y;
    ++calls;
    if (h->proc_) h->proc_(kHcAction, kWmMouseMove, MouseHookData{c.x, c.y});
  }
  return calls;
}

uint32_t MsgWaitForMultipleObjects(const std::vector<Waitable*>& objects, uint32_t ms) {
  for (Waitable* w : objects)
    if (!w) return WAIT_FAILED;
  // Input is reported as the index after the last object: with two objects, WAIT_OBJECT_0 + 2
  // means that messages are waiting.
  const auto input = static_cast<uint32_t>(objects.size());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Posted events wake the wait; the pointer's position arrives through the desktop and is
  // looked at.
  std::vector<Waitable*> all = objects;
  // Added at the end, so its index equals input and can be told from the caller's objects.
  if (!threadHooks.empty()) all.push_back(&ThreadPosted());
  for (;;) {
    // Objects come before input, and a lower index before a higher one, when several are ready
    // together.
    for (size_t i = 0; i < objects.size(); ++i)
      if (objects[i]->TryConsume()) return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
    auto now = std::chrono::steady_clock::now();
    if (InputPending()) {
      lastInputAt = now;
      return WAIT_OBJECT_0 + input;
    }
    // Tested after objects and input, so a wait of 0 ms still takes one look at both.
    if (ms != INFINITE && now >= deadline) return WAIT_TIMEOUT;
    const bool moving = now - lastInputAt < kPointerActiveFor;
    uint32_t slice = moving ? 1 : 50;
    if (ms != INFINITE) {
      // Counted in microseconds so that the slice can be rounded up: 1500 left gives 2 ms.
      // Rounding down would end in slices of 0 that spin until the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
      // With under a millisecond left, a 1 ms slice would overshoot, so short naps lead up to the
      // deadline.
      if (moving && left < 1000) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      // Still: one sleep to the end of the wait.
      slice = std::min<uint32_t>(slice, static_cast<uint32_t>((left + 999) / 1000));
    }
    // No objects and no hooks leave nothing to wait on, only time to pass.
    if (all.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      continue;
    }
    // What the wait consumed is an object's signal, or the posted mark (the next look finds
    // the events).
    const uint32_t r = WaitAny(all, slice);
    // A slice that timed out, or the posted mark at index input, goes round again; the checks at
    // the top then decide.
    if (r < input) return r;
  }
}

// Passing 0 allows hooks again; hooks already installed are not touched.
void RefuseMouseHooks(int win32Error) {
  Change([&](State& s) {
    s.refuseHooks = win32Error;
    return true;
  });
}

namespace internal {

int RefusedMouseHookError() { return Load().refuseHooks; }

// ---- styled windows (layered_windows.cpp) ----

WindowHandle CreateStyledWindow(const std::string& windowClass, const std::string& title, uint32_t exStyle,
                                const display::Rect& rect) {
  WindowHandle handle = 0;
  Change([&](State& s) {
    handle = s.next++;
    // Starts hidden, whatever its style; PlaceWindow or ShowWindow makes it visible.
    s.windows.push_back({handle, windowClass, rect, false, false, {}, false, exStyle, title});
    return true;
  });
  return handle;
}

// Either output may be null when the caller does not need it.
bool GetStyledWindow(WindowHandle window, uint32_t* exStyle, std::string* title) {
  State s = Load();
  Window* w = Find(s, window);
  if (!w) return false;
  if (exStyle) *exStyle = w->exStyle;
  if (title) *title = w->title;
  return true;
}

// A null rect keeps the place, and show set to false leaves visibility alone rather than hiding
// the window.
bool PlaceWindow(WindowHandle window, const display::Rect* rect, bool raiseTop, bool show) {
  return Change([&](State& s) {
    auto it = std::find_if(s.windows.begin(), s.windows.end(), [&](const Window& w) { return w.handle == window; });
    if (it == s.windows.end()) return false;
    // Worked on as a copy, because erasing the entry below would invalidate a reference into the
    // list.
    Window w = *it;
    if (rect) w.rect = *rect;
    if (show) w.visible = true;
    if (raiseTop) {
      w.exStyle |= kWsExTopmost;
      s.windows.erase(it);
      // The end of the list is the top of the topmost band, so the window now lies above earlier
      // topmost ones.
      s.windows.push_back(std::move(w));
    } else {
      *it = std::move(w);
    }
    return true;
  });
}

}  // namespace internal

// An empty stored name stands for an input desktop that cannot be opened, so callers get no name
// at all.
std::optional<std::string> InputDesktopName() {
  std::string name = Load().inputDesktop;
  if (name.empty()) return std::nullopt;
  return name;
}

bool SwitchInputDesktop(const std::string& name) {
  return Change([&](State& s) {
    s.inputDesktop = name;
    return true;
  });
}

// Differs from WindowFromPoint in where the style comes from: it asks GetWindowExStyle instead of
// reading the exStyle in the snapshot.
WindowHandle MouseWindowFromPoint(int32_t x, int32_t y) {
  // Topmost windows lie above the others; a later window above an earlier one in each band.
  State s = Load();
  for (bool topmost : {true, false}) {
    for (auto it = s.windows.rbegin(); it != s.windows.rend(); ++it) {
      // The tests on the snapshot come first, so the style is asked for only where a visible
      // window covers the point.
      if (!it->visible || !Contains(it->rect, x, y)) continue;
      const uint32_t ex = GetWindowExStyle(it->handle);
      if (((ex & kWsExTopmost) != 0) != topmost || (ex & kWsExTransparent) != 0) continue;
      return it->handle;
    }
  }
  return 0;
}

}  // namespace platform::desktop
