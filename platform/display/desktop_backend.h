#pragma once
// Which desktop the display calls (topology, configuration, monitors) work on. Chosen once
// per process: QEL_DESKTOP=standin takes the simulated desktop, QEL_DESKTOP=x11 the X server
// named by DISPLAY, QEL_DESKTOP=mutter the GNOME desktop of the session bus (mutter's
// DisplayConfig, ScreenCast and RemoteDesktop). Without QEL_DESKTOP: a Wayland session
// (WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland) whose session bus has mutter's ScreenCast and
// RemoteDesktop takes the GNOME desktop, also when XWayland sets DISPLAY; another Wayland
// session the simulated one; else a DISPLAY that answers with RandR 1.5 or later the X desktop,
// else the simulated one. With QEL_DESKTOP=x11 (or mutter) and that desktop unusable, one line
// on standard error says why and the calls fail with that reason (LastError()).
#include <functional>
#include <string>

namespace platform::display {

enum class Desktop { StandIn, X11, Mutter, Unavailable };

Desktop DesktopBackend();

// What the choice reads: the environment, and the session bus only when asked.
struct SessionSigns {
  const char* forced = nullptr;          // QEL_DESKTOP
  const char* display = nullptr;         // DISPLAY
  const char* waylandDisplay = nullptr;  // WAYLAND_DISPLAY
  const char* sessionType = nullptr;     // XDG_SESSION_TYPE
  // True when mutter's ScreenCast and RemoteDesktop both have an owner on the session bus.
  std::function<bool()> mutterOnBus;
};
struct DesktopPlan {
  Desktop desktop = Desktop::StandIn;  // the one to try (never Unavailable)
  bool forced = false;                 // asked for by QEL_DESKTOP: unusable is an error
  bool otherWayland = false;           // a Wayland session that is not GNOME's
};
DesktopPlan PlanDesktop(const SessionSigns& signs);
// Why the X desktop could not be used (Desktop::Unavailable); empty otherwise.
std::string DesktopUnavailableReason();

// On the X desktop: true while its server has gone away (the connection broke and none
// opens again); server gets the display's name. False on the simulated desktop.
bool DesktopServerGone(std::string* server);

// The desktop chosen, in a form another process can compare with its own: "x11 " and the
// server's display (":1", "host:1"; the screen and a local host name left out), "standin" for
// the simulated desktop of the system root, "gnome " and the session bus's id for mutter's,
// "none" when the desktop asked for is unusable.
std::string DesktopIdentity();

// True when a Wayland session other than GNOME's (no QEL_DESKTOP) left the simulated desktop:
// the user should hear which desktops are real ones.
bool SimulatedForWaylandSession();

// Tests: forgets the choice and closes the X connection, so the next call chooses again from
// QEL_DESKTOP and DISPLAY.
void ResetDesktopBackendForTest();

}  // namespace platform::display
