// The injector's records and gestures: the path of each call, the dispatch of records, the
// gesture logic of the virtual HID path and the tick that keeps held input alive.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "host/cast/cast_settings.h"
#include "host/input/input_injector_plugin.h"

namespace host {
namespace {

bool IsLift(char action) { return action == 'u' || action == 'c'; }

// A record's character as a log shows it.
char Printable(char c) { return c >= 0x21 && c <= 0x7E ? c : '?'; }

}  // namespace

// Only a stopped timer is started: starting a running one would begin its period again, and
// records arriving faster than every 16 ms would hold off the tick.
void InputInjectorPlugin::EnsureTimer() {
  if (!timer_->Running()) timer_->Start(kTickMs, &InputInjectorPlugin::InjectTimerProc);
}

int InputInjectorPlugin::FreeSlot() const {
  for (int i = 0; i < kMaxContacts; ++i)
    if (!slots_[i].active) return i;
  return -1;
}

// A tap's slot is passed over: its finger is already up, and the same id may come down again
// before the tick lifts the tap.
int InputInjectorPlugin::SlotOf(int32_t clientId) const {
  for (int i = 0; i < kMaxContacts; ++i)
    if (slots_[i].active && !slots_[i].tap && slots_[i].clientId == clientId) return i;
  return -1;
}

bool InputInjectorPlugin::AnySlotActive() const {
  for (const auto& s : slots_)
    if (s.active) return true;
  return false;
}

// Runs while path_ still names the path being left; Inject sets the new one afterwards.
void InputInjectorPlugin::DropState() {
  // The system's contacts go up; the virtual HID device's go with its state.
  if (path_ == Path::kSystem) ReleaseSystemInput(true);
  for (auto& s : slots_) s.active = false;
  dirty_ = false;
  pen_ = {};
  synthPen_.contact = false;
  rightClick_ = {};
  tapRelease_ = -1;
  longPress_ = {};
  pending_ = {};
}

// Chooses the path anew for each call and serves a waiting reset before any record is parsed.
void InputInjectorPlugin::Inject(const std::string& text) {
  const int64_t now = Now();
  PumpHook();
  const Path path = useDriverInput_ && hid_.Open() ? Path::kHid : Path::kSystem;
  if (InputResetRequest.exchange(false)) LiftAllOn(now, path == Path::kHid);
  if (path != path_) {
    DropState();
    path_ = path;
  }
  ForEachRecordText(text, [&](std::string_view piece) {
    std::string why;
    const auto r = ParseRecord(piece, &why);
    if (!r) {
      if (!why.empty()) Log("[input] bo ban ghi hong (" + why + ")");
      return;
    }
    const auto at = MapToDesktop(target_, r->x, r->y);
    // The HID path works with raw coordinates and goes on without a desktop point; on the system
    // path DispatchRecord relies on this check when it reads at.
    if (path == Path::kSystem && !at) return;
    if (logging_ && at) {
      Log("[input] t=" + std::to_string(now % 100000) + " " + Printable(r->kind) + Printable(r->action) +
          " id=" + std::to_string(r->id) + " -> " + std::to_string(at->x) + "," + std::to_string(at->y) +
          " p=" + std::to_string(r->p) + " tilt=" + std::to_string(r->tiltX) + "/" + std::to_string(r->tiltY) +
          " b=" + std::to_string(r->buttons));
    }
    DispatchRecord(*r, at, path, now);
  });
  // Moves only mark the state dirty, so ten move records of held fingers in one text cost one
  // frame with their last positions.
  if (path == Path::kHid && dirty_) SubmitTouchFrame(-1);
}

void InputInjectorPlugin::DispatchRecord(const InjectRecord& r, const std::optional<DesktopPoint>& at, Path path,
                                         int64_t now) {
  if (r.kind == 'p' || r.kind == 'e') {
    if (path == Path::kHid) return HidPenRecord(r, now);
    return InjectSyntheticPen(r, at->x, at->y);
  }
  if (r.kind == 't') {
    if (path == Path::kHid) {
      if (captionMouse_ && CaptionRule(r, at)) return;
      return HandleTouch(r, now);
    }
    return InjectTouchContact(r, at->x, at->y);
  }
  if (at) SendMouseInput(r, at->x, at->y);
}

// Down and move put the tip on the surface, 'h' and 'u' keep the pen in range without it, 'c' and
// 'x' take it out of range. An unknown action returns before the state changes.
void InputInjectorPlugin::HidPenRecord(const InjectRecord& r, int64_t now) {
  bool inRange = false, tip = false;
  switch (r.action) {
    case 'd':
    case 'm':
      inRange = tip = true;
      break;
    case 'h':
    case 'u':
      inRange = true;
      break;
    case 'c':
    case 'x':
      break;
    default:
      return;
  }
  pen_.inRange = inRange;
  pen_.tip = tip;
  pen_.eraser = r.kind == 'e';
  pen_.barrel = (r.buttons & 1) != 0;
  pen_.x = r.x;
  pen_.y = r.y;
  pen_.pressure = tip ? std::max(r.pressure4096, 1) : 0;
  pen_.tiltX = r.tiltX;
  pen_.tiltY = r.tiltY;
  pen_.lastMs = now;
  SubmitPen();
  if (inRange) EnsureTimer();
}

// Raw coordinates run from 0 to 65535 over the target. At a width of 1920 px a dx of 410 is 410 /
// 65535 * 1920, about 12.01 px, just over the default threshold of 12. A side without a size
// counts as 1920 or 1080.
double InputInjectorPlugin::TargetDistance(double dx, double dy) const {
  const double w = target_.w > 0 ? target_.w : 1920.0;
  const double h = target_.h > 0 ? target_.h : 1080.0;
  return std::hypot(dx / 65535.0 * w, dy / 65535.0 * h);
}

// Handles, in this order, the finger that made a right click, the finger waiting in pending_, a
// contact already down and a new down. pending_ is filled only while no slot is active and a
// second finger promotes it first, so a waiting touch and an active slot never exist together.
void InputInjectorPlugin::HandleTouch(const InjectRecord& r, int64_t now) {
  if (r.action == 'h' || r.action == 'x') return;
  const bool lift = IsLift(r.action);

  // The finger whose long press became a right click: only its lift counts. A new down with its
  // id means the lift was lost: the right click ends and the down starts a new touch.
  if (rightClick_.hasClient && r.id == rightClick_.clientId) {
    const int slot = SlotOf(r.id);
    if (!lift && r.action != 'd') {
      if (slot >= 0) slots_[slot].lastMs = now;
      return;
    }
    rightClick_.hasClient = false;
    if (slot >= 0) {
      // Sent while the slot is still active, as frames hold only active slots; cleared first, the
      // contact would vanish without an up.
      SubmitTouchFrame(slot);
      slots_[slot].active = false;
    }
    if (lift) return;
  }

  // A down for a finger still waiting: its lift was lost, and nothing of it went down yet.
  if (pending_.active && r.id == pending_.clientId && r.action == 'd') pending_ = {};

  if (pending_.active && r.id == pending_.clientId) {
    // Lifted before it moved far or was held long. 'u' makes a tap: the contact goes down now
    // where the finger landed and up at the next tick, in a separate frame. 'c' sends nothing.
    if (lift) {
      const PendingTouch was = pending_;
      pending_ = {};
      if (r.action != 'u') return;
      const int slot = FreeSlot();
      if (slot < 0) return;
      ContactSlot& s = slots_[slot];
      s.active = true;
      s.tap = true;
      s.cancelled = false;
      s.clientId = -2;
      s.x = was.x;
      s.y = was.y;
      s.downMs = s.lastMs = now;
      SubmitTouchFrame(-1);
      tapRelease_ = slot;
      EnsureTimer();
      if (logging_) Log("[hid-inject] tap tai " + std::to_string(was.x) + "," + std::to_string(was.y));
      return;
    }
    const double dx = static_cast<double>(r.x) - pending_.x;
    const double dy = static_cast<double>(r.y) - pending_.y;
    // The wait ends as a drag: the down is sent where the finger landed and the present position
    // follows as a move, so the drag keeps its starting point.
    if (TargetDistance(dx, dy) >= dragThreshold_) {
      const int32_t id = pending_.clientId;
      PromotePendingTouch();
      const int slot = SlotOf(id);
      if (slot >= 0) {
        slots_[slot].x = r.x;
        slots_[slot].y = r.y;
        slots_[slot].lastMs = now;
        dirty_ = true;
        if (logging_) {
          std::ostringstream t;
          t << dragThreshold_;
          Log("[hid-inject] ngon " + std::to_string(r.id) + " -> keo (nguong " + t.str() + " px)");
        }
      }
    }
    EnsureTimer();
    return;
  }

  int slot = SlotOf(r.id);
  if (slot >= 0 && r.action == 'd') {
    // The contact's lift was lost: it lifts, and the down starts a new contact.
    if (longPress_.slot == slot) longPress_ = {};
    if (dirty_) SubmitTouchFrame(-1);
    SubmitTouchFrame(slot);
    slots_[slot].active = false;
    slot = -1;
  }
  if (slot < 0) {
    if (r.action != 'd') return;
    // Silent contacts are cleared before others is computed; a finger whose lift was lost would
    // otherwise make this one count as a second finger and go down without waiting.
    CancelStaleContacts(now, kStaleContactMs);
    const bool others = pending_.active || AnySlotActive();
    // A lone finger isn't sent yet, as it may become a tap, a drag or a long press. A tap awaiting
    // its release counts as another finger.
    if (!others && touchDefer_) {
      pending_ = {true, r.id, r.x, r.y, now};
      longPress_ = {};
      EnsureTimer();
      return;
    }
    if (pending_.active) PromotePendingTouch();
    slot = FreeSlot();
    if (slot < 0) return;
    ContactSlot& s = slots_[slot];
    s.active = true;
    s.tap = false;
    s.cancelled = false;
    s.clientId = r.id;
    s.downMs = now;
    // Without deferral the contact goes down at once and the long press is watched beside it. A
    // holdMs_ of 0 or less turns long presses off.
    if (!others && holdMs_ > 0 && !touchDefer_) {
      longPress_ = {slot, now, r.x, r.y};
    } else {
      longPress_ = {};
    }
  }

  ContactSlot& s = slots_[slot];
  if (lift) {
    if (longPress_.slot == slot) longPress_ = {};
    if (dirty_) SubmitTouchFrame(-1);
    SubmitTouchFrame(slot);
    s.active = false;
    return;
  }
  s.x = r.x;
  s.y = r.y;
  s.lastMs = now;
  if (longPress_.slot == slot &&
      TargetDistance(static_cast<double>(r.x) - longPress_.x, static_cast<double>(r.y) - longPress_.y) >=
          dragThreshold_)
    longPress_ = {};
  dirty_ = true;
  EnsureTimer();
}

void InputInjectorPlugin::PromotePendingTouch() {
  const int slot = FreeSlot();
  if (slot < 0) {
    pending_ = {};
    return;
  }
  ContactSlot& s = slots_[slot];
  s.active = true;
  s.tap = false;
  s.cancelled = false;
  s.clientId = pending_.clientId;
  s.x = pending_.x;
  s.y = pending_.y;
  s.downMs = pending_.downMs;
  // The waiting touch kept no time but its down; with downMs here, a long wait could make the
  // contact look stale at once.
  s.lastMs = Now();
  pending_ = {};
  SubmitTouchFrame(-1);
}

// Sends all active contacts, with liftedSlot shown as no longer touching; -1 lifts none. The slot
// isn't freed here: callers clear active after the call.
void InputInjectorPlugin::SubmitTouchFrame(int liftedSlot) {
  TouchFrame frame;
  uint32_t code = 0;
  bool anyTouching = false;
  for (int i = 0; i < kMaxContacts; ++i) {
    const ContactSlot& s = slots_[i];
    if (!s.active) continue;
    TouchContact& c = frame.contacts[frame.count++];
    c.id = static_cast<uint8_t>(i);
    c.x = s.x;
    c.y = s.y;
    c.touching = i != liftedSlot;
    c.cancelled = s.cancelled;
    anyTouching |= c.touching;
    // Three bits per slot: present, touching, cancelled. Slot 0 touching and slot 1 lifting give 3
    // + (1 << 3) = 11. Positions are left out, so plain moves aren't logged.
    code |= (1u | (c.touching ? 2u : 0u) | (c.cancelled ? 4u : 0u)) << (3 * i);
  }
  BuildTouchRecord(frame);
  dirty_ = false;
  touchSent_ = true;
  if (logging_ && code != loggedCode_) {
    std::string line = "[hid] t=" + std::to_string(Now() % 100000) + " touch";
    for (int k = 0; k < frame.count; ++k) {
      const TouchContact& c = frame.contacts[k];
      line += " c" + std::to_string(c.id) + (c.touching ? "=DOWN" : "=UP") + (c.cancelled ? "(huy)" : "") + "@" +
              std::to_string(c.x) + "," + std::to_string(c.y);
    }
    Log(line);
    loggedCode_ = code;
  }
  if (!anyTouching) loggedCode_ = 0;
}

void InputInjectorPlugin::SubmitPen() {
  BuildPenRecord({pen_.inRange, pen_.tip, pen_.barrel, pen_.eraser, pen_.x, pen_.y, pen_.pressure, pen_.tiltX,
                  pen_.tiltY});
  penSent_ = true;
}

// Ends contacts in two frames: first marked cancelled but still touching, then up, while the
// others stay as they are. maxAge 0 takes contacts of whatever age; with 1000, one last heard of
// 999 ms ago stays and one at 1000 ms goes.
void InputInjectorPlugin::CancelStaleContacts(int64_t now, int64_t maxAge) {
  bool marked[kMaxContacts] = {};
  int count = 0;
  for (int i = 0; i < kMaxContacts; ++i) {
    ContactSlot& s = slots_[i];
    if (!s.active || s.cancelled) continue;
    if (maxAge > 0 && now - s.lastMs < maxAge) continue;
    s.cancelled = true;
    marked[i] = true;
    ++count;
  }
  if (count == 0) return;
  SubmitTouchFrame(-1);
  TouchFrame frame;
  for (int i = 0; i < kMaxContacts; ++i) {
    const ContactSlot& s = slots_[i];
    if (!s.active) continue;
    frame.contacts[frame.count++] = {static_cast<uint8_t>(i), s.x, s.y, !marked[i], s.cancelled};
  }
  BuildTouchRecord(frame);
  for (int i = 0; i < kMaxContacts; ++i) {
    if (!marked[i]) continue;
    slots_[i].active = false;
    // Both hold slot numbers; left in place they would act on the next touch to get the slot.
    if (longPress_.slot == i) longPress_ = {};
    if (tapRelease_ == i) tapRelease_ = -1;
  }
  Log("[hid-inject] huy " + std::to_string(count) + " diem cham " +
      (maxAge > 0 ? "ma (client khong gui lenh nhac)" : "(phien man hinh ket thuc)"));
}

// Brings the virtual pen into range with the barrel button held and the tip up; HoldTick plays the
// rest. The finger's id is kept so that HandleTouch swallows its records until the lift.
void InputInjectorPlugin::StartRightClick(int32_t x, int32_t y, int32_t clientId, int64_t heldMs) {
  rightClick_.x = x;
  rightClick_.y = y;
  rightClick_.hasClient = true;
  rightClick_.clientId = clientId;
  BuildPenRecord({true, false, true, false, x, y, 0, 0, 0});
  rightClick_.state = 1;
  Log("[hid-inject] giu ngon " + std::to_string(heldMs) + " ms -> chuot phai (but ao) tai " + std::to_string(x) + "," +
      std::to_string(y));
}

// Runs the gestures that depend on time. The branches that return leave the later ones to another
// tick, so a long press of a contact is looked at only when no right click is running.
void InputInjectorPlugin::HoldTick(int64_t now) {
  if (tapRelease_ >= 0) {
    const int slot = tapRelease_;
    tapRelease_ = -1;
    if (slots_[slot].active) {
      SubmitTouchFrame(slot);
      slots_[slot].active = false;
    }
  }
  if (pending_.active && rightClick_.state == 0 && holdMs_ > 0 && now - pending_.downMs >= holdMs_) {
    // The right click borrows the virtual pen, so it isn't started while the device's own pen is
    // in range; the touch then goes down as an ordinary contact.
    if (hid_.IsReady() && !pen_.inRange) {
      const PendingTouch was = pending_;
      pending_ = {};
      StartRightClick(was.x, was.y, was.clientId, now - was.downMs);
    } else {
      PromotePendingTouch();
    }
    return;
  }
  const int32_t x = rightClick_.x, y = rightClick_.y;
  // One step per tick: the tip goes down on the tick after the start, stays for two ticks (about
  // 32 ms) and lifts, and a tick later the pen leaves the range.
  switch (rightClick_.state) {
    case 1:
      BuildPenRecord({true, true, true, false, x, y, 512, 0, 0});
      rightClick_.state = 2;
      return;
    case 2:
      rightClick_.state = 3;
      return;
    case 3:
      BuildPenRecord({true, false, true, false, x, y, 0, 0, 0});
      rightClick_.state = 4;
      return;
    case 4:
      BuildPenRecord({false, false, false, false, x, y, 0, 0, 0});
      rightClick_.state = 0;
      return;
    default:
      break;
  }
  if (longPress_.slot >= 0 && !slots_[longPress_.slot].active) longPress_ = {};
  if (longPress_.slot >= 0 && now - longPress_.startMs >= holdMs_) {
    const LongPressCandidate was = longPress_;
    longPress_ = {};
    if (hid_.IsReady() && !pen_.inRange) {
      if (dirty_) SubmitTouchFrame(-1);
      const ContactSlot& s = slots_[was.slot];
      StartRightClick(s.x, s.y, s.clientId, now - was.startMs);
    }
  }
}

void InputInjectorPlugin::Tick() {
  const int64_t now = Now();
  PumpHook();
  const bool hidPath = path_ == Path::kHid;
  if (hidPath && !hid_.IsReady()) {
    for (auto& s : slots_) s.active = false;
    pen_ = {};
    tapRelease_ = -1;
    longPress_ = {};
    pending_ = {};
    rightClick_.state = 0;
  }
  if (InputResetRequest.exchange(false)) LiftAllOn(now, hidPath);
  if (hidPath) HoldTick(now);

  bool keep = false;
  if (AnySlotActive()) {
    keep = true;
    if (hidPath) {
      if (!touchSent_) SubmitTouchFrame(-1);
    } else if (touchInitialised_) {
      InjectTouchFrame(-1, 'm');
    }
  }
  touchSent_ = false;

  if (hidPath) {
    if (rightClick_.state != 0 || pending_.active || tapRelease_ >= 0) keep = true;
    if (pen_.inRange) {
      const int64_t idle = now - pen_.lastMs;
      // A hovering pen silent for 301 ms is taken out of range, while one with the tip down may
      // stay silent for up to 5000 ms.
      if (idle > (pen_.tip ? kPenIdleTipMs : kPenIdleHoverMs)) {
        LiftPen();
        Log("[hid-inject] but im " + std::to_string(idle) + " ms -> tu bao roi tam");
      } else {
        keep = true;
        if (!penSent_) SubmitPen();
      }
    }
  }
  penSent_ = false;

  if (synthPen_.contact) {
    SyntheticPenKeepAlive();
    return;
  }
  // A mouse button held through the system waits for its release or a reset.
  if (heldButtons_ != 0) keep = true;
  if (!keep) timer_->Stop();
}

// The pen leaves the range: tip up first when it touches, then out of range.
void InputInjectorPlugin::LiftPen() {
  if (pen_.tip) {
    pen_.tip = false;
    pen_.pressure = 0;
    SubmitPen();
  }
  pen_.inRange = false;
  SubmitPen();
}

void InputInjectorPlugin::LiftAll(int64_t now) { LiftAllOn(now, path_ == Path::kHid); }

// Contacts and pen are lifted before the slots and pen_ are wiped, as the lift reports are built
// from them.
void InputInjectorPlugin::LiftAllOn(int64_t now, bool hidPath) {
  if (hidPath) {
    if (hid_.IsReady()) {
      CancelStaleContacts(now, 0);
      if (pen_.inRange) LiftPen();
    }
    pen_ = {};
  }
  if (!hidPath) ReleaseSystemInput(true);
  for (auto& s : slots_) s.active = false;
  rightClick_.hasClient = false;
  tapRelease_ = -1;
  longPress_ = {};
  pending_ = {};
  if (captionDrag_) {
    captionDrag_ = false;
    captionDragId_ = -1;
    platform::desktop::CursorInfo c;
    platform::desktop::GetCursorInfo(&c);
    InjectRecord up;
    up.kind = 'm';
    up.action = 'u';
    SendMouseInput(up, c.x, c.y);
  }
  ReleaseSystemInput(false);
  // The right click's reports aren't reflected in pen_, so one cut short has to take the pen out
  // of range itself.
  if (rightClick_.state != 0 && hid_.IsReady())
    BuildPenRecord({false, false, false, false, rightClick_.x, rightClick_.y, 0, 0, 0});
  rightClick_.state = 0;
  dirty_ = false;
  synthPen_.contact = false;
}

}  // namespace host
