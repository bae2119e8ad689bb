/*
 * Decides once per process which desktop the display code works on and remembers the answer.
 * PlanDesktop is a pure decision over the session's signs, and DesktopBackend carries it out by
 * starting the matching backend, falling back or recording a failure. The other queries build on
 * that stored choice, which one mutex guards. DesktopBackend takes that mutex itself, so callers
 * must not hold it when they call.
 */
#include "platform/display/desktop_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/display/x11/frames/x_pointer.h"
#include "platform/display/x11/outputs/x_topology.h"

namespace platform::display {
namespace {

struct Choice {
  std::mutex mu;
  bool chosen = false;
  Desktop desktop = Desktop::StandIn;
  std::string why;
  bool otherWayland = false;  // chosen simulated for a Wayland session that is not GNOME's
};

// The object is created on first use and not destroyed, so calls made while the process exits
// still find a live mutex.
Choice& TheChoice() {
  static Choice* c = new Choice;
  return *c;
}

}  // namespace

namespace {

bool Set(const char* v) { return v && *v; }
bool Is(const char* v, const char* want) { return v && std::strcmp(v, want) == 0; }

SessionSigns SignsOfThisProcess() {
  SessionSigns s;
  s.forced = std::getenv("QEL_DESKTOP");
  s.display = std::getenv("DISPLAY");
  s.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  s.sessionType = std::getenv("XDG_SESSION_TYPE");
  // Passed as a function so that the session bus is contacted only when PlanDesktop has already
  // seen a Wayland session.
  s.mutterOnBus = [] {
    return mutter::NameHasOwner("org.gnome.Mutter.ScreenCast") && mutter::NameHasOwner("org.gnome.Mutter.RemoteDesktop");
  };
  return s;
}

}  // namespace

DesktopPlan PlanDesktop(const SessionSigns& s) {
  DesktopPlan p;
  // A value it does not know leaves the choice to the session.
  if (Is(s.forced, "standin")) return p;
  // A forced desktop skips the session checks. The forced flag later turns a failed start into
  // Unavailable instead of a fall back to the simulated desktop.
  if (Is(s.forced, "mutter") || Is(s.forced, "x11")) {
    p.forced = true;
    p.desktop = Is(s.forced, "mutter") ? Desktop::Mutter : Desktop::X11;
    return p;
  }
  // XWayland's DISPLAY has no output for the monitor: a Wayland session never takes X.
  if (Set(s.waylandDisplay) || Is(s.sessionType, "wayland")) {
    if (s.mutterOnBus && s.mutterOnBus())
      p.desktop = Desktop::Mutter;
    else
      p.otherWayland = true;
    return p;
  }
  if (Set(s.display)) p.desktop = Desktop::X11;
  return p;
}

Desktop DesktopBackend() {
  Choice& c = TheChoice();
  std::lock_guard lock(c.mu);
  if (c.chosen) return c.desktop;
  // Set before anything is started, so a failed start is not tried again by later calls; they
  // return the stored result.
  c.chosen = true;
  const DesktopPlan plan = PlanDesktop(SignsOfThisProcess());
  c.otherWayland = plan.otherWayland;
  std::string why;
  switch (plan.desktop) {
    case Desktop::StandIn:
    case Desktop::Unavailable: c.desktop = Desktop::StandIn; return c.desktop;
    case Desktop::Mutter:
      // Start runs with the mutex held, so other threads wait for the outcome. The mutex is not
      // recursive: code reached from Start must not call DesktopBackend on this thread.
      if (mutter::Start(&why)) {
        c.desktop = Desktop::Mutter;
      } else if (plan.forced) {
        c.desktop = Desktop::Unavailable;
        c.why = "no GNOME desktop: " + why;
        std::fprintf(stderr, "QEL_DESKTOP=mutter, but the GNOME desktop cannot be used: %s\n", why.c_str());
      } else {
        c.desktop = Desktop::StandIn;
        std::fprintf(stderr, "the GNOME desktop cannot be used (%s): the simulated desktop runs\n", why.c_str());
      }
      return c.desktop;
    case Desktop::X11:
      if (x11::Start(&why)) {
        c.desktop = Desktop::X11;
      } else if (plan.forced) {
        c.desktop = Desktop::Unavailable;
        c.why = "no X desktop: " + why;
        std::fprintf(stderr, "QEL_DESKTOP=x11, but the X desktop cannot be used: %s\n", why.c_str());
      } else {
        c.desktop = Desktop::StandIn;  // a DISPLAY that does not answer: quietly simulated
      }
      return c.desktop;
  }
  return c.desktop;
}

// Does not trigger the choice: before the first DesktopBackend call the answer is empty.
std::string DesktopUnavailableReason() {
  Choice& c = TheChoice();
  std::lock_guard lock(c.mu);
  return c.desktop == Desktop::Unavailable ? c.why : std::string();
}

bool DesktopServerGone(std::string* server) {
  if (DesktopBackend() != Desktop::X11) return false;
  if (server) *server = x11::ServerName();
  return x11::ServerGone();
}

namespace {

// ":1", "unix:1.0", "localhost:1" -> ":1"; "host:1.0" -> "host:1".
std::string ServerOf(const std::string& display) {
  // The last colon separates host from display number, so a host that contains colons stays whole.
  // Text without a colon is returned unchanged.
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return display;
  std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  if (const size_t dot = number.find('.'); dot != std::string::npos) number.resize(dot);
  // Local spellings collapse to an empty host, so processes that name the same local server
  // differently compare equal.
  if (host == "unix" || host == "localhost" || host == "127.0.0.1") host.clear();
  return host + ":" + number;
}

}  // namespace

std::string DesktopIdentity() {
  switch (DesktopBackend()) {
    case Desktop::StandIn: return "standin";
    case Desktop::Unavailable: return "none";
    case Desktop::Mutter: return "gnome " + mutter::BusId();
    case Desktop::X11: break;
  }
  const char* display = std::getenv("DISPLAY");
  return "x11 " + ServerOf(display ? display : "");
}

bool SimulatedForWaylandSession() {
  // Makes the choice before the lock below is taken. In the other order, DesktopBackend would lock
  // the same mutex twice and hang.
  if (DesktopBackend() != Desktop::StandIn) return false;
  Choice& c = TheChoice();
  std::lock_guard lock(c.mu);
  return c.otherWayland;
}

void ResetDesktopBackendForTest() {
  Choice& c = TheChoice();
  std::lock_guard lock(c.mu);
  c.chosen = false;
  c.desktop = Desktop::StandIn;
  c.why.clear();
  c.otherWayland = false;
  x11::StopPointer();
  x11::Stop();
  mutter::ForgetMonitorsForTest();
  mutter::Stop();
}

}  // namespace platform::display
