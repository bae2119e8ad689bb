// The gesture logic of the virtual HID path, driven on a manual clock against a scripted device.
#include <gtest/gtest.h>

#include "tests/input_injector/injector_fixture.h"

namespace input_test {
namespace {

// Half of the 0 to 32767 HID range, rounded down. It is a literal, so it checks the host's scaling
// independently, while values built with Hid follow whatever ScaleToHid returns.
constexpr int kMid = 16383;  // 32768 on the HID scale

int Hid(int raw) { return host::ScaleToHid(raw); }

// Each test sets the environment it needs, calls Make, feeds text records through Inject and
// compares what the scripted device received. Time moves only through now_ and Tick, so a hold of
// half a second costs no real waiting. A record that sends at once shows up in Reports straight
// after Inject; work left to the timer needs a Tick first.
class GestureTest : public InjectorTest {
 protected:
  void SetUp() override {
    InjectorTest::SetUp();
    // The device is created lazily, so this call publishes it before the first record makes the
    // injector look for one.
    Peer();
  }
  // Reading drains the device's list, and requests other than SUBMIT are dropped with it. A test
  // that needs GET_INFO or SET_LEASE has to use Take instead, and a bare Reports() call serves to
  // discard what came before.
  std::vector<Report> Reports() { return Peer().TakeReports(); }
  // Ticks until the timer stops (at most n ticks); the reports sent meanwhile.
  std::vector<Report> TickAll(int n = 1000) {
    std::vector<Report> out;
    // The limit keeps a timer that never stops from hanging the test: 1000 ticks of 16 ms are 16
    // seconds of manual time. Reports not yet drained when the call starts are returned with those
    // of the first tick.
    for (int i = 0; i < n && timerRunning_; ++i) {
      Tick();
      for (auto& r : Reports()) out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(GestureTest, DeferredTouchBecomesAOneTickTap) {
  Make();
  Inject("t,1,d,32768,32768,0,0,0,0");
  EXPECT_TRUE(Reports().empty()) << "no contact goes down at the down record";
  // The clock jumps without a tick, and 200 ms stays under the 500 ms hold, so the lift still
  // finds a pending tap.
  now_ += 200;
  Inject("t,1,u,32768,32768,0,0,0,0");
  auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, true, false, kMid, kMid}}));
  Tick();
  r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, false, false, kMid, kMid}}));
  TickAll();
  EXPECT_FALSE(timerRunning_);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(GestureTest, CancelledDeferredTouchDeliversNothing) {
  Make();
  // The device never saw this contact go down, so the cancel owes it no report either.
  Inject("t,1,d,100,100,0,0,0,0;t,1,c,100,100,0,0,0,0");
  EXPECT_TRUE(TickAll().empty());
  EXPECT_FALSE(timerRunning_);
}

TEST_F(GestureTest, HeldStillFingerBecomesAVirtualPenRightClick) {
  Make();
  Inject("t,1,d,32768,32768,0,0,0,0");
  const int64_t down = now_;
  std::vector<std::pair<int64_t, Report>> seen;
  // 40 ticks cover 640 ms. The first tick at or past 500 ms is the 32nd, at 512 ms, which is why
  // the first record must fall from 500 up to but not including 516.
  for (int i = 0; i < 40; ++i) {
    Tick();
    for (auto& r : Reports()) seen.emplace_back(now_ - down, r);
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GE(seen[0].first, 500);
  EXPECT_LT(seen[0].first, 516);
  // The right click as the pen reports it: 0x01 is set only in the record that carries pressure
  // 512, and the closing 0x00 takes the pen out of range. The position is not checked for that
  // last record.
  const uint32_t flags[] = {0x12, 0x13, 0x12, 0x00};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].second.kind, host::kRecordPen);
    EXPECT_EQ(seen[i].second.penFlags, flags[i]) << i;
    EXPECT_EQ(seen[i].second.pressure, i == 1 ? 512 : 0);
    if (i < 3) {
      EXPECT_EQ(seen[i].second.penX, kMid);
    }
  }
  EXPECT_EQ(seen[2].first - seen[1].first, 32) << "one tick without a report between tip and release";
  EXPECT_TRUE(Logged("[hid-inject] giu ngon ")) << "log";
  // The move covers 7232 raw units, about 212 px on a 1920 px width and far past the drag
  // threshold, so it would start a drag if the finger were still pending.
  Inject("t,1,m,40000,40000,0,0,0,0;t,1,u,40000,40000,0,0,0,0");
  EXPECT_TRUE(Reports().empty()) << "the finger's later records send nothing";
}

TEST_F(GestureTest, WithoutHoldAStillFingerWaitsForAMoveOrLift) {
  env_.Set("QEL_HOLD_MS", "0");
  Make();
  Inject("t,1,d,32768,32768,0,0,0,0");
  // 1600 ms, more than three times the hold time the other tests see.
  for (int i = 0; i < 100; ++i) Tick();
  EXPECT_TRUE(Reports().empty());
  Inject("t,1,u,32768,32768,0,0,0,0");
  EXPECT_EQ(Reports().size(), 1u) << "a tap";
}

TEST_F(GestureTest, DragThresholdPutsTheContactDownWhereTheFingerFirstWent) {
  Make();
  // No target: 1920 px across, threshold 12 px = 409.6 raw units.
  Inject("t,1,d,32768,32768,0,0,0,0;t,1,m,33168,32768,0,0,0,0");
  EXPECT_TRUE(Reports().empty()) << "11.7 px keeps it pending";
  // 410 raw units are 12.01 px, just over the threshold.
  Inject("t,1,m,33178,32768,0,0,0,0");
  auto r = Reports();
  ASSERT_EQ(r.size(), 2u) << "both frames before the call returns";
  // The contact goes down at the original point and only then moves, so the receiver sees the drag
  // begin where the finger was pressed.
  EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, true, false, kMid, kMid}}));
  EXPECT_EQ(r[1].contacts, (std::vector<Contact>{{0, true, false, Hid(33178), kMid}}));
  // The contact is already live, so its lift goes out at once instead of waiting for a tick as a
  // tap's does.
  Inject("t,1,u,33178,32768,0,0,0,0");
  r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].contacts[0].touching);
}

TEST_F(GestureTest, SecondFingerPromotesTheFirstAndNoLongPressFollows) {
  Make();
  Inject("t,1,d,1000,1000,0,0,0,0");
  now_ += 100;
  Inject("t,2,d,50000,50000,0,0,0,0");
  auto r = Reports();
  ASSERT_EQ(r.size(), 2u);
  // Contact ids are slots counted from 0, not the finger ids 1 and 2 of the records. Every frame
  // lists all contacts that are down, so the second frame repeats the first finger.
  EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, true, false, Hid(1000), Hid(1000)}}));
  EXPECT_EQ(r[1].contacts,
            (std::vector<Contact>{{0, true, false, Hid(1000), Hid(1000)}, {1, true, false, Hid(50000), Hid(50000)}}));
  // 1280 ms, well past the hold time, with both fingers resting.
  for (int i = 0; i < 80; ++i) Tick();
  for (const auto& rep : Reports()) {
    EXPECT_EQ(rep.kind, host::kRecordTouch) << "no right click while two are down";
    EXPECT_EQ(rep.contacts.size(), 2u) << "keep-alives carry both";
  }
}

TEST_F(GestureTest, LongPressOfALiveContactWithoutDefer) {
  env_.Set("QEL_TOUCH_DEFER", "0");
  Make();
  Inject("t,1,d,32768,32768,0,0,0,0");
  ASSERT_EQ(Reports().size(), 1u) << "down at once";
  std::vector<Report> pens;
  for (int i = 0; i < 40; ++i) {
    Tick();
    // Touch frames for the contact that is still down may arrive between the pen records, so they
    // are filtered out.
    for (auto& r : Reports())
      if (r.kind == host::kRecordPen) pens.push_back(r);
  }
  ASSERT_EQ(pens.size(), 4u);
  EXPECT_EQ(pens[0].penFlags, 0x12u);
  // Unlike a deferred finger, whose later records are swallowed after the click, this one has a
  // contact on the device that still has to be lifted.
  Inject("t,1,u,32768,32768,0,0,0,0");
  auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, false, false, kMid, kMid}})) << "its lift lifts the contact";
}

TEST_F(GestureTest, StaleContactsAreCancelledOnlyWhenSilent) {
  env_.Set("QEL_TOUCH_DEFER", "0");
  env_.Set("QEL_HOLD_MS", "0");
  Make();
  // Silent for 1200 ms: cancelled when the next finger goes down.
  Inject("t,1,d,1000,1000,0,0,0,0");
  now_ += 1200;
  Inject("t,2,d,2000,2000,0,0,0,0");
  auto r = Reports();
  ASSERT_EQ(r.size(), 4u);
  // A cancel takes two frames: first still touching with the cancel mark, then no longer touching.
  // The new finger then reuses the freed slot 0.
  EXPECT_EQ(r[1].contacts, (std::vector<Contact>{{0, true, true, Hid(1000), Hid(1000)}}));
  EXPECT_EQ(r[2].contacts, (std::vector<Contact>{{0, false, true, Hid(1000), Hid(1000)}}));
  EXPECT_EQ(r[3].contacts, (std::vector<Contact>{{0, true, false, Hid(2000), Hid(2000)}}));
  EXPECT_TRUE(Logged("[hid-inject] huy 1 diem cham ma (client khong gui lenh nhac)"));
  // Lifts the finger and drains the reports, so that the second half starts with nothing held.
  Inject("t,2,u,2000,2000,0,0,0,0");
  Reports();

  // Held down 1200 ms but still moving: a pinch keeps both fingers.
  log_.clear();
  Inject("t,3,d,1000,1000,0,0,0,0");
  // The move at 900 ms leaves only 300 ms of silence before the next finger. Staleness counts from
  // a finger's last record, not from its down.
  now_ += 900;
  Inject("t,3,m,1100,1000,0,0,0,0");
  now_ += 300;
  Inject("t,4,d,3000,3000,0,0,0,0");
  r = Reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().contacts,
            (std::vector<Contact>{{0, true, false, Hid(1100), Hid(1000)}, {1, true, false, Hid(3000), Hid(3000)}}));
  EXPECT_FALSE(Logged("[hid-inject] huy"));
}

TEST_F(GestureTest, EleventhFingerIsIgnored) {
  env_.Set("QEL_TOUCH_DEFER", "0");
  Make();
  std::string text;
  // Eleven fingers, ids 0 to 10, while a report has room for ten contacts of 6 bytes each. The
  // last finger gets no slot, and its later move and lift must not disturb the other ten.
  for (int i = 0; i <= 10; ++i) text += "t," + std::to_string(i) + ",d," + std::to_string(1000 * (i + 1)) + ",500,0,0,0,0;";
  Inject(text);
  auto r = Reports();
  ASSERT_FALSE(r.empty());
  ASSERT_EQ(r.back().contacts.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.back().contacts[i].id, i);
  Inject("t,10,m,9,9,0,0,0,0;t,10,u,9,9,0,0,0,0");
  EXPECT_TRUE(Reports().empty());
}

TEST_F(GestureTest, PenPressureOnTheHidScale) {
  Make();
  // A sixth field of 256 comes out as 1024, four times as much, while a tenth field is taken as it
  // is: 3000 stays 3000. A pen that touches with 0 reports 1, so that it still counts as pressing,
  // and a hovering pen reports 0 even when the record says 256.
  const std::pair<const char*, int> cases[] = {{"p,1,d,0,0,256,0,0,0", 1024},
                                               {"p,1,d,0,0,256,0,0,0,3000", 3000},
                                               {"p,1,d,0,0,0,0,0,0", 1},
                                               {"p,1,m,0,0,0,0,0,0,0", 1},
                                               {"p,1,h,0,0,256,0,0,0", 0},
                                               {"e,1,d,0,0,256,0,0,1", 1024}};
  for (auto [text, pressure] : cases) {
    Inject(text);
    auto r = Reports();
    ASSERT_EQ(r.size(), 1u) << text;
    EXPECT_EQ(r[0].pressure, pressure) << text;
  }
  Inject("e,1,d,0,0,256,0,0,1");
  EXPECT_EQ(Reports()[0].penFlags, 0x1Eu) << "eraser touching with barrel";
  Inject("p,1,z,0,0,256,0,0,1");
  EXPECT_TRUE(Reports().empty()) << "an unknown pen action is ignored";
}

TEST_F(GestureTest, SilentPenLeavesTheRangeByItself) {
  Make();
  Inject("p,1,h,100,100,0,0,0,0");
  // Discards the hover's own report, so that what follows comes from the timer alone.
  Reports();
  auto r = TickAll();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().penFlags, 0u);
  EXPECT_EQ(r[r.size() - 2].penFlags, 0x10u) << "keep-alives repeat the hover";
  EXPECT_TRUE(Logged("[hid-inject] but im 3"));

  // Otherwise the hover's message would still be in the log for the second check.
  log_.clear();
  const int64_t start = now_;
  Inject("p,1,d,100,100,256,0,0,0");
  Reports();
  // More than 5000 ms takes at least 313 ticks, which fits in the default limit of 1000.
  r = TickAll();
  EXPECT_GT(now_ - start, 5000);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[r.size() - 2].penFlags, 0x10u) << "tip up first";
  EXPECT_EQ(r[r.size() - 2].pressure, 0);
  EXPECT_EQ(r.back().penFlags, 0u);
  EXPECT_TRUE(Logged("[hid-inject] but im 50"));
}

TEST_F(GestureTest, ResetRequestCancelsHeldContacts) {
  env_.Set("QEL_TOUCH_DEFER", "0");
  Make();
  Inject("t,1,d,1000,1000,0,0,0,0;t,2,d,2000,2000,0,0,0,0");
  Reports();
  // The request is a global flag that the injector polls. The tick acts on it and clears it, so
  // one request cancels once.
  host::InputResetRequest.store(true);
  Tick();
  auto r = Reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].contacts,
            (std::vector<Contact>{{0, true, true, Hid(1000), Hid(1000)}, {1, true, true, Hid(2000), Hid(2000)}}));
  EXPECT_EQ(r[1].contacts,
            (std::vector<Contact>{{0, false, true, Hid(1000), Hid(1000)}, {1, false, true, Hid(2000), Hid(2000)}}));
  EXPECT_TRUE(Logged("[hid-inject] huy 2 diem cham (phien man hinh ket thuc)"));
  EXPECT_FALSE(host::InputResetRequest.load());
  EXPECT_FALSE(timerRunning_);
}

TEST_F(GestureTest, ADownForAnIdStillHeldStartsANewContact) {
  // The lift of the earlier finger with that id was lost (its device reconnected meanwhile).
  {
    SCOPED_TRACE("a contact that is down");
    env_.Set("QEL_TOUCH_DEFER", "0");
    Make();
    Inject("t,1,d,1000,1000,0,0,0,0");
    Reports();
    // Too short a silence for the stale rule, so the repeated id alone ends the old contact: a
    // plain lift, not a cancel.
    now_ += 100;
    Inject("t,1,d,5000,5000,0,0,0,0");
    auto r = Reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, false, false, Hid(1000), Hid(1000)}})) << "the old one lifts";
    EXPECT_EQ(r[1].contacts, (std::vector<Contact>{{0, true, false, Hid(5000), Hid(5000)}})) << "not a drag";
    Inject("t,1,u,5000,5000,0,0,0,0");
    r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, false, false, Hid(5000), Hid(5000)}}));
    TickAll();
    EXPECT_FALSE(timerRunning_);
    // Make builds the new injector before the assignment destroys the old one, and both would
    // share timerRunning_. Resetting first keeps the old one's shutdown from touching the new
    // one's state.
    injector_.reset();
    env_.Set("QEL_TOUCH_DEFER", "1");
  }
  {
    SCOPED_TRACE("a touch still deferred");
    Make();
    Reports();
    Inject("t,2,d,32768,32768,0,0,0,0");
    now_ += 100;
    // Read as a move, the jump of 31768 raw units (about 930 px) would be a drag with two frames.
    // As a new down it replaces the pending touch, and the lift makes it a tap.
    Inject("t,2,d,1000,1000,0,0,0,0;t,2,u,1000,1000,0,0,0,0");
    auto r = Reports();
    ASSERT_EQ(r.size(), 1u) << "a tap where the new finger went, no drag from the old one";
    EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, true, false, Hid(1000), Hid(1000)}}));
    r = TickAll();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].contacts[0].touching);
    injector_.reset();
  }
  {
    SCOPED_TRACE("a long press that became a right click");
    Make();
    Reports();
    Inject("t,3,d,32768,32768,0,0,0,0");
    const auto click = TickAll(100);
    ASSERT_EQ(click.size(), 4u);
    EXPECT_EQ(click.back().penFlags, 0u);
    // Finger 3 was never lifted after its click, so its id is still marked as used up. The new
    // down has to clear that.
    Inject("t,3,d,1000,1000,0,0,0,0;t,3,u,1000,1000,0,0,0,0");
    auto r = Reports();
    ASSERT_EQ(r.size(), 1u) << "the next gesture with that id is not swallowed";
    EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, true, false, Hid(1000), Hid(1000)}}));
  }
}

TEST_F(GestureTest, LiftAllLiftsEveryContactAndThePenAtOnce) {
  env_.Set("QEL_TOUCH_DEFER", "0");
  Make();
  Inject("t,1,d,1000,1000,0,0,0,0;t,2,d,2000,2000,0,0,0,0;p,5,d,3000,3000,256,0,0,0");
  Reports();
  bool answered = false;
  // Both the answer and the reports are checked without a tick, so everything must happen inside
  // the call.
  injector_->HandleMethodCall({"liftAll", {}}, std::make_unique<engine::MethodResult>([&](engine::MethodReply r) {
                                answered = r.ok();
                              }));
  EXPECT_TRUE(answered);
  auto r = Reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].contacts,
            (std::vector<Contact>{{0, false, true, Hid(1000), Hid(1000)}, {1, false, true, Hid(2000), Hid(2000)}}));
  EXPECT_EQ(r[2].kind, host::kRecordPen);
  EXPECT_EQ(r[2].pressure, 0) << "tip up";
  EXPECT_EQ(r[3].penFlags, 0u) << "out of range";
  // Nothing is held any more: the tick sends nothing and stops.
  EXPECT_TRUE(TickAll().empty());
  EXPECT_FALSE(timerRunning_);
}

TEST_F(GestureTest, SubmitFailureReopensWithInfoAndLease) {
  Make();
  Inject("p,1,h,100,100,0,0,0,0");
  // The device is opened by the first input, not by Make, so the opening requests come right
  // before the first SUBMIT.
  auto req = Peer().Take();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0].code, platform::kIoctlHidGetInfo);
  EXPECT_EQ(req[1].code, platform::kIoctlHidSetLease);
  // Two little-endian 32-bit values, 1 and 3000 (0xB8 + 0x0B * 256 = 184 + 2816).
  EXPECT_EQ(req[1].input, (std::vector<uint8_t>{1, 0, 0, 0, 0xB8, 0x0B, 0, 0}));
  EXPECT_EQ(req[2].code, platform::kIoctlHidSubmit);

  Peer().failSubmit = true;
  Inject("p,1,h,200,100,0,0,0,0");
  EXPECT_TRUE(Logged("[hid-inject] SUBMIT loi "));
  Peer().Take();
  Peer().failSubmit = false;
  Inject("p,1,h,300,100,0,0,0,0");
  req = Peer().Take();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0].code, platform::kIoctlHidGetInfo);
  EXPECT_EQ(req[1].code, platform::kIoctlHidSetLease);
  EXPECT_EQ(req[2].code, platform::kIoctlHidSubmit);
  int ready = 0;
  // Each matching line adds 1. The log is not cleared in this test, so 2 means one line for each
  // of the two openings.
  for (const auto& l : log_) ready += l.find("QelHID san sang (caps=7 maxContacts=10)") != std::string::npos;
  EXPECT_EQ(ready, 2);
}

// The window's thread must not wait on a hung driver host: a wait that runs out closes the
// device, which is then left alone for a while (the input goes the system way) and tried again.
TEST_F(GestureTest, HungDriverHostIsLeftAloneForAWhile) {
  Make();
  Inject("p,1,h,100,100,0,0,0,0");
  ASSERT_EQ(Peer().Take().size(), 3u);

  Peer().Hang(true);
  Inject("p,1,h,200,100,0,0,0,0");
  EXPECT_TRUE(Logged("[hid-inject] SUBMIT loi 121 "));
  log_.clear();
  // The clock stands still here, so all twenty records fall inside the pause.
  for (int i = 0; i < 20; ++i) Inject("p,1,h,300,100,0,0,0,0");
  // The message is evaluated only when the check fails, that is when log_ has a first line to
  // show.
  EXPECT_TRUE(log_.empty()) << "nothing tried on the host: " << log_.front();

  now_ += host::kHidHungPauseMs;
  Inject("p,1,h,300,100,0,0,0,0");
  EXPECT_TRUE(Logged("[hid-inject] mo thiet bi QelHID loi 121"));
  log_.clear();
  // The failed opening has started a new pause, so this record tries nothing.
  Inject("p,1,h,300,100,0,0,0,0");
  EXPECT_TRUE(log_.empty());

  Peer().Hang(false);
  now_ += host::kHidHungPauseMs;
  // The device notes a request before it hangs on it, so those from the hung period are discarded
  // here.
  Peer().Take();
  Inject("p,1,h,400,100,0,0,0,0");
  EXPECT_TRUE(Logged("QelHID san sang"));
  const auto reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().penX, Hid(400));
}

TEST_F(GestureTest, DeviceNotReadyOrAbsentSendsTheSystemWay) {
  Peer().notReady = true;
  Make();
  Inject("t,1,d,1000,1000,0,0,0,0");
  auto req = Peer().Take();
  ASSERT_EQ(req.size(), 1u) << "only GET_INFO: no lease, no submit";
  EXPECT_EQ(req[0].code, platform::kIoctlHidGetInfo);
  Peer().notReady = false;
  Inject("t,1,d,1000,1000,0,0,0,0");
  req = Peer().Take();
  // No SUBMIT follows, because the touch is still deferred.
  ASSERT_EQ(req.size(), 2u) << "asked again on the same handle, then leased";
  EXPECT_EQ(req[1].code, platform::kIoctlHidSetLease);
}

// Malformed or hostile records: dropped (or handled as the records they are), never a crash and
// never a contact left down.
TEST_F(GestureTest, BadInputIsDroppedAndLeavesNothingDown) {
  // True marks text that cannot be read as a record, such as missing fields or numbers out of
  // range. False marks empty text and well-formed records, however odd: negative or huge finger
  // ids, unknown actions, positions that get clamped.
  struct Case {
    const char* text;
    bool droppedWithLog;
  } cases[] = {
      {"t,5,d", true},
      {"t,1", true},
      {"t,1,d,abc,1,0,0,0,0", true},
      {"t,x,d,1,1", true},
      {"t,1,d,NaN,NaN,0,0,0,0", true},
      {"t,1,d,inf,-inf,0,0,0,0", true},
      {"t,1,d,99999999999,1,0,0,0,0", true},
      {"t,1,d,1,-99999999999,0,0,0,0", true},
      {"t,1,d,1,1,0,0,0,0,4294967296", true},
      {"t,1,d,1e9,1,0,0,0,0", true},
      {";;;", false},
      {"", false},
      {"t,1,u,1,1,0,0,0,0", false},                          // a lift of nothing
      {"t,11,d,-5,70000,0,0,0,0;t,11,u,-5,70000,0,0,0,0", false},  // a tap at the clamped corner
      {"t,2147483647,d,1,1,0,0,0,0;t,2147483647,u,1,1,0,0,0,0", false},
      {"t,-1,d,1,1,0,0,0,0;t,-1,u,1,1,0,0,0,0", false},
      {"t,-2,d,1,1,0,0,0,0;t,-2,m,40000,1,0,0,0,0;t,-2,u,40000,1,0,0,0,0", false},
      {"p,1,d,1,1,2147483647,0,0,0;p,1,x,1,1,0,0,0,0", false},
      {"p,1,d,1,1,-2147483648,-2147483648,2147483647,-1,-2147483648;p,1,x,1,1", false},
      {"q,1,w,1,1,0,2147483647,-2147483648,0", false},
  };
  Make();
  // All cases share one injector, so each also runs on whatever the earlier ones left behind.
  for (const auto& c : cases) {
    log_.clear();
    Inject(c.text);
    EXPECT_EQ(Logged("[input] bo ban ghi hong"), c.droppedWithLog) << c.text;
    // Lets a tap's lift go out and a silent pen leave the range before the state is checked.
    TickAll();
    EXPECT_FALSE(timerRunning_) << c.text;
    // What is still held shows in a reset: nothing.
    host::InputResetRequest.store(true);
    // With the timer stopped, the fixture's Tick would not call the injector, so an empty text is
    // used to enter it. A held contact would show as the first frame of a cancel, touching and
    // cancelled together.
    Inject("");
    for (const auto& r : Reports())
      for (const auto& contact : r.contacts) EXPECT_FALSE(contact.touching && contact.cancelled) << c.text;
  }
}

TEST_F(GestureTest, TapAtTheClampedCornerOfAnIdPastTen) {
  Make();
  // -5 is clamped to 0 and 70000 to the top of the range, 32767. Finger id 11 still gets slot 0,
  // since ids are mapped to free slots and not used as an index.
  Inject("t,11,d,-5,70000,0,0,0,0;t,11,u,-5,70000,0,0,0,0");
  auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].contacts, (std::vector<Contact>{{0, true, false, 0, 32767}}));
}

}  // namespace
}  // namespace input_test
