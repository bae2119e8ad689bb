#pragma once
// Which desktop the display calls (topology, configuration, monitors) work on. Chosen once
// per process: QEL_DESKTOP=standin takes the simulated desktop; QEL_DESKTOP=mutter the GNOME
// desktop of the session bus (mutter's DisplayConfig, ScreenCast and RemoteDesktop); otherwise
// the X server named by DISPLAY when it answers with RandR 1.5 or later, else the simulated
// desktop. With QEL_DESKTOP=x11 (or mutter) and that desktop unusable, one line on standard
// error says why and the calls fail with that reason (LastError()).
#include <string>

namespace platform::display {

enum class Desktop { StandIn, X11, Mutter, Unavailable };

Desktop DesktopBackend();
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

// True when a Wayland session without an X server (WAYLAND_DISPLAY set, DISPLAY not, no
// QEL_DESKTOP) left the simulated desktop: the user should hear that the real one needs X.
bool SimulatedForWaylandSession();

// Tests: forgets the choice and closes the X connection, so the next call chooses again from
// QEL_DESKTOP and DISPLAY.
void ResetDesktopBackendForTest();

}  // namespace platform::display
