// Which desktop a process takes from its session: the table of environments.
#include <gtest/gtest.h>

#include "platform/display/desktop_backend.h"

namespace platform::display {
namespace {

// Each row holds the signs of one session, then the plan expected from them. A null pointer is a
// sign that is absent; two rows use an empty string instead and expect it to count as absent too.
struct Case {
  const char* name;
  const char* forced;
  const char* display;
  const char* wayland;
  const char* type;
  bool mutter;  // mutter's ScreenCast and RemoteDesktop on the session bus
  Desktop desktop;
  bool forcedOut;
  // Tells a Wayland session without mutter on its bus from a process with no session at all, since
  // both end at Desktop::StandIn.
  bool otherWayland;
  bool busAsked;
};

TEST(DesktopChoiceTest, TheSessionPicksTheDesktop) {
  const Case cases[] = {
      {"GNOME on Wayland", nullptr, nullptr, "wayland-0", "wayland", true, Desktop::Mutter, false, false, true},
      {"GNOME with XWayland's DISPLAY", nullptr, ":0", "wayland-0", "wayland", true, Desktop::Mutter, false, false,
       true},
      {"GNOME, only the session type", nullptr, ":0", nullptr, "wayland", true, Desktop::Mutter, false, false, true},
      {"GNOME, only WAYLAND_DISPLAY", nullptr, nullptr, "wayland-1", nullptr, true, Desktop::Mutter, false, false,
       true},
      {"another compositor", nullptr, nullptr, "wayland-0", "wayland", false, Desktop::StandIn, false, true, true},
      {"another compositor with XWayland", nullptr, ":0", "wayland-0", "wayland", false, Desktop::StandIn, false, true,
       true},
      {"an X session", nullptr, ":0", nullptr, "x11", true, Desktop::X11, false, false, false},
      {"an X session, no type", nullptr, ":1", nullptr, nullptr, false, Desktop::X11, false, false, false},
      {"an empty WAYLAND_DISPLAY", nullptr, ":0", "", "x11", true, Desktop::X11, false, false, false},
      {"no session", nullptr, nullptr, nullptr, "tty", true, Desktop::StandIn, false, false, false},
      {"an empty DISPLAY", nullptr, "", nullptr, nullptr, false, Desktop::StandIn, false, false, false},
      {"simulated on purpose", "standin", nullptr, "wayland-0", "wayland", true, Desktop::StandIn, false, false, false},
      {"X on purpose", "x11", ":0", "wayland-0", "wayland", true, Desktop::X11, true, false, false},
      {"mutter on purpose", "mutter", ":0", nullptr, "x11", false, Desktop::Mutter, true, false, false},
      {"an unknown QEL_DESKTOP", "weston", nullptr, "wayland-0", nullptr, true, Desktop::Mutter, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, or one row that asks would make the later ones look as if they had asked
    // too.
    bool asked = false;
    SessionSigns s;
    s.forced = c.forced;
    s.display = c.display;
    s.waylandDisplay = c.wayland;
    s.sessionType = c.type;
    // The callback notes that it ran, so the test sees whether PlanDesktop asked as well as what
    // it chose. It captures by reference and must not outlive this pass of the loop.
    s.mutterOnBus = [&] {
      asked = true;
      return c.mutter;
    };
    const DesktopPlan p = PlanDesktop(s);
    EXPECT_EQ(p.desktop, c.desktop);
    EXPECT_EQ(p.forced, c.forcedOut);
    EXPECT_EQ(p.otherWayland, c.otherWayland);
    // The bus is asked only in a Wayland session left to choose.
    EXPECT_EQ(asked, c.busAsked);
  }
}

}  // namespace
}  // namespace platform::display
