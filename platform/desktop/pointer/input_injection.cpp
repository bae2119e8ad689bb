#include "platform/desktop/pointer/input_injection.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/pointer/mutter_input.h"
#include "platform/desktop/pointer/x_barriers.h"
#include "platform/desktop/pointer/x_input.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/desktop/windows/window_system.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/monitor_info.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/outputs/x_topology.h"

namespace platform::desktop {
namespace {

constexpr int32_t kBtnLeft = 0x110;  // Linux input codes: left, right, middle

struct State {
  std::mutex mu;
  InjectionFaults faults;
  std::vector<InjectedInput> record;
  bool recording = false;  // only while a test reads the record
  bool touchInitialised = false;
  std::set<SyntheticPointerDevice> pens;
  SyntheticPointerDevice nextPen = 1;
};

State& S() {
  static State s;
  return s;
}

void Record(InjectedInput in) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.recording) s.record.push_back(std::move(in));
}

InjectionFaults Faults() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.faults;
}

// On the X desktop, input reaches the server through XTest on a connection of the process's own
// (opened on first use, again after the server went away).
struct XSide {
  std::mutex mu;
  std::unique_ptr<display::x11::Connection> conn;
  std::unique_ptr<XInput> input;
};

XSide& X() {
  static auto* x = new XSide;
  return *x;
}

bool OnX() { return display::DesktopBackend() == display::Desktop::X11; }
// On the GNOME desktop input reaches mutter through a remote-desktop session (mutter_input).
bool OnMutter() { return display::DesktopBackend() == display::Desktop::Mutter; }

// Runs use with the XTest unit under the lock; false when the server cannot be reached.
template <typename F>
bool WithX(F use) {
  XSide& x = X();
  std::lock_guard lock(x.mu);
  const std::string server = display::x11::ServerName();
  if (x.conn && !x.conn->Serves(server)) {
    x.input.reset();
    x.conn.reset();
  }
  if (!x.conn) {
    std::string why;
    x.conn = display::x11::Connection::Open(server, &why);
    if (!x.conn) return false;
  }
  if (!x.input) {
    auto in = std::make_unique<XInput>();
    if (!in->Init(x.conn->get(), x.conn->screen())) return false;
    x.input = std::move(in);
  }
  // Events of the connection (a new keymap) go to the unit.
  while (xcb_generic_event_t* e = xcb_poll_for_event(x.conn->get())) {
    x.input->HandleEvent(e);
    std::free(e);
  }
  return use(*x.input);
}

// A device move of the pointer: the hooks first, then the server's pointer (XTest) or the
// stand-in's. True when it moved.
bool MovePointer(int32_t x, int32_t y, uint64_t extraInfo) {
  if (OnMutter()) {
    std::string why;
    if (!mutter_input::MoveTo(x, y, &why)) return false;
    WindowsSeePointerMove(x, y);
    return true;
  }
  if (!OnX()) return DeviceMouseMove(x, y, extraInfo, kLlmhfInjected);
  if (!MouseHooksPass(&x, &y, extraInfo, kLlmhfInjected)) return false;
  // The hooks have passed it: a warp puts it there with no barrier in the way.
  if (XBarriersUp()) {
    display::MoveCursor(x, y);
    XPointerWarped(x, y);
  } else {
    WithX([&](XInput& in) { return in.MoveTo(x, y) && in.Sync(); });
  }
  WindowsSeePointerMove(x, y);
  return true;
}

// The left button on the X server, for pen and touch contacts.
void XLeftButton(bool down) {
  if (OnX()) WithX([&](XInput& in) { return in.Button(1, down) && in.Sync(); });
  std::string why;
  if (OnMutter()) mutter_input::Button(kBtnLeft, down, &why);
}

// The buttons and wheels of one mouse input on mutter, in the order the system reports them.
void MutterButtons(const MouseInput& in) {
  struct Map {
    uint32_t flag;
    int32_t button;
    bool down;
  };
  static constexpr Map kButtons[] = {
      {kMouseEventLeftDown, kBtnLeft, true},      {kMouseEventLeftUp, kBtnLeft, false},
      {kMouseEventRightDown, kBtnLeft + 1, true}, {kMouseEventRightUp, kBtnLeft + 1, false},
      {kMouseEventMiddleDown, kBtnLeft + 2, true}, {kMouseEventMiddleUp, kBtnLeft + 2, false},
  };
  std::string why;
  for (const Map& b : kButtons)
    if (in.flags & b.flag) mutter_input::Button(b.button, b.down, &why);
  // A wheel's data is in 120ths of a click.
  const int32_t clicks = static_cast<int32_t>(in.mouseData) / 120;
  if ((in.flags & kMouseEventWheel) && clicks) mutter_input::Wheel(false, clicks, &why);
  if ((in.flags & kMouseEventHWheel) && clicks) mutter_input::Wheel(true, clicks, &why);
}

// One touch frame on mutter: every contact as a finger of its own.
void MutterTouches(const TouchInfo* touches, uint32_t count) {
  std::string why;
  for (uint32_t i = 0; i < count; ++i) {
    const PointerInfo& p = touches[i].pointer;
    if (p.flags & (kPointerFlagUp | kPointerFlagCanceled))
      mutter_input::TouchUp(p.id, &why);
    else if (p.flags & kPointerFlagDown)
      mutter_input::TouchDown(p.id, p.x, p.y, &why);
    else if (p.flags & kPointerFlagInContact)
      mutter_input::TouchMotion(p.id, p.x, p.y, &why);
  }
}

// Where an absolute position lands on the desktop.
void AbsoluteToDesktop(const MouseInput& in, int32_t* x, int32_t* y) {
  int32_t left = 0, top = 0, width = 0, height = 0;
  if (in.flags & kMouseEventVirtualDesk) {
    const auto v = display::VirtualScreenMetricsPolled();
    left = v.left, top = v.top, width = v.width, height = v.height;
  } else {
    for (const auto& d : display::Read().displays) {
      if (!d.primary) continue;
      const auto r = d.Bounds();
      left = r.left, top = r.top, width = r.right - r.left, height = r.bottom - r.top;
    }
  }
  *x = left + static_cast<int32_t>(std::lround(static_cast<double>(in.dx) * std::max(width - 1, 0) / 65535.0));
  *y = top + static_cast<int32_t>(std::lround(static_cast<double>(in.dy) * std::max(height - 1, 0) / 65535.0));
}

// The button and wheel events one input makes, in the order the system reports them.
void PostButtons(const MouseInput& in, int32_t x, int32_t y, uint32_t flags, uint64_t extraInfo) {
  struct Map {
    uint32_t flag, message;
  };
  static constexpr Map kButtons[] = {
      {kMouseEventLeftDown, kWmLButtonDown},     {kMouseEventLeftUp, kWmLButtonUp},
      {kMouseEventRightDown, kWmRButtonDown},    {kMouseEventRightUp, kWmRButtonUp},
      {kMouseEventMiddleDown, kWmMButtonDown},   {kMouseEventMiddleUp, kWmMButtonUp},
      {kMouseEventWheel, kWmMouseWheel},         {kMouseEventHWheel, kWmMouseHWheel},
  };
  for (const auto& b : kButtons) {
    if (!(in.flags & b.flag)) continue;
    MouseHookData data{x, y, 0, flags, extraInfo};
    if (b.flag == kMouseEventWheel || b.flag == kMouseEventHWheel)
      data.mouseData = static_cast<uint32_t>(in.mouseData) << 16;
    PostMouseEvent(b.message, data);
  }
}

// Pen and touch contacts going down or up become the left button with the signature.
// On the X server they are the pointer and its left button.
void PromoteToMouse(const PointerInfo& p, uint64_t extraInfo) {
  if (p.flags & kPointerFlagDown) {
    MovePointer(p.x, p.y, extraInfo);
    PostMouseEvent(kWmLButtonDown, {p.x, p.y, 0, kLlmhfInjected, extraInfo});
    XLeftButton(true);
  } else if (p.flags & kPointerFlagUp) {
    PostMouseEvent(kWmLButtonUp, {p.x, p.y, 0, kLlmhfInjected, extraInfo});
    XLeftButton(false);
  } else if (p.flags & kPointerFlagInContact) {
    MovePointer(p.x, p.y, extraInfo);
  }
}

SyntheticPointerDevice CreatePen(uint32_t pointerType, uint32_t maxCount, uint32_t) {
  State& s = S();
  SyntheticPointerDevice device = 0;
  bool ok = false;
  {
    std::lock_guard lock(s.mu);
    ok = !s.faults.syntheticPenCreateFails && pointerType == kPointerTypePen && maxCount >= 1 && maxCount <= 10;
    if (ok) {
      device = s.nextPen++;
      s.pens.insert(device);
    }
  }
  InjectedInput in;
  in.kind = InjectedInput::Kind::kPenCreate;
  in.accepted = ok;
  Record(std::move(in));
  return device;
}

bool InjectPen(SyntheticPointerDevice device, const PenInfo* pens, uint32_t count) {
  State& s = S();
  bool ok = false;
  {
    std::lock_guard lock(s.mu);
    ok = !s.faults.syntheticPenInjectFails && s.pens.count(device) && pens && count >= 1;
  }
  InjectedInput in;
  in.kind = InjectedInput::Kind::kPen;
  in.accepted = ok;
  if (pens) in.pens.assign(pens, pens + count);
  Record(std::move(in));
  if (ok)
    for (uint32_t i = 0; i < count; ++i) PromoteToMouse(pens[i].pointer, kPenTouchSignature);
  return ok;
}

void DestroyPen(SyntheticPointerDevice device) {
  State& s = S();
  {
    std::lock_guard lock(s.mu);
    s.pens.erase(device);
  }
  InjectedInput in;
  in.kind = InjectedInput::Kind::kPenDestroy;
  in.accepted = true;
  Record(std::move(in));
}

}  // namespace

uint32_t SendInput(const std::vector<MouseInput>& inputs) {
  const bool fails = Faults().sendInputFails;
  InjectedInput rec;
  rec.kind = InjectedInput::Kind::kMouse;
  rec.accepted = !fails && !inputs.empty();
  rec.mouse = inputs;
  Record(std::move(rec));
  if (fails) return 0;
  for (const MouseInput& in : inputs) {
    display::Cursor c = display::ReadCursorPlace();
    int32_t x = c.x, y = c.y;
    if (in.flags & kMouseEventMove) {
      if (in.flags & kMouseEventAbsolute) {
        AbsoluteToDesktop(in, &x, &y);
      } else {
        x += in.dx;
        y += in.dy;
      }
      // The low-level hooks see the move first and may keep the pointer where it is. mutter's
      // pointer is not read here: a move there always goes.
      if (x != c.x || y != c.y || OnMutter()) MovePointer(x, y, in.extraInfo);
    }
    PostButtons(in, x, y, kLlmhfInjected, in.extraInfo);
    if (OnMutter()) MutterButtons(in);
    if (OnX()) {
      // The buttons and wheels; the move went above.
      MouseInput buttons = in;
      buttons.flags &= ~kMouseEventMove;
      WithX([&](XInput& xi) { return xi.SendMouse(buttons, x, y) && xi.Sync(); });
    }
  }
  return static_cast<uint32_t>(inputs.size());
}

uint32_t SendInput(const std::vector<KeyboardInput>& inputs) {
  const bool fails = Faults().sendInputFails;
  InjectedInput rec;
  rec.kind = InjectedInput::Kind::kKeyboard;
  rec.accepted = !fails && !inputs.empty();
  rec.keys = inputs;
  Record(std::move(rec));
  if (fails) return 0;
  if (OnX()) {
    WithX([&](XInput& xi) {
      for (const KeyboardInput& k : inputs) xi.SendKey(k);
      return xi.Sync();
    });
  }
  if (OnMutter()) {
    std::string why;
    for (const KeyboardInput& k : inputs) {
      const bool down = !(k.flags & kKeyEventKeyUp);
      if (k.flags & kKeyEventUnicode) {
        mutter_input::Keysym(XInput::KeysymOfCharacter(k.scanCode), down, &why);
      } else if ((k.flags & kKeyEventScanCode) && !(k.flags & kKeyEventExtendedKey) && k.scanCode >= 0x01 &&
                 k.scanCode <= 0x58) {
        // Set-1 scan codes up to 0x58 are the kernel's key codes.
        mutter_input::Keycode(k.scanCode, down, &why);
      } else if (const auto sym = XInput::KeysymOfVirtualKey(k.virtualKey, (k.flags & kKeyEventExtendedKey) != 0)) {
        mutter_input::Keysym(*sym, down, &why);
      }
    }
  }
  return static_cast<uint32_t>(inputs.size());
}

SyntheticPointerFunctions LookupSyntheticPointerFunctions() {
  if (Faults().syntheticPenMissing) return {};
  return {&CreatePen, &InjectPen, &DestroyPen};
}

bool InitializeTouchInjection(uint32_t maxCount, uint32_t) {
  State& s = S();
  bool ok = false;
  {
    std::lock_guard lock(s.mu);
    ok = !s.faults.touchInitFails && maxCount >= 1 && maxCount <= 256;
    if (ok) s.touchInitialised = true;
  }
  InjectedInput in;
  in.kind = InjectedInput::Kind::kTouchInit;
  in.accepted = ok;
  Record(std::move(in));
  return ok;
}

bool InjectTouchInput(const TouchInfo* touches, uint32_t count) {
  State& s = S();
  bool ok = false;
  {
    std::lock_guard lock(s.mu);
    ok = !s.faults.touchInjectFails && s.touchInitialised && touches && count >= 1;
  }
  InjectedInput in;
  in.kind = InjectedInput::Kind::kTouch;
  in.accepted = ok;
  if (touches) in.touches.assign(touches, touches + count);
  Record(std::move(in));
  if (ok && count > 0 && OnMutter())
    MutterTouches(touches, count);
  else if (ok && count > 0)
    PromoteToMouse(touches[0].pointer, kPenTouchSignature | kTouchSignatureBit);
  return ok;
}

void SetInjectionFaults(const InjectionFaults& faults) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.faults = faults;
}

void RecordInjectedInput(bool on) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.recording = on;
  if (!on) s.record.clear();
}

std::vector<InjectedInput> TakeInjectedInput() {
  State& s = S();
  std::lock_guard lock(s.mu);
  std::vector<InjectedInput> out;
  out.swap(s.record);
  return out;
}

void ResetInjection() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.record.clear();
  s.recording = false;
  s.faults = {};
  s.touchInitialised = false;
  s.pens.clear();
}

}  // namespace platform::desktop
