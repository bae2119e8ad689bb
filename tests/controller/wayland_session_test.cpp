// A Wayland session without an X server runs on the simulated desktop, and the user hears once
// that the real desktop needs an X session; a desktop chosen on purpose says nothing.
#include "app/common/ui_language.h"
#include "platform/display/desktop_backend.h"
#include "tests/controller/route_upkeep_fixture.h"

using namespace routes_ctl;
using app::S;

namespace {

const QString kTold = QStringLiteral("The real desktop needs an X session");

struct SessionEnv {
  SessionEnv(const char* desktop, const char* display) {
    env.Set("QEL_DESKTOP", desktop);
    env.Set("DISPLAY", display);
    env.Set("WAYLAND_DISPLAY", "wayland-0");
    platform::display::ResetDesktopBackendForTest();
  }
  ~SessionEnv() { platform::display::ResetDesktopBackendForTest(); }
  testing_support::EnvGuard env;
};

class WaylandWithoutX : private SessionEnv, public ControllerFixture {
 protected:
  WaylandWithoutX() : SessionEnv(nullptr, nullptr) {}
};

class WaylandSimulatedOnPurpose : private SessionEnv, public ControllerFixture {
 protected:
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
  controller->init();
  settle();
  EXPECT_FALSE(controller->notice().has_value() && controller->notice()->text.startsWith(kTold));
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
