// A Wayland session other than GNOME's runs on the simulated desktop, also with XWayland's
// DISPLAY, and the user hears once which desktops are real; a desktop chosen on purpose says
// nothing.
#include "app/common/ui_language.h"
#include "platform/display/desktop_backend.h"
#include "tests/controller/route_upkeep_fixture.h"

using namespace routes_ctl;
using app::S;

namespace {

// Compared as a prefix of the notice, and only in English, which is why the tests switch
// S::english on.
const QString kTold = QStringLiteral("The real desktop needs GNOME or an X session");

struct SessionEnv {
  SessionEnv(const char* desktop, const char* display) {
    env.Set("QEL_DESKTOP", desktop);
    env.Set("DISPLAY", display);
    env.Set("WAYLAND_DISPLAY", "wayland-0");
    // A session bus that is not there: no mutter on it.
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-bus");
    // Drops a choice made by an earlier test, so that the next DesktopBackend() decides from the
    // variables set above.
    platform::display::ResetDesktopBackendForTest();
  }
  // The choice made under these variables must not reach a later test either.
  ~SessionEnv() { platform::display::ResetDesktopBackendForTest(); }
  testing_support::EnvGuard env;
};

// The order of the bases matters: SessionEnv is built first and destroyed last, so the variables
// are in place before the controller's fixture exists and until it is gone.
class WaylandWithoutX : private SessionEnv, public ControllerFixture {
 protected:
  WaylandWithoutX() : SessionEnv(nullptr, nullptr) {}
};

class WaylandWithXWayland : private SessionEnv, public ControllerFixture {
 protected:
  WaylandWithXWayland() : SessionEnv(nullptr, ":0") {}
};

class WaylandSimulatedOnPurpose : private SessionEnv, public ControllerFixture {
 protected:
  // QEL_DESKTOP names the simulated desktop outright, in an otherwise identical Wayland session.
  WaylandSimulatedOnPurpose() : SessionEnv("standin", nullptr) {}
};

TEST_F(WaylandWithoutX, TheUserIsToldOnceAndTheSimulatedDesktopRuns) {
  const bool wasEnglish = S::english;
  S::english = true;
  controller->init();
  settle();
  EXPECT_EQ(platform::display::DesktopBackend(), platform::display::Desktop::StandIn);
  ASSERT_TRUE(controller->notice().has_value());
  EXPECT_TRUE(controller->notice()->text.startsWith(kTold)) << controller->notice()->text.toStdString();
  EXPECT_TRUE(controller->notice()->important);
  controller->dismissNotice();
  // A second init() on the same controller must not bring the notice back after it was dismissed.
  controller->init();
  settle();
  // Other notices may be up; only this one is ruled out.
  EXPECT_FALSE(controller->notice().has_value() && controller->notice()->text.startsWith(kTold));
  S::english = wasEnglish;
}

TEST_F(WaylandWithXWayland, TheUserIsToldAndXIsNotTried) {
  const bool wasEnglish = S::english;
  S::english = true;
  controller->init();
  settle();
  // DISPLAY is set, yet the simulated desktop is chosen: under Wayland an X display alone does not
  // count as a real desktop.
  EXPECT_EQ(platform::display::DesktopBackend(), platform::display::Desktop::StandIn);
  ASSERT_TRUE(controller->notice().has_value());
  EXPECT_TRUE(controller->notice()->text.startsWith(kTold)) << controller->notice()->text.toStdString();
  S::english = wasEnglish;
}

TEST_F(WaylandSimulatedOnPurpose, NothingIsSaid) {
  const bool wasEnglish = S::english;
  S::english = true;
  controller->init();
  settle();
  EXPECT_FALSE(controller->notice().has_value() && controller->notice()->text.startsWith(kTold));
  S::english = wasEnglish;
}

}  // namespace
