// The injector's delivery back-ends: the virtual HID device's records, synthesised mouse input,
// the synthetic pen, system touch injection, their keep-alives and the mouse log hook.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host/input/injected_input_tag.h"
#include "host/input/input_injector_plugin.h"
#include "platform/display/monitor_info.h"

namespace host {
namespace {

namespace desk = platform::desktop;

int32_t ClampTilt(int32_t v) { return std::clamp(v, -90, 90); }

// Saturates where a plain cast would wrap a far-off coordinate to the opposite side.
int32_t ToInt32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void InputInjectorPlugin::BuildTouchRecord(const TouchFrame& frame) {
  const SubmitBuffer b = EncodeTouchRecord(frame);
  hid_.Submit(b.data(), b.size());
}

void InputInjectorPlugin::BuildPenRecord(const PenReport& pen) {
  const SubmitBuffer b = EncodePenRecord(pen);
  hid_.Submit(b.data(), b.size());
}

// Delivers a record as mouse input, and is also the fallback of the pen and touch paths. For
// action 'w' the tilt fields carry the wheel amounts, tiltY vertical and tiltX horizontal, and the
// position is not used.
void InputInjectorPlugin::SendMouseInput(const InjectRecord& r, int32_t px, int32_t py) {
  const auto screen = platform::display::VirtualScreenMetricsPolled();
  // A width or height of 1 would make the divisor below zero.
  if (screen.width <= 1 || screen.height <= 1) return;
  std::vector<desk::MouseInput> inputs;
  if (r.action == 'w') {
    if (r.tiltY != 0) inputs.push_back({0, 0, r.tiltY, desk::kMouseEventWheel, 0});
    if (r.tiltX != 0) inputs.push_back({0, 0, r.tiltX, desk::kMouseEventHWheel, 0});
    if (inputs.empty()) return;
  } else {
    // Maps a desktop pixel to the 0 to 65535 range of absolute mouse input. With left -1920 and
    // width 3840, pixel 0 gives 1920 * 65535 / 3839 = 32776, and the last pixel, 1919, gives
    // 65535. The 64-bit product cannot overflow for any 32-bit position.
    const int64_t dx = (static_cast<int64_t>(px) - screen.left) * 65535 / (screen.width - 1);
    const int64_t dy = (static_cast<int64_t>(py) - screen.top) * 65535 / (screen.height - 1);
    uint32_t flags = desk::kMouseEventAbsolute | desk::kMouseEventVirtualDesk | desk::kMouseEventMove;
    const bool right = (r.buttons & 2) != 0;
    if (r.action == 'd') flags |= right ? desk::kMouseEventRightDown : desk::kMouseEventLeftDown;
    if (r.action == 'u' || r.action == 'c') flags |= right ? desk::kMouseEventRightUp : desk::kMouseEventLeftUp;
    inputs.push_back({ToInt32(dx), ToInt32(dy), 0, flags, InjectedInputTag});
  }
  const bool sent = desk::SendInput(inputs) == inputs.size();
  // A press counts as held only when the system accepted it, so ReleaseSystemInput does not lift a
  // button that never went down. A release clears the bit whatever the send returned.
  if (sent && r.action == 'd') {
    heldButtons_ |= (r.buttons & 2) ? kHeldRight : kHeldLeft;
    EnsureTimer();
  }
  if (r.action == 'u' || r.action == 'c') heldButtons_ &= ~((r.buttons & 2) ? kHeldRight : kHeldLeft);
  PumpHook();
}

// Lifts whatever is still held down. With contacts false only the mouse buttons are released, and
// touch slots and pen state stay as they are.
void InputInjectorPlugin::ReleaseSystemInput(bool contacts) {
  if (contacts) {
    // Lowest slot first: the first contact of a frame is the one the pointer follows.
    for (int i = 0; i < kMaxContacts; ++i) {
      if (!slots_[i].active) continue;
      // The cancel must go out while the slot is still active, since InjectTouchFrame leaves
      // inactive slots out of the frame.
      if (touchInitialised_) InjectTouchFrame(i, 'c');
      slots_[i].active = false;
    }
    SyntheticPen& pen = synthPen_;
    if (pen.device && pen.contact) {
      desk::PenInfo info;
      info.pointer = {desk::kPointerTypePen, 0, 0x4A000, pen.px, pen.py};
      info.penMask = desk::kPenMaskPressure | desk::kPenMaskTiltX | desk::kPenMaskTiltY;
      pen.fns.inject(pen.device, &info, 1);
    }
    pen.inRange = false;
    pen.contact = false;
  }
  std::vector<desk::MouseInput> ups;
  // No move flag is set, so the button is released wherever the pointer is now.
  if (heldButtons_ & kHeldLeft) ups.push_back({0, 0, 0, desk::kMouseEventLeftUp, InjectedInputTag});
  if (heldButtons_ & kHeldRight) ups.push_back({0, 0, 0, desk::kMouseEventRightUp, InjectedInputTag});
  heldButtons_ = 0;
  if (ups.empty()) return;
  desk::SendInput(ups);
  PumpHook();
}

void InputInjectorPlugin::InjectSyntheticPen(const InjectRecord& r, int32_t px, int32_t py) {
  SyntheticPen& pen = synthPen_;
  if (!pen.device) {
    // Lookup and creation are tried once per injector state; after a failure each later pen record
    // goes to the mouse path without another attempt.
    if (!pen.tried) {
      pen.tried = true;
      pen.fns = desk::LookupSyntheticPointerFunctions();
      if (pen.fns.create && pen.fns.inject && pen.fns.destroy)
        pen.device = pen.fns.create(desk::kPointerTypePen, 1, desk::kFeedbackDefault);
    }
    if (!pen.device) return SendMouseInput(r, px, py);
  }
  desk::PenInfo info;
  info.pointer = {desk::kPointerTypePen, 0, 0, px, py};
  info.penMask = desk::kPenMaskPressure | desk::kPenMaskTiltX | desk::kPenMaskTiltY;
  info.tiltX = ClampTilt(r.tiltX);
  info.tiltY = ClampTilt(r.tiltY);

  // A pen out of range is first announced by a frame of its own, without contact. A first 'd'
  // therefore sends two frames, the entry and then the press, while a first 'h' is complete with
  // the entry, which already holds the position.
  if (!pen.inRange && r.action != 'x') {
    desk::PenInfo enter = info;
    enter.pointer.flags =
        desk::kPointerFlagNew | desk::kPointerFlagInRange | desk::kPointerFlagPrimary | desk::kPointerFlagUpdate;
    if (!pen.fns.inject(pen.device, &enter, 1)) return SendMouseInput(r, px, py);
    pen.inRange = true;
    if (r.action == 'h') return;
  }

  uint32_t flags = 0;
  bool inContact = false;
  switch (r.action) {
    case 'd':
      flags = 0x12016;
      inContact = true;
      break;
    case 'm':
      flags = 0x22016;
      inContact = true;
      break;
    case 'h':
      flags = 0x22002;
      break;
    case 'u':
      flags = 0x42002;
      break;
    case 'c':
      flags = 0x4A000;
      break;
    case 'x':
      flags = 0x22000;
      break;
    default:
      return;
  }
  // For the pen, bit value 1 is the barrel button; the mouse path instead tests bit value 2 for
  // the right button.
  if (r.buttons & 1) {
    info.penFlags |= desk::kPenFlagBarrel;
    flags |= desk::kPointerFlagSecondButton;
  }
  if (r.kind == 'e') info.penFlags |= desk::kPenFlagInverted | desk::kPenFlagEraser;
  info.pointer.flags = flags;
  // A touching pen reports at least 1: p = 0 becomes 1 and p = 5000 becomes 1024. Out of contact
  // the pressure is 0.
  info.pressure = inContact ? static_cast<uint32_t>(std::clamp(r.p, 1, 1024)) : 0;

  const bool ok = pen.fns.inject(pen.device, &info, 1);
  // After a leave or a cancel the next record has to begin with the entry frame again.
  if (r.action == 'x' || r.action == 'c') pen.inRange = false;
  // Kept so that SyntheticPenKeepAlive can repeat this state while no new record arrives.
  pen.pressure = info.pressure;
  pen.tiltX = info.tiltX;
  pen.tiltY = info.tiltY;
  pen.penFlags = info.penFlags;
  pen.px = px;
  pen.py = py;
  pen.contact = ok && inContact;
  if (pen.contact) EnsureTimer();
  // The refused record is delivered as mouse input, and the range is forgotten so the next one
  // enters afresh.
  if (!ok) {
    pen.inRange = false;
    SendMouseInput(r, px, py);
  }
}

// Repeats the last pen state as an unmoved contact; without the barrel button the flags equal
// those of a move in InjectSyntheticPen. Only the device is checked here, so it is meant for a pen
// that is in contact.
void InputInjectorPlugin::SyntheticPenKeepAlive() {
  SyntheticPen& pen = synthPen_;
  if (!pen.device) return;
  desk::PenInfo info;
  const uint32_t flags = (pen.penFlags & desk::kPenFlagBarrel) ? 0x22036 : 0x22016;
  info.pointer = {desk::kPointerTypePen, 0, flags, pen.px, pen.py};
  info.penFlags = pen.penFlags;
  info.penMask = desk::kPenMaskPressure | desk::kPenMaskTiltX | desk::kPenMaskTiltY;
  info.pressure = pen.pressure;
  info.tiltX = pen.tiltX;
  info.tiltY = pen.tiltY;
  pen.fns.inject(pen.device, &info, 1);
}

void InputInjectorPlugin::InjectTouchContact(const InjectRecord& r, int32_t px, int32_t py) {
  if (!touchInitialised_) {
    // Unlike the pen device, a failed initialisation is tried again at the next record, and until
    // it succeeds each record goes to the mouse path.
    if (!desk::InitializeTouchInjection(kMaxContacts, desk::kFeedbackDefault)) return SendMouseInput(r, px, py);
    touchInitialised_ = true;
  }
  if (r.action == 'h' || r.action == 'x') return;
  int slot = SlotOf(r.id);
  if (slot < 0) {
    // Only a press opens a slot. A move or lift with an unknown id is dropped, as is a press when
    // all slots are taken.
    if (r.action != 'd') return;
    slot = FreeSlot();
    if (slot < 0) return;
    slots_[slot].active = true;
    slots_[slot].tap = false;
    slots_[slot].cancelled = false;
    slots_[slot].clientId = r.id;
    slots_[slot].downMs = Now();
  }
  ContactSlot& s = slots_[slot];
  s.px = px;
  s.py = py;
  s.lastMs = Now();
  // A record without pressure keeps the slot's previous value.
  if (r.p > 0) s.pressure = r.p;
  InjectTouchFrame(slot, r.action);
  // Freed after the frame is sent, or the lift itself would be missing from it.
  if (r.action == 'u' || r.action == 'c') s.active = false;
  EnsureTimer();
}

// Sends all active contacts together, not just the changed one. If slots 0 and 2 are down and 2
// lifts, slot 0 goes out with 0x20006 and slot 2 with 0x40000. The slot index is the pointer id,
// so a contact must keep its slot until it ends.
void InputInjectorPlugin::InjectTouchFrame(int changedSlot, char action) {
  std::vector<desk::TouchInfo> touches;
  for (int i = 0; i < kMaxContacts; ++i) {
    const ContactSlot& s = slots_[i];
    if (!s.active) continue;
    uint32_t flags = 0x20006;
    if (i == changedSlot) {
      if (action == 'd') flags = 0x10006;
      else if (action == 'u') flags = 0x40000;
      else if (action == 'c') flags = 0x48000;
    }
    desk::TouchInfo t;
    t.pointer = {desk::kPointerTypeTouch, static_cast<uint32_t>(i), flags, s.px, s.py};
    t.touchMask = desk::kTouchMaskContactArea | desk::kTouchMaskPressure;
    // A square reaching 2 pixels to each side: x = 100 gives 98 to 102. The sums are 64-bit so
    // that positions at the limits saturate.
    t.contact = {ToInt32(int64_t{s.px} - 2), ToInt32(int64_t{s.py} - 2), ToInt32(int64_t{s.px} + 2),
                 ToInt32(int64_t{s.py} + 2)};
    t.pressure = static_cast<uint32_t>(std::max(s.pressure, 0));
    touches.push_back(t);
  }
  if (touches.empty()) return;
  desk::InjectTouchInput(touches.data(), static_cast<uint32_t>(touches.size()));
}

void InputInjectorPlugin::MouseLogHook(int code, uint32_t message, const desk::MouseHookData& data) {
  if (code != desk::kHcAction) return;
  const char* what = nullptr;
  switch (message) {
    case desk::kWmLButtonDown: what = "L-DOWN"; break;
    case desk::kWmLButtonUp: what = "L-UP"; break;
    case desk::kWmRButtonDown: what = "R-DOWN"; break;
    case desk::kWmRButtonUp: what = "R-UP"; break;
    case desk::kWmMButtonDown: what = "M-DOWN"; break;
    case desk::kWmMButtonUp: what = "M-UP"; break;
    default: return;
  }
  const char* source = "chuot that";
  // The order matters: the pen and touch signature is compared first, without its low byte, then
  // the program's own tag. The general injected flag comes last because it can also be set on
  // input sent from here.
  if ((data.extraInfo & ~uint64_t{0xFF}) == desk::kPenTouchSignature)
    source = (data.extraInfo & desk::kTouchSignatureBit) ? "tu CHAM" : "tu BUT";
  else if (data.extraInfo == InjectedInputTag)
    source = "QEL SendInput";
  else if (data.flags & desk::kLlmhfInjected)
    source = "bom boi app khac";
  // Shows the last five digits of the millisecond clock, so 1234567 prints as 34567 and the value
  // wraps every 100 seconds.
  Log("[mouse] t=" + std::to_string(Now() % 100000) + " " + what + " tai " + std::to_string(data.x) + "," +
      std::to_string(data.y) + " (" + source + ")");
}

// A low-level mouse hook is called through the message queue of the thread that installed it, so
// the senders pump right after SendInput to let it run.
void InputInjectorPlugin::PumpHook() {
  if (hook_) desk::PumpMessages();
}

}  // namespace host
