#include "platform/desktop/pointer/mutter_input.h"

#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/session_bus.h"

namespace platform::desktop::mutter_input {
namespace {

namespace mutter = display::mutter;

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr auto kDevicesSettle = std::chrono::milliseconds(300);

struct Shown {
  std::string connector, stream;
  int32_t x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
  bool operator==(const Shown& o) const {
    return connector == o.connector && x == o.x && y == o.y && width == o.width && height == o.height &&
           scale == o.scale;
  }
};

struct Session {
  std::mutex mu;
  std::string rd, sc;
  std::vector<Shown> shown;
  // mutter's MonitorsChanged count when the monitors were last looked at; stale when a point fell
  // on none of them or a look failed.
  uint64_t seenAt = 0;
  bool stale = true;
  std::string lastRefusal;
};

Session& S() {
  static auto* s = new Session;
  return *s;
}

// The monitors shown, with their places (in the layout's pixels).
std::vector<Shown> ShownNow(std::string* why) {
  std::vector<Shown> out;
  const auto s = mutter::CurrentState(why);
  if (!s) return out;
  for (const auto& l : s->logical) {
    for (const auto& id : l.monitors) {
      const auto* m = s->FindMonitor(id.connector);
      const auto* cur = m ? m->Current() : nullptr;
      if (!cur) continue;
      Shown sh;
      sh.connector = id.connector;
      sh.x = l.x;
      sh.y = l.y;
      const bool turned = (l.transform & 1) != 0;
      sh.scale = s->layoutMode == 1 && l.scale > 0 ? l.scale : 1;
      sh.width = static_cast<int32_t>(std::lround((turned ? cur->height : cur->width) / sh.scale));
      sh.height = static_cast<int32_t>(std::lround((turned ? cur->width : cur->height) / sh.scale));
      out.push_back(sh);
      break;  // a clone shows the same place
    }
  }
  return out;
}

void StopLocked(Session& s) {
  if (!s.rd.empty()) {
    std::string ignored;
    if (GVariant* r = mutter::Call(kRemoteDesktop, s.rd.c_str(), kRdSession, "Stop", nullptr, nullptr, &ignored, 2000))
      g_variant_unref(r);
  }
  s.rd.clear();
  s.sc.clear();
  s.shown.clear();
}

bool StartSteps(Session& s, std::vector<Shown>& shown, std::string* why);

// A session with a stream of every monitor shown; false with why, and nothing left of it.
bool StartLocked(Session& s, std::vector<Shown> shown, std::string* why) {
  StopLocked(s);
  if (!StartSteps(s, shown, why)) {
    StopLocked(s);
    return false;
  }
  s.shown = std::move(shown);
  // A new session's devices take a moment to reach mutter's clients (what they send before is
  // lost), and mutter drops the pointer's first move: after that moment it moves a pixel right
  // and back.
  std::this_thread::sleep_for(kDevicesSettle);
  std::string ignored;
  for (const double dx : {1.0, -1.0})
    if (GVariant* r = mutter::Call(kRemoteDesktop, s.rd.c_str(), kRdSession, "NotifyPointerMotionRelative",
                                   g_variant_new("(dd)", dx, 0.0), nullptr, &ignored))
      g_variant_unref(r);
  return true;
}

bool StartSteps(Session& s, std::vector<Shown>& shown, std::string* why) {
  if (!mutter::CreateLinkedSessions(&s.rd, &s.sc, why)) return false;
  GVariant* r = nullptr;
  for (Shown& sh : shown) {
    GVariantBuilder rec;
    g_variant_builder_init(&rec, G_VARIANT_TYPE_VARDICT);
    r = mutter::Call(kScreenCast, s.sc.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                     g_variant_new("(sa{sv})", sh.connector.c_str(), &rec), "(o)", why);
    if (!r) return false;
    sh.stream = mutter::ReplyPath(r);
    g_variant_unref(r);
  }
  r = mutter::Call(kRemoteDesktop, s.rd.c_str(), kRdSession, "Start", nullptr, nullptr, why);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// The session, made again when the monitors it streams moved (mutter said so, or a point fell
// on none of them).
bool ReadyLocked(Session& s, bool mustCheck, std::string* why) {
  // Counted before the look: a change meanwhile makes the next call look again. None counted (no
  // bus, or a connection just watched) is a look.
  const uint64_t seen = mutter::MonitorsChangedSeen();
  const bool stale = s.stale || seen == 0 || seen != s.seenAt;
  s.stale = false;
  s.seenAt = seen;
  if (!s.rd.empty() && !mustCheck && !stale) return true;
  std::vector<Shown> shown = ShownNow(why);
  if (shown.empty()) {
    s.stale = true;
    if (why->empty()) *why = "mutter shows no monitor";
    return false;
  }
  if (!s.rd.empty() && shown.size() == s.shown.size()) {
    bool same = true;
    for (size_t i = 0; i < shown.size(); ++i) same = same && shown[i] == s.shown[i];
    if (same) return true;
  }
  if (StartLocked(s, std::move(shown), why)) return true;
  s.stale = true;
  return false;
}

// A call of the session; once more on a new session when mutter ended this one.
bool NotifyLocked(Session& s, const char* method, const std::function<GVariant*(Session&)>& params,
                  std::string* why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ReadyLocked(s, attempt > 0, why)) return false;
    GVariant* p = params(s);
    if (!p && why->empty()) *why = "the point is on no monitor";
    if (!p) return false;
    if (GVariant* r = mutter::Call(kRemoteDesktop, s.rd.c_str(), kRdSession, method, p, nullptr, why)) {
      g_variant_unref(r);
      return true;
    }
    StopLocked(s);  // ended or refused: a fresh session next
  }
  return false;
}

bool Notify(const char* method, const std::function<GVariant*(Session&)>& params, std::string* why) {
  Session& s = S();
  std::lock_guard lock(s.mu);
  const bool ok = NotifyLocked(s, method, params, why);
  // A refusal is said once, until the input goes through again.
  if (!ok && *why != s.lastRefusal) std::fprintf(stderr, "GNOME input: %s: %s\n", method, why->c_str());
  s.lastRefusal = ok ? std::string() : *why;
  return ok;
}

// The stream under the point and the point in its pixels; null when on none.
const Shown* Under(Session& s, int32_t x, int32_t y, double* sx, double* sy) {
  for (const Shown& sh : s.shown)
    if (x >= sh.x && y >= sh.y && x < sh.x + sh.width && y < sh.y + sh.height) {
      *sx = (x - sh.x) * sh.scale;
      *sy = (y - sh.y) * sh.scale;
      return &sh;
    }
  return nullptr;
}

// A positioned call: the point's monitor found on a fresh layout when the session's has none.
bool NotifyAt(const char* method, int32_t x, int32_t y, const std::function<GVariant*(const char*, double, double)>& make,
              std::string* why) {
  {
    Session& s = S();
    std::lock_guard lock(s.mu);
    double sx, sy;
    if (!s.rd.empty() && !Under(s, x, y, &sx, &sy)) s.stale = true;
  }
  return Notify(
      method,
      [&](Session& s) -> GVariant* {
        double sx = 0, sy = 0;
        const Shown* sh = Under(s, x, y, &sx, &sy);
        return sh ? make(sh->stream.c_str(), sx, sy) : nullptr;
      },
      why);
}

}  // namespace

bool MoveTo(int32_t x, int32_t y, std::string* why) {
  return NotifyAt("NotifyPointerMotionAbsolute", x, y,
                  [](const char* stream, double sx, double sy) { return g_variant_new("(sdd)", stream, sx, sy); }, why);
}

bool Button(int32_t button, bool down, std::string* why) {
  return Notify("NotifyPointerButton", [&](Session&) { return g_variant_new("(ib)", button, down); }, why);
}

bool Wheel(bool horizontal, int32_t steps, std::string* why) {
  // Axis 0 is vertical with positive down; 1 horizontal with positive right.
  return Notify("NotifyPointerAxisDiscrete",
                [&](Session&) { return g_variant_new("(ui)", horizontal ? 1u : 0u, horizontal ? steps : -steps); },
                why);
}

bool TouchDown(uint32_t slot, int32_t x, int32_t y, std::string* why) {
  return NotifyAt("NotifyTouchDown", x, y,
                  [&](const char* stream, double sx, double sy) { return g_variant_new("(sudd)", stream, slot, sx, sy); },
                  why);
}

bool TouchMotion(uint32_t slot, int32_t x, int32_t y, std::string* why) {
  return NotifyAt("NotifyTouchMotion", x, y,
                  [&](const char* stream, double sx, double sy) { return g_variant_new("(sudd)", stream, slot, sx, sy); },
                  why);
}

bool TouchUp(uint32_t slot, std::string* why) {
  return Notify("NotifyTouchUp", [&](Session&) { return g_variant_new("(u)", slot); }, why);
}

bool Keysym(uint32_t keysym, bool down, std::string* why) {
  return Notify("NotifyKeyboardKeysym", [&](Session&) { return g_variant_new("(ub)", keysym, down); }, why);
}

bool Keycode(uint32_t code, bool down, std::string* why) {
  return Notify("NotifyKeyboardKeycode", [&](Session&) { return g_variant_new("(ub)", code, down); }, why);
}

void Reset() {
  Session& s = S();
  std::lock_guard lock(s.mu);
  StopLocked(s);
}

}  // namespace platform::desktop::mutter_input
