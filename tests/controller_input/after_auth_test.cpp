// What a device is told about touch and pen right after it authenticates.
#include "app/services/desktop/devices/input_injector_client.h"
#include "tests/auth/auth_test_support.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/support/peers/scripted_plugin.h"

#include <gtest/gtest.h>

using auth_test::DeviceWire;
using auth_test::FakeLink;
using auth_test::ScriptedDevice;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using testing_support::runUntil;

namespace {

// Takes a scripted device through authentication with a running controller and reads the order of
// the sealed lines it is then sent. The input injector is scripted on the fixture's messenger,
// which exists by then because base classes are constructed before members. Its answer and the
// controller's settings must be in place before the device proves itself, since that step sets off
// the messages.
class AfterAuthTest : public ::testing::Test, public links_test::ControllerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }

  routes_test::ScriptedPlugin injector{&messenger, app::InputInjectorClient::kChannel};
};

TEST_F(AfterAuthTest, KeyboardAndPenCurveThenTheVirtualTouchStateAfterItsCheck) {
  // The driver is reported as installed but its touch part as disabled, which is the case that
  // must reach the device as state=off.
  injector.reply("hidHealth",
                 MethodReply::Success(EncodableMap{
                     {EncodableValue("installed"), EncodableValue(true)},
                     {EncodableValue("parts"),
                      EncodableList{EncodableMap{{EncodableValue("kind"), EncodableValue("touch")},
                                                 {EncodableValue("id"), EncodableValue("HID\\VHF&COL01\\1")},
                                                 {EncodableValue("disabled"), EncodableValue(true)}}}}}));
  c->setTouchKeyboardAuto(true);
  c->setPenCurve(app::PenCurve::late);

  ScriptedDevice tab("Tab T");
  // The device's key is remembered before the link event, so the controller meets it as an already
  // trusted device.
  ASSERT_TRUE(QCoro::waitFor(trust->remember(tab.id, tab.pk, tab.name)));
  auto link = std::make_shared<FakeLink>(tab.id, tab.name, "10.0.0.7");
  links().onLinkEvent(app::DeviceLinkEvent{app::DeviceLinkEventType::connected, tab.id, link, {}, {}});
  DeviceWire wire(*link);
  ASSERT_TRUE(runUntil([&] { return !wire.lastWith("AUTH2_HELLO:").isEmpty(); }));
  const QString proof = tab.proof(wire.lastWith("AUTH2_HELLO:"), true, false);
  // The keys are set before the proof goes out, because the controller's replies to it arrive
  // sealed and the wire needs them to read those lines.
  wire.setKeys(tab.keys());
  wire.sendClear(proof);
  ASSERT_TRUE(runUntil([&] { return wire.lines().contains("sealed VTOUCH:state=off"); }));

  QStringList sealed;
  for (const QString& line : wire.lines()) {
    // Strips the seven characters of the "sealed " mark and leaves out clear lines, keeping the
    // order of arrival.
    if (line.startsWith("sealed ")) sealed << line.mid(7);
  }
  const auto at = [&](const QString& prefix) {
    for (qsizetype i = 0; i < sealed.size(); ++i)
      if (sealed[i].startsWith(prefix)) return i;
    // A line that is absent yields -1, which is greater than no index, so a missing left-hand line
    // fails the comparisons below. The cast keeps both return types equal, as the lambda's deduced
    // type requires.
    return qsizetype(-1);
  };
  // Comparing with a one-element list also proves that the line was sent exactly once.
  EXPECT_EQ(sealed.filter("TOUCH_KEYBOARD:"), QStringList{"TOUCH_KEYBOARD:auto=true"});
  EXPECT_EQ(sealed.filter("PEN_CURVE:"), QStringList{"PEN_CURVE:late"});
  EXPECT_GT(at("TOUCH_KEYBOARD:"), at("MIC_DSP:ns="));
  EXPECT_GT(at("PEN_CURVE:"), at("TOUCH_KEYBOARD:"));
  EXPECT_GT(at("CAMERA_SAVE_TARGET:"), at("PEN_CURVE:"));
  EXPECT_GT(at("VTOUCH:state=off"), at("PEN_CURVE:"));
  EXPECT_TRUE(c->virtualTouchOff());
  EXPECT_GE(injector.count("hidHealth"), 1);
}

}  // namespace
