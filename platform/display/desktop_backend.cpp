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
};

Choice& TheChoice() {
  static Choice* c = new Choice;
  return *c;
}

}  // namespace

Desktop DesktopBackend() {
  Choice& c = TheChoice();
  std::lock_guard lock(c.mu);
  if (c.chosen) return c.desktop;
  c.chosen = true;
  const char* forced = std::getenv("QEL_DESKTOP");
  if (forced && std::strcmp(forced, "standin") == 0) {
    c.desktop = Desktop::StandIn;
    return c.desktop;
  }
  std::string why;
  if (forced && std::strcmp(forced, "mutter") == 0) {
    if (mutter::Start(&why)) {
      c.desktop = Desktop::Mutter;
    } else {
      c.desktop = Desktop::Unavailable;
      c.why = "no GNOME desktop: " + why;
      std::fprintf(stderr, "QEL_DESKTOP=mutter, but the GNOME desktop cannot be used: %s\n", why.c_str());
    }
    return c.desktop;
  }
  const bool wantX = forced && std::strcmp(forced, "x11") == 0;
  // Without QEL_DESKTOP, only a DISPLAY that is set is tried (quietly).
  const char* display = std::getenv("DISPLAY");
  if (!wantX && (!display || !*display)) {
    c.desktop = Desktop::StandIn;
    return c.desktop;
  }
  if (x11::Start(&why)) {
    c.desktop = Desktop::X11;
  } else if (wantX) {
    c.desktop = Desktop::Unavailable;
    c.why = "no X desktop: " + why;
    std::fprintf(stderr, "QEL_DESKTOP=x11, but the X desktop cannot be used: %s\n", why.c_str());
  } else {
    c.desktop = Desktop::StandIn;
  }
  return c.desktop;
}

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
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return display;
  std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  if (const size_t dot = number.find('.'); dot != std::string::npos) number.resize(dot);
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
  // The environment first: in an X session this asks the server nothing.
  const char* forced = std::getenv("QEL_DESKTOP");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((forced && *forced) || (display && *display) || !(wayland && *wayland)) return false;
  return DesktopBackend() == Desktop::StandIn;
}

void ResetDesktopBackendForTest() {
  Choice& c = TheChoice();
  std::lock_guard lock(c.mu);
  c.chosen = false;
  c.desktop = Desktop::StandIn;
  c.why.clear();
  x11::StopPointer();
  x11::Stop();
  mutter::ForgetMonitorsForTest();
  mutter::Stop();
}

}  // namespace platform::display
