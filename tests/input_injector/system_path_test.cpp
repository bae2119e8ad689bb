// The system path: synthesised mouse input, the synthetic pen and touch injection, with the
// mouse as the fallback of both.
#include <gtest/gtest.h>

#include "host/input/injected_input_tag.h"
#include "tests/input_injector/injector_fixture.h"

namespace input_test {
namespace {

namespace desk = platform::desktop;
using Kind = desk::InjectedInput::Kind;

// A test sets displays and faults first, then calls Make, Target and Inject, and reads what
// reached the desktop layer. Target needs the injector that Make builds.
class SystemPathTest : public InjectorTest {
 protected:
  void SetUp() override {
    InjectorTest::SetUp();
    env_.Set("QEL_HID_INPUT", "0");
  }
  // The reply is read right after the call, so setTarget has to answer before it returns; a later
  // answer would write to a local that is gone. A failed ASSERT leaves this helper but not the
  // calling test.
  void Target(int32_t x, int32_t y, int32_t w, int32_t h) {
    engine::MethodReply reply;
    injector_->HandleMethodCall(
        {"setTarget", engine::EncodableMap{{"x", x}, {"y", y}, {"w", w}, {"h", h}}},
        std::make_unique<engine::MethodResult>([&](engine::MethodReply r) { reply = std::move(r); }));
    ASSERT_TRUE(reply.ok());
  }
  // Empties the whole queue and drops the other kinds, so a test that also cares about those has
  // to call TakeInjectedInput itself.
  std::vector<desk::InjectedInput> Taken(Kind kind) {
    std::vector<desk::InjectedInput> out;
    for (auto& in : desk::TakeInjectedInput())
      if (in.kind == kind) out.push_back(std::move(in));
    return out;
  }
};

TEST_F(SystemPathTest, MouseOverAVirtualDesktopStartingLeftOfThePrimary) {
  Displays({MonitorAt(-1920, 0, 1920, 1080, 500), MonitorAt(0, 0, 1920, 1080, 500, true)});
  Make();
  Target(-1920, 0, 3840, 1080);
  // The target covers the whole virtual desktop, so raw 0 and 65535 come out unchanged. The flags
  // share 0xC001; a press adds 0x0002 with buttons 0 and 0x0008 with buttons 2, and the release
  // with buttons 2 adds 0x0010.
  Inject("m,0,d,0,0,0,0,0,0;m,0,m,65535,65535,0,0,0,0;m,0,u,65535,65535,0,0,0,2;m,0,d,0,0,0,0,0,2");
  auto m = Taken(Kind::kMouse);
  ASSERT_EQ(m.size(), 4u);
  const desk::MouseInput want[] = {{0, 0, 0, 0xC003, host::InjectedInputTag},
                                   {65535, 65535, 0, 0xC001, host::InjectedInputTag},
                                   {65535, 65535, 0, 0xC011, host::InjectedInputTag},
                                   {0, 0, 0, 0xC009, host::InjectedInputTag}};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(m[i].mouse.size(), 1u);
    EXPECT_EQ(m[i].mouse[0], want[i]) << i;
  }
  // The last record is at raw x 0, the left edge of a target that begins at -1920.
  EXPECT_EQ(platform::display::ReadCursor().x, -1920);
}

TEST_F(SystemPathTest, WheelInputsCarryNoPositionAndNoTag) {
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  Make();
  Target(0, 0, 1920, 1080);
  Inject("m,0,w,100,100,0,0,120,0");
  auto m = Taken(Kind::kMouse);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].mouse, (std::vector<desk::MouseInput>{{0, 0, 120, desk::kMouseEventWheel, 0}}));
  // Field 7 is the horizontal amount and field 8 the vertical one. Both travel in one call,
  // vertical first, and two zero amounts send no call.
  Inject("m,0,w,100,100,0,-30,-240,0");
  m = Taken(Kind::kMouse);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].mouse, (std::vector<desk::MouseInput>{{0, 0, -240, desk::kMouseEventWheel, 0},
                                                       {0, 0, -30, desk::kMouseEventHWheel, 0}}));
  Inject("m,0,w,100,100,0,0,0,0");
  EXPECT_TRUE(Taken(Kind::kMouse).empty());
}

TEST_F(SystemPathTest, UnmappedRecordsAndTinyDesktopsSendNothing) {
  Displays({MonitorAt(0, 0, 1, 1, 0, true)});
  Make();
  Inject("m,0,d,0,0,0,0,0,0;t,1,d,0,0,0,0,0,0;p,1,d,0,0,0,0,0,0");
  // The unfiltered queue is checked, so an early pen creation or touch initialisation would fail
  // here too.
  EXPECT_TRUE(desk::TakeInjectedInput().empty()) << "no target";
  // With a target now set, the size of the desktop is what stops the mouse record.
  Target(0, 0, 1, 1);
  Inject("m,0,d,0,0,0,0,0,0");
  EXPECT_TRUE(Taken(Kind::kMouse).empty()) << "a virtual desktop of one pixel";
}

TEST_F(SystemPathTest, PenWithoutSyntheticPointersBecomesTaggedMouse) {
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  desk::SetInjectionFaults({.syntheticPenMissing = true});
  Make();
  Target(0, 0, 1920, 1080);
  Inject("p,1,d,65535,0,256,0,0,0;p,1,m,65535,0,256,0,0,0");
  auto m = desk::TakeInjectedInput();
  // The count covers the unfiltered queue: one entry for the press, one for the move, and none for
  // creating a pen.
  ASSERT_EQ(m.size(), 2u) << "no pen device is made";
  EXPECT_EQ(m[0].kind, Kind::kMouse);
  EXPECT_EQ(m[0].mouse[0], (desk::MouseInput{65535, 0, 0, 0xC003, host::InjectedInputTag}));
  EXPECT_EQ(m[1].kind, Kind::kMouse);
  EXPECT_EQ(m[1].mouse[0].flags, 0xC001u);
}

TEST_F(SystemPathTest, SyntheticPenFramesAndKeepAlive) {
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  Make();
  Target(0, 0, 1920, 1080);
  // The first pen record creates the device before its own frame is sent. The tilt of -200 is
  // clamped to -90.
  Inject("p,1,h,0,0,0,10,-200,0");
  auto all = desk::TakeInjectedInput();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, Kind::kPenCreate);
  ASSERT_EQ(all[1].pens.size(), 1u);
  EXPECT_EQ(all[1].pens[0].pointer.flags, 0x22003u) << "entering frame, and a hover stops there";
  EXPECT_EQ(all[1].pens[0].tiltY, -90);
  EXPECT_EQ(all[1].pens[0].penMask, 0xDu);

  // p 2000 is capped at a pen pressure of 1024, and the tick below repeats that value, not a fresh
  // one.
  Inject("e,1,d,0,0,2000,0,0,1");
  auto p = Taken(Kind::kPen);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].pens[0].pointer.flags, 0x12036u);
  EXPECT_EQ(p[0].pens[0].penFlags, 0x7u);
  EXPECT_EQ(p[0].pens[0].pressure, 1024u);
  EXPECT_TRUE(timerRunning_);
  // No record is injected before this tick, so the frame comes from the timer. It carries 0x20000
  // where the press had 0x10000.
  Tick();
  p = Taken(Kind::kPen);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].pens[0].pointer.flags, 0x22036u) << "keep-alive with the barrel";
  EXPECT_EQ(p[0].pens[0].pressure, 1024u);

  Inject("p,1,u,0,0,0,0,0,0;p,1,x,0,0,0,0,0,0");
  p = Taken(Kind::kPen);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].pens[0].pointer.flags, 0x42002u);
  EXPECT_EQ(p[1].pens[0].pointer.flags, 0x22000u);
  // After the x record there is nothing to repeat, and one tick later the timer must be off.
  Tick();
  EXPECT_FALSE(timerRunning_);
  // The pen device belongs to the injector, so destroying the injector must release it exactly
  // once.
  injector_.reset();
  EXPECT_EQ(Taken(Kind::kPenDestroy).size(), 1u);
}

TEST_F(SystemPathTest, FailingPenInjectionFallsBackToMouse) {
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  // Here the pen can be created and the injection itself fails. The same record must still arrive
  // as a mouse press, not just the ones after it.
  desk::SetInjectionFaults({.syntheticPenInjectFails = true});
  Make();
  Target(0, 0, 1920, 1080);
  Inject("p,1,d,0,0,256,0,0,0");
  auto m = Taken(Kind::kMouse);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].mouse[0].flags, 0xC003u);
}

TEST_F(SystemPathTest, TouchInjectionFramesEveryContact) {
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  Make();
  Target(0, 0, 1920, 1080);
  // p 0 becomes a pressure of 512, while the 300 sent below is kept. Record id 7 gets pointer id
  // 0, and the contact area reaches two pixels to each side of the point.
  Inject("t,7,d,0,0,0,0,0,0");
  auto all = desk::TakeInjectedInput();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, Kind::kTouchInit);
  ASSERT_EQ(all[1].touches.size(), 1u);
  const auto& t = all[1].touches[0];
  EXPECT_EQ(t.pointer.flags, 0x10006u);
  EXPECT_EQ(t.pointer.id, 0u);
  EXPECT_EQ(t.pressure, 512u);
  EXPECT_EQ(t.touchMask, 0x5u);
  EXPECT_EQ(t.contact.left, -2);
  EXPECT_EQ(t.contact.bottom, 2);

  // A frame lists the contacts that are down, not just the one that changed: the press of 8 also
  // carries 7 as an update. Raw 65535 lands on pixel 1919, the last of 1920.
  Inject("t,8,d,65535,65535,300,0,0,0;t,7,c,0,0,0,0,0,0");
  auto f = Taken(Kind::kTouch);
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(f[0].touches.size(), 2u);
  EXPECT_EQ(f[0].touches[0].pointer.flags, 0x20006u);
  EXPECT_EQ(f[0].touches[1].pointer.flags, 0x10006u);
  EXPECT_EQ(f[0].touches[1].pressure, 300u);
  EXPECT_EQ(f[0].touches[1].pointer.x, 1919);
  EXPECT_EQ(f[1].touches[0].pointer.flags, 0x48000u);
  Tick();
  f = Taken(Kind::kTouch);
  ASSERT_EQ(f.size(), 1u) << "keep-alive";
  ASSERT_EQ(f[0].touches.size(), 1u);
  EXPECT_EQ(f[0].touches[0].pointer.flags, 0x20006u);
  // Contact 8 keeps pointer id 1 after contact 7 is gone; ids are not renumbered while a contact
  // lasts.
  EXPECT_EQ(f[0].touches[0].pointer.id, 1u);
  Inject("t,8,u,65535,65535,0,0,0,0");
  EXPECT_EQ(Taken(Kind::kTouch)[0].touches[0].pointer.flags, 0x40000u);
  Tick();
  EXPECT_FALSE(timerRunning_);
}

TEST_F(SystemPathTest, TouchFallsBackToMouseUntilInjectionInitialises) {
  Displays({MonitorAt(0, 0, 1920, 1080, 500, true)});
  desk::SetInjectionFaults({.touchInitFails = true});
  Make();
  Target(0, 0, 1920, 1080);
  Inject("t,1,d,0,0,0,0,0,0");
  EXPECT_EQ(Taken(Kind::kMouse).size(), 1u);
  // The injector is the same one. A failed initialisation is not final, and the next touch record
  // tries again.
  desk::SetInjectionFaults({});
  Inject("t,1,u,0,0,0,0,0,0");
  auto all = desk::TakeInjectedInput();
  ASSERT_EQ(all.size(), 1u) << "initialised again, then the lift of an unknown contact is ignored";
  EXPECT_EQ(all[0].kind, Kind::kTouchInit);
}

TEST_F(SystemPathTest, MouseLogHookNamesWhereEachButtonCameFrom) {
  // Set before Make, so the injector is built with logging on. No target is needed, because
  // nothing is injected.
  env_.Set("QEL_INPUT_LOG", "1");
  Make();
  struct Case {
    uint32_t message;
    uint32_t flags;
    // For injected events this value selects the source named in the line. The first two cases
    // differ in the low byte, 0x80 against 0x12, and get different names; 7 matches no known tag.
    uint64_t extraInfo;
    const char* line;
  } cases[] = {
      {desk::kWmLButtonDown, desk::kLlmhfInjected, 0xFF515780, " L-DOWN tai 5,6 (tu CHAM)"},
      {desk::kWmLButtonUp, desk::kLlmhfInjected, 0xFF515712, " L-UP tai 5,6 (tu BUT)"},
      {desk::kWmRButtonDown, desk::kLlmhfInjected, host::InjectedInputTag, " R-DOWN tai 5,6 (QEL SendInput)"},
      {desk::kWmRButtonUp, desk::kLlmhfInjected, 7, " R-UP tai 5,6 (bom boi app khac)"},
      {desk::kWmMButtonDown, 0, 0, " M-DOWN tai 5,6 (chuot that)"},
      {desk::kWmMButtonUp, 0, 0, " M-UP tai 5,6 (chuot that)"},
  };
  for (const auto& c : cases) {
    log_.clear();
    desk::PostMouseEvent(c.message, {5, 6, 0, c.flags, c.extraInfo});
    // An empty text holds no record, so the one expected log line stems from the posted event.
    Inject("");
    ASSERT_EQ(log_.size(), 1u) << c.line;
    EXPECT_TRUE(log_[0].starts_with("[mouse] t=")) << log_[0];
    // The time between the two parts varies, so only the start and the end of the line are
    // compared.
    EXPECT_TRUE(log_[0].ends_with(c.line)) << log_[0];
  }
  log_.clear();
  desk::PostMouseEvent(desk::kWmMouseWheel, {5, 6, 120u << 16, 0, 0});
  Inject("");
  EXPECT_TRUE(log_.empty()) << "wheels are not logged";
}

}  // namespace
}  // namespace input_test
