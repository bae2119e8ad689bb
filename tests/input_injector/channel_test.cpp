// The injector's channel: the target and drag threshold, the caption rule, the touch keyboard
// switch and the virtual HID health report.
#include <gtest/gtest.h>

#include <cmath>

#include "host/input/hid_health.h"
#include "host/input/injected_input_tag.h"
#include "host/input/touch_keyboard.h"
#include "platform/desktop/notification_state.h"
#include "platform/desktop/windows/window_system.h"
#include "platform/setup/device_nodes.h"
#include "platform/setup/device_tree.h"
#include "platform/stores/registry.h"
#include "tests/input_injector/injector_fixture.h"

namespace input_test {
namespace {

namespace desk = platform::desktop;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

// Checks the injector through its method channel, then the touch keyboard switch and the virtual
// HID health report. Channel tests set environment variables, monitors, windows and the peer
// before Make() creates the injector, then feed it calls or touch records and look at its state,
// its log, the injected mouse input and the HID reports. The Take functions hand over what has
// gathered since the last take, so a test drains them between steps to tie output to one action.
// The keyboard tests compare registry values before and after switching, and the health test
// builds a small device tree and reads it back.
class ChannelTest : public InjectorTest {
 protected:
  // The reply starts as an error, so a method that gives no answer fails the caller's check. The
  // callback refers to this local variable, so the answer has to arrive before HandleMethodCall
  // returns.
  MethodReply Call(const std::string& method, EncodableValue args = {}) {
    MethodReply reply = MethodReply::Error("unanswered");
    injector_->HandleMethodCall({method, std::move(args)},
                                std::make_unique<engine::MethodResult>([&](MethodReply r) { reply = std::move(r); }));
    return reply;
  }
  EncodableMap Rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    return EncodableMap{{"x", x}, {"y", y}, {"w", w}, {"h", h}};
  }
};

TEST_F(ChannelTest, DragThresholdFollowsTheMonitorsPhysicalWidth) {
  Displays({MonitorAt(0, 0, 1920, 1080, 600, true), MonitorAt(1920, 0, 2560, 1600, 344)});
  Make();
  // The expected values are 1.27 mm expressed in pixels of the target: 2560 / 344 * 1.27 = 9.45116
  // and 1920 / 600 * 1.27 = 4.064. The third target is 1280 px wide on the 600 mm monitor, which
  // gives 2.709 and is raised to 4.0; it also shows that the target's width counts, not the
  // monitor's. Without a monitor or a width the threshold is 12.0.
  struct Case {
    EncodableMap rect;
    double threshold;
    bool logged;
  } cases[] = {
      {Rect(1920, 0, 2560, 1600), 9.45116, true},
      {Rect(0, 0, 1920, 1080), 4.064, true},
      {Rect(0, 0, 1280, 1080), 4.0, true},
      {Rect(10000, 0, 100, 100), 12.0, false},  // centre on no monitor
      {Rect(0, 0, 0, 1080), 12.0, false},
  };
  for (auto& c : cases) {
    // Cleared per case, so that the line checked below comes from this call.
    log_.clear();
    ASSERT_TRUE(Call("setTarget", c.rect).ok());
    EXPECT_NEAR(injector_->dragThreshold(), c.threshold, 1e-5);
    EXPECT_EQ(Logged("[hid-inject] nguong truot "), c.logged);
  }
  Call("setTarget", Rect(1920, 0, 2560, 1600));
  EXPECT_TRUE(Logged("[hid-inject] nguong truot 9.45116 px (man ao 2560 px / 344 mm)"));
}

TEST_F(ChannelTest, MethodsAndTheirArguments) {
  // The low half of 0x100000005 is 5, and the string "7" is not parsed as a number.
  Make();
  // A 64-bit entry counts with its low 32 bits; other kinds read as 0.
  ASSERT_TRUE(Call("setTarget", EncodableMap{{"x", int64_t{0x100000005}}, {"y", "7"}, {"w", 100}, {"h", 50}}).ok());
  EXPECT_EQ(injector_->target().x, 5);
  EXPECT_EQ(injector_->target().y, 0);
  auto reply = Call("setTarget", EncodableValue("1,2,3,4"));
  EXPECT_EQ(reply.kind, MethodReply::Kind::kError);
  EXPECT_EQ(reply.code, "bad_args");
  EXPECT_EQ(reply.message, "thiếu rect");
  EXPECT_EQ(injector_->target().w, 100) << "unchanged";

  // An argument of the wrong kind is still answered with success here, unlike setTarget, which
  // reports bad_args.
  EXPECT_TRUE(Call("inject", EncodableValue(12)).ok());
  EXPECT_TRUE(Call("setUseDriverInput", EncodableValue(1)).ok());
  EXPECT_TRUE(injector_->useDriverInput());
  EXPECT_TRUE(Call("setUseDriverInput", EncodableValue(false)).ok());
  EXPECT_FALSE(injector_->useDriverInput());
  EXPECT_TRUE(Logged("[input] setUseDriverInput: SendInput"));
  reply = Call("setTouchKeyboardAuto", EncodableValue("yes"));
  EXPECT_EQ(reply.value, EncodableValue(false));
  EXPECT_EQ(Call("lift").kind, MethodReply::Kind::kNotImplemented);
  // Method names are matched with their case: "inject" is known, "Inject" is not.
  EXPECT_EQ(Call("Inject").kind, MethodReply::Kind::kNotImplemented);
}

// Desktop pixel -> the raw record coordinate that maps onto it.
int Raw(int px, int size) { return static_cast<int>(std::lround(px * 65535.0 / (size - 1))); }

TEST_F(ChannelTest, CaptionTouchDragsTheWindowWithTheMouse) {
  env_.Set("QEL_CAPTION_MOUSE", "1");
  env_.Set("QEL_INPUT_LOG", "1");
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  const auto window = desk::CreateWindow("Notepad", {100, 100, 900, 700}, true);
  desk::SetCaptionRect(window, {100, 100, 900, 130});
  Peer();
  Make();
  Call("setTarget", Rect(0, 0, 1920, 1080));
  // Pixel 500,115 becomes raw 17075,6985, which lies inside the caption strip set above.
  const std::string at = std::to_string(Raw(500, 1920)) + "," + std::to_string(Raw(115, 1080));

  Inject("t,1,d," + at + ",0,0,0,0");
  auto mouse = desk::TakeInjectedInput();
  ASSERT_EQ(mouse.size(), 1u);
  // Win32 mouse flags: 0xC000 is absolute plus virtual desktop, 1 is move, 2 is left down and 4 is
  // left up. So 0xC003 moves and presses, 0xC001 further down moves alone, and 0xC005 moves and
  // releases.
  EXPECT_EQ(mouse[0].mouse[0].flags, 0xC003u);
  EXPECT_EQ(mouse[0].mouse[0].extraInfo, host::InjectedInputTag);
  // The finger must not reach the HID device as well, or the desktop would get the same touch
  // twice.
  EXPECT_TRUE(peer_->TakeReports().empty());
  EXPECT_TRUE(Logged("[hid-inject] ngon tren thanh tieu de -> keo bang chuot"));
  EXPECT_TRUE(Logged(" L-DOWN tai 500,115 (QEL SendInput)")) << "the log hook names the source";

  // A second finger meanwhile goes through the gesture logic: a tap.
  Inject("t,2,d,100,100,0,0,0,0;t,2,u,100,100,0,0,0,0");
  // Raw 100,100 is about pixel 3,2, outside the window, so no caption is hit. Down and up together
  // produce a single report, and the mouse drag of finger 1 gets no input from it.
  EXPECT_EQ(peer_->TakeReports().size(), 1u);
  EXPECT_TRUE(desk::TakeInjectedInput().empty());

  Inject("t,1,m," + std::to_string(Raw(700, 1920)) + "," + std::to_string(Raw(300, 1080)) + ",0,0,0,0");
  Inject("t,1,u," + std::to_string(Raw(700, 1920)) + "," + std::to_string(Raw(300, 1080)) + ",0,0,0,0");
  mouse = desk::TakeInjectedInput();
  ASSERT_EQ(mouse.size(), 2u);
  EXPECT_EQ(mouse[0].mouse[0].flags, 0xC001u);
  EXPECT_EQ(mouse[1].mouse[0].flags, 0xC005u);
  // Raw 23905 maps back to 699.99, so the cursor lands on the intended pixel after rounding.
  EXPECT_EQ(platform::display::ReadCursor().x, 700);

  // The drag is over: the same id now goes to the gesture logic.
  Inject("t,1,d,100,100,0,0,0,0");
  EXPECT_TRUE(desk::TakeInjectedInput().empty());
}

TEST_F(ChannelTest, CaptionOfAHungWindowOrAClientAreaIsLeftToTheGestures) {
  env_.Set("QEL_CAPTION_MOUSE", "1");
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  const auto window = desk::CreateWindow("Hung", {0, 0, 1920, 1080}, true);
  desk::SetCaptionRect(window, {0, 0, 1920, 40});
  desk::SetWindowHung(window, true);
  Peer();
  Make();
  Call("setTarget", Rect(0, 0, 1920, 1080));
  // Raw 1000,10 is about pixel 29,0, inside the caption strip, so the hung state is what keeps the
  // mouse out.
  Inject("t,1,d,1000,10,0,0,0,0;t,1,u,1000,10,0,0,0,0");
  EXPECT_TRUE(desk::TakeInjectedInput().empty());
  EXPECT_EQ(peer_->TakeReports().size(), 1u) << "a tap";
  desk::SetWindowHung(window, false);
  Tick();
  Tick();
  // Raw y 30000 is about pixel 494: still in the window, now responsive, but far below the
  // 40-pixel caption.
  Inject("t,1,d,1000,30000,0,0,0,0;t,1,u,1000,30000,0,0,0,0");
  EXPECT_TRUE(desk::TakeInjectedInput().empty()) << "the client area";
}

TEST_F(ChannelTest, ResetEndsACaptionDragWithARelease) {
  env_.Set("QEL_CAPTION_MOUSE", "1");
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  const auto window = desk::CreateWindow("W", {0, 0, 1920, 1080}, true);
  desk::SetCaptionRect(window, {0, 0, 1920, 40});
  Peer();
  Make();
  Call("setTarget", Rect(0, 0, 1920, 1080));
  Inject("t,1,d,1000,10,0,0,0,0");
  // Drops the press, so that the next take holds just what the reset produced.
  desk::TakeInjectedInput();
  host::InputResetRequest.store(true);
  // An empty record string is enough for the injector to act on the request; no touch has to
  // arrive.
  Inject("");
  auto mouse = desk::TakeInjectedInput();
  ASSERT_EQ(mouse.size(), 1u);
  // Without this release the left button would stay down on the desktop after the reset.
  EXPECT_EQ(mouse[0].mouse[0].flags, 0xC005u);
}

// ---- touch keyboard ----

constexpr const char* kSave = host::kTouchKeyboardSaveKey;
// Holds the two values the switch changes; kSave is where their earlier values are put aside.
constexpr const char* kTip = host::kTabletTipKey;

// Empty for an absent value, which the tests must tell apart from a stored 0.
std::optional<uint32_t> Reg(const char* key, const char* value) {
  return platform::ReadDword(platform::Hive::CurrentUser, key, value);
}

class TouchKeyboardTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // Published states and the publish fault live outside this fixture, so leftovers are cleared
    // before the test begins.
    desk::TakePublishedStates();
    desk::SetPublishStateFault(false, platform::STATUS_SUCCESS);
  }
  void TearDown() override {
    // Runs even when an ASSERT ended the test early, so a fault does not reach the next one.
    desk::SetPublishStateFault(false, platform::STATUS_SUCCESS);
    TempRootTest::TearDown();
  }
  bool Switch(bool on, const host::TouchKeyboardRegistry& reg = host::UserRegistry()) {
    return host::SetTouchKeyboardAuto(on, reg, [this](const std::string& l) { log_.push_back(l); });
  }
  std::vector<std::string> log_;
};

TEST_F(TouchKeyboardTest, SwitchingOnSavesOnceAndOffRestores) {
  ASSERT_TRUE(platform::WriteDword(platform::Hive::CurrentUser, kTip, "TouchKeyboardTapInvoke", 1));
  EXPECT_TRUE(Switch(true));
  EXPECT_EQ(Reg(kTip, "TouchKeyboardTapInvoke"), 2u);
  EXPECT_EQ(Reg(kTip, "EnableDesktopModeAutoInvoke"), 1u);
  EXPECT_EQ(Reg(kSave, "Saved"), 1u);
  EXPECT_EQ(Reg(kSave, "PrevTapInvoke"), 1u);
  // 0xFFFFFFFF stands for "was absent" and makes the switch-off delete the value instead of
  // writing it.
  EXPECT_EQ(Reg(kSave, "PrevDesktopAuto"), 0xFFFFFFFFu);
  auto published = desk::TakePublishedStates();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].stateName, host::kTouchKeyboardStateName);
  // The value 2 as four bytes, lowest first.
  EXPECT_EQ(published[0].data, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(log_.back(), "[kbd] ban phim cam ung tu hien khi cham o nhap: BAT -> bao Windows gia tri 2");

  // By now the system's value is 2; saving again would overwrite the user's 1 and the switch-off
  // would restore the wrong setting.
  EXPECT_TRUE(Switch(true));
  EXPECT_EQ(Reg(kSave, "PrevTapInvoke"), 1u) << "the first save stays";
  desk::TakePublishedStates();

  EXPECT_TRUE(Switch(false));
  EXPECT_EQ(Reg(kTip, "TouchKeyboardTapInvoke"), 1u);
  EXPECT_FALSE(Reg(kTip, "EnableDesktopModeAutoInvoke")) << "absent before: deleted";
  EXPECT_EQ(Reg(kSave, "Saved"), 0u);
  published = desk::TakePublishedStates();
  ASSERT_EQ(published.size(), 1u);
  // What is published is the restored value, not a fixed "off" value.
  EXPECT_EQ(published[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(log_.back(), "[kbd] ban phim cam ung tu hien khi cham o nhap: TAT -> bao Windows gia tri 1");
}

TEST_F(TouchKeyboardTest, SwitchingOffWithoutASaveChangesNothing) {
  // A value the user set without the switch: with no save to restore from, it has to survive.
  ASSERT_TRUE(platform::WriteDword(platform::Hive::CurrentUser, kTip, "EnableDesktopModeAutoInvoke", 0));
  EXPECT_TRUE(Switch(false));
  EXPECT_EQ(Reg(kTip, "EnableDesktopModeAutoInvoke"), 0u);
  EXPECT_FALSE(Reg(kSave, "Saved"));
  EXPECT_TRUE(desk::TakePublishedStates().empty());
  // With nothing restored there is nothing to announce, so the line lacks its "bao Windows" part.
  EXPECT_EQ(log_.back(), "[kbd] ban phim cam ung tu hien khi cham o nhap: TAT");
}

TEST_F(TouchKeyboardTest, FailedRestoreIsReportedAndKeepsTheSave) {
  ASSERT_TRUE(platform::WriteDword(platform::Hive::CurrentUser, kTip, "TouchKeyboardTapInvoke", 0));
  ASSERT_TRUE(platform::WriteDword(platform::Hive::CurrentUser, kTip, "EnableDesktopModeAutoInvoke", 0));
  ASSERT_TRUE(Switch(true));
  // The system's key refuses writes and deletes; the injector's own key still takes them.
  for (int failing = 0; failing < 2; ++failing) {
    auto reg = host::UserRegistry();
    const auto write = reg.write;
    const auto remove = reg.remove;
    if (failing == 0) {
      // Captures a copy of the original function, because reg.write itself is being replaced.
      // Writes to the system's key fail, while those to the save key go through.
      reg.write = [write](const std::string& k, const std::string& v, uint32_t d) { return k != kTip && write(k, v, d); };
    } else {
      reg.remove = [](const std::string&, const std::string&) { return false; };
      // The saved value is 0, which would be restored by a write. Setting the "was absent" mark
      // forces a delete, the operation that fails in this round.
      platform::WriteDword(platform::Hive::CurrentUser, kSave, "PrevDesktopAuto", 0xFFFFFFFF);
    }
    log_.clear();
    EXPECT_FALSE(Switch(false, reg)) << failing;
    EXPECT_EQ(Reg(kSave, "Saved"), 1u) << "kept for the next switch-off";
    EXPECT_NE(log_.back().find("TAT (ghi registry loi) -> bao Windows gia tri "), std::string::npos) << log_.back();
  }
  // With the working registry the kept save is used up. The mark set in the second round is still
  // there, so the desktop value, once 0, ends up deleted.
  EXPECT_TRUE(Switch(false));
  EXPECT_EQ(Reg(kTip, "TouchKeyboardTapInvoke"), 0u);
  EXPECT_FALSE(Reg(kTip, "EnableDesktopModeAutoInvoke"));
  EXPECT_EQ(Reg(kSave, "Saved"), 0u);
}

// Two faults are tried: the flag with a success status, then an error status without the flag.
// Switch still returns true, since the registry changes succeeded.
TEST_F(TouchKeyboardTest, FailedPublishOnlyChangesTheLogLine) {
  desk::SetPublishStateFault(true, platform::STATUS_SUCCESS);
  EXPECT_TRUE(Switch(true));
  EXPECT_EQ(log_.back(),
            "[kbd] ban phim cam ung tu hien khi cham o nhap: BAT -> bao Windows gia tri 2 (bao LOI, co hieu luc tu lan "
            "dang nhap sau)");
  desk::SetPublishStateFault(false, platform::STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Switch(false));
  EXPECT_NE(log_.back().find("(bao LOI"), std::string::npos);
  EXPECT_TRUE(desk::TakePublishedStates().empty());
}

// ---- virtual HID health ----

using HidHealthTest = TempRootTest;

// The id of interest comes second in the list, so a match on the first hardware id alone would
// miss it. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::string RootNode(const char* hardwareId) {
  platform::setup::DeviceNode node;
  int error = 0;
  EXPECT_TRUE(platform::setup::CreateNode("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", &node, &error));
  EXPECT_TRUE(platform::setup::SetHardwareIds(node.instanceId, {"Root\\Something", hardwareId}, &error));
  return node.instanceId;
}

TEST_F(HidHealthTest, ReportsTheCollectionsOfTheVirtualDeviceOnly) {
  using namespace platform::setup;
  EXPECT_FALSE(host::HidHealthReport().installed);
  int error = 0;
  const std::string ours = RootNode("Root\\QelHid");
  const std::string other = RootNode("Root\\OtherHid");
  const std::string vhf = "HID\\HID_DEVICE_SYSTEM_VHF\\1&2&0";
  const std::string vhf2 = "HID\\HID_DEVICE_SYSTEM_VHF\\1&2&1";
  // Both VHF nodes carry the same hardware id; just the parent tells ours from the other device's.
  ASSERT_TRUE(AddChildNode({vhf, ours, {"HID_DEVICE_SYSTEM_VHF"}}, &error));
  ASSERT_TRUE(AddChildNode({vhf2, other, {"HID_DEVICE_SYSTEM_VHF"}}, &error));
  // The number after COL decides the kind: 01 touch, 02 pen, 03 keyboard, and 07 falls to "other".
  // "Col02" is spelt differently on purpose of the check: case must not matter, and the id is
  // reported as it was given.
  const std::string cols[] = {"HID\\HID_DEVICE_SYSTEM_VHF&COL01\\2&1&0000",
                              "HID\\HID_DEVICE_SYSTEM_VHF&Col02\\2&1&0001", "HID\\HID_DEVICE_SYSTEM_VHF&COL03\\2&1&0002",
                              "HID\\HID_DEVICE_SYSTEM_VHF&COL07\\2&1&0003"};
  for (const auto& col : cols) ASSERT_TRUE(AddChildNode({col, vhf, {"HID_DEVICE_UP:000D"}}, &error));
  // Also a COL01, but below the other device, so looking at the name alone would count it as a
  // second touch part.
  ASSERT_TRUE(AddChildNode({"HID\\HID_DEVICE_SYSTEM_VHF&COL01\\9&9&0000", vhf2, {}}, &error));
  ASSERT_TRUE(SetNodeEnabled(cols[1], false, &error));

  const host::HidHealth h = host::HidHealthReport();
  EXPECT_TRUE(h.installed);
  ASSERT_EQ(h.parts.size(), 4u) << "the other device's collection is left out";
  const char* kinds[] = {"touch", "pen", "keyboard", "other"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(h.parts[i].kind, kinds[i]);
    EXPECT_EQ(h.parts[i].id, cols[i]);
    // Disabling the pen node gives it problem code 22, the Windows code for a disabled device; the
    // other nodes report 0.
    EXPECT_EQ(h.parts[i].problem, i == 1 ? 22u : 0u);
    EXPECT_EQ(h.parts[i].disabled, i == 1);
  }
  const EncodableMap map = host::HidHealthMap(h);
  const auto& parts = std::get<EncodableList>(map.at(EncodableValue("parts")));
  EXPECT_EQ(parts[1], EncodableValue(EncodableMap{
                          {"kind", "pen"}, {"id", cols[1]}, {"problem", 22}, {"disabled", true}}));
  // No virtual HID device started here: nothing says what serves touch.
  EXPECT_EQ(map.at(EncodableValue("delivery")), EncodableValue(std::string()));
}

}  // namespace
}  // namespace input_test
