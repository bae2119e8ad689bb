// touchctl run as a program against a scripted HID control interface.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/devices/device_io.h"
#include "platform/devices/qel_devices.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"
#include "tests/touchctl/records.h"
#include "tests/touchctl/run_touchctl.h"


namespace {

using platform::IoReply;
using platform::IoRequest;
using touchctl_test::DecodeBatch;
using touchctl_test::Describe;
using touchctl_test::Key;
using touchctl_test::Touch;
using touchctl_test::RunResult;
using touchctl_test::U32;

// A copy of one control request, kept so that a test can check it after the program has exited.
// outCap is the room offered for a reply: 40 for info, 0 for a lease.
struct Request {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  uint32_t outCap = 0;
};

// The driver's control interface: records every request, answers GET_INFO with
// a set reply and everything else with success, unless told to refuse a code.
class ScriptedHid {
 public:
  // The three callbacks answer requests, count opens and closes, and decide whether a caller may
  // open the device. Each takes mutex_ because the test reads and changes the same fields through
  // the public methods while the program may be connected.
  ScriptedHid()
      : endpoint_([this](const IoRequest& r) { return Handle(r); },
                  [this](uint64_t, bool opened) {
                    std::lock_guard lock(mutex_);
                    // The conditional yields the member itself, not a copy, so the increment lands
                    // on the chosen counter.
                    ++(opened ? opens_ : closes_);
                  },
                  [this](const platform::CallerIdentity&) {
                    std::lock_guard lock(mutex_);
                    return admit_;
                  }) {}

  // Until this runs the program reports that no device was found. ASSERT_TRUE returns only from
  // this function, so after a failed publish the test is marked failed but its body carries on.
  void Publish() { ASSERT_TRUE(endpoint_.PublishInterface(platform::kHidInterfaceGuid)); }
  // A refusal stays in force for the rest of the test, since nothing erases it. Refused requests
  // are still recorded.
  void Refuse(uint32_t code, platform::NtStatus status) {
    std::lock_guard lock(mutex_);
    refuse_[code] = status;
  }
  void RefuseCallers() {
    std::lock_guard lock(mutex_);
    admit_ = false;
  }
  void SetInfo(std::vector<uint8_t> reply) {
    std::lock_guard lock(mutex_);
    info_ = std::move(reply);
  }
  // Returns a copy made under the lock, so the caller can walk it while new requests arrive.
  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The submitted records, described, in order.
  std::vector<std::string> Submitted() {
    // mutex_ must not be held here: Requests() takes it, and std::mutex cannot be locked twice by
    // one thread. A request with another code fails the test, so this suits tests whose commands
    // only submit.
    std::vector<std::string> out;
    for (const Request& r : Requests()) {
      EXPECT_EQ(r.code, platform::kIoctlHidSubmit);
      out.push_back(Describe(DecodeBatch(r.input)));
    }
    return out;
  }
  int Opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  int Closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  IoReply Handle(const IoRequest& r) {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal lookup, so that tests can count the attempts that were turned
    // down.
    requests_.push_back({r.code, r.input, r.outCap});
    if (auto it = refuse_.find(r.code); it != refuse_.end()) return IoReply{it->second, {}};
    if (r.code == platform::kIoctlHidGetInfo) return IoReply{platform::STATUS_SUCCESS, info_};
    return IoReply{};
  }

  std::mutex mutex_;
  std::map<uint32_t, platform::NtStatus> refuse_;
  // Forty zero bytes match the output size that info offers, so a test that sets no reply still
  // has one of full length.
  std::vector<uint8_t> info_ = std::vector<uint8_t>(40, 0);
  std::vector<Request> requests_;
  int opens_ = 0;
  int closes_ = 0;
  bool admit_ = true;
  platform::DeviceEndpoint endpoint_;  // last: stops before the state above goes
};

// Compared with the whole of stdout, so a change to any help line must be made here too. The
// escapes are the UTF-8 bytes of an em dash.
const char kUsage[] =
    "touchctl \xE2\x80\x94 thu kenh dieu khien QelHID\n"
    "  touchctl info\n"
    "  touchctl tap <x%> <y%> [hold_ms]\n"
    "  touchctl swipe <x1%> <y1%> <x2%> <y2%> [ms]\n"
    "  touchctl pen <x%> <y%> <pressure 0..4096>\n"
    "  touchctl key <ten...>   (ctrl alt del | enter | a ...)\n"
    "  touchctl type \"<chuoi>\"\n"
    "  touchctl lease <ms>\n"
    "  touchctl hold <giay>\n";

class TouchctlTest : public TempRootTest {
 protected:
  // Start and Finish are separate so that a test can watch hid_ while the program is still
  // running, as the hold test does. Each Start needs a Finish with the same pid to get the exit
  // code and output.
  pid_t Start(const std::vector<std::string>& args) { return touchctl_test::StartTouchctl(dir_, args); }
  RunResult Finish(pid_t pid) { return touchctl_test::FinishTouchctl(dir_, pid); }
  RunResult Run(const std::vector<std::string>& args) { return Finish(Start(args)); }

  ScriptedHid hid_;
};

TEST_F(TouchctlTest, NoCommandPrintsUsageWithoutOpening) {
  // The same usage text and exit code with and without a device, and no opens, show that a missing
  // command is caught before the device is looked for.
  RunResult r = Run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");

  hid_.Publish();
  r = Run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(hid_.Opens(), 0);
}

TEST_F(TouchctlTest, UnknownCommandOpensTheDeviceFirst) {
  // With nothing published the result is the missing-device error and exit 1, not usage and exit
  // 2, so the command word is judged only after the open.
  RunResult r = Run({"wiggle"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Khong thay thiet bi QelHID (driver da cai + Vhf chay chua?)\n");

  hid_.Publish();
  for (const auto& args : std::vector<std::vector<std::string>>{{"wiggle"}, {"tap", "50"}}) {
    SCOPED_TRACE(args[0]);
    r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(hid_.Opens(), 2);
  // Polled, because the endpoint may count the last close a little after Finish returns.
  EXPECT_TRUE(testing_support::WaitFor([&] { return hid_.Closes() == 2; }, 5000));
  EXPECT_TRUE(hid_.Requests().empty());
}

TEST_F(TouchctlTest, RefusedOpenExitsOne) {
  hid_.Publish();
  hid_.RefuseCallers();
  RunResult r = Run({"info"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // 5 is the Win32 access-denied code. The refusal happens at open, so no request is recorded.
  EXPECT_EQ(r.err, "CreateFile loi 5 (quyen? SDDL chi cho Interactive/admin)\n");
  EXPECT_TRUE(hid_.Requests().empty());
}

TEST_F(TouchctlTest, TapSendsDownAndLiftInNinetyEightByteBatches) {
  hid_.Publish();
  // Half of 32767 is 16383.5, which comes out as 16384. With no third argument the hold time is 60
  // ms.
  RunResult r = Run({"tap", "50", "50"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tap (50.0%,50.0%) -> logic (16384,16384) giu 60ms\n");
  EXPECT_EQ(hid_.Submitted(), (std::vector<std::string>{Touch(true, 16384, 16384), Touch(false, 16384, 16384)}));
  for (const Request& q : hid_.Requests()) EXPECT_EQ(q.input.size(), 98u);

  // Coordinates are clamped to 0..32767, while the message prints the percentages as typed. The
  // recorder keeps the first tap, so this one is at indexes 2 and 3.
  r = Run({"tap", "150", "-5", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tap (150.0%,-5.0%) -> logic (32767,0) giu 5ms\n");
  const auto all = hid_.Submitted();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], Touch(true, 32767, 0));
  EXPECT_EQ(all[3], Touch(false, 32767, 0));
}

TEST_F(TouchctlTest, SwipeSendsTwentyOneDownsAndALift) {
  hid_.Publish();
  RunResult r = Run({"swipe", "0", "0", "100", "100", "10"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "swipe (0,0)->(100,100) 10ms\n");
  const auto sent = hid_.Submitted();
  // Twenty steps with both ends included make 21 downs, so index 10 is the midpoint. The lift
  // repeats the last position.
  ASSERT_EQ(sent.size(), 22u);
  EXPECT_EQ(sent[0], Touch(true, 0, 0));
  EXPECT_EQ(sent[10], Touch(true, 16384, 16384));
  EXPECT_EQ(sent[20], Touch(true, 32767, 32767));
  EXPECT_EQ(sent[21], Touch(false, 32767, 32767));
}

TEST_F(TouchctlTest, PenClampsPressureButPrintsTheArgument) {
  hid_.Publish();
  RunResult r = Run({"pen", "50", "50", "5000"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "pen (50.0%,50.0%) luc 5000\n");
  // The pressure sent stops at 4096 although 5000 is printed. The second record releases the pen
  // with every value zero, position included.
  EXPECT_EQ(hid_.Submitted(),
            (std::vector<std::string>{"pen flags=0x11 (16384,16384) p=4096", "pen flags=0x00 (0,0) p=0"}));
}

TEST_F(TouchctlTest, KeyChordsAndUnknownNames) {
  hid_.Publish();
  // Only six keys fit: usages 4 to 9 are a to f, and g is dropped without an error.
  RunResult r = Run({"key", "a", "b", "c", "d", "e", "f", "g"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "key: mods=0x00 keys=6\n");
  // Names match in either case. Ctrl (0x01) and alt (0x04) combine to 0x05, leaving del as the one
  // key.
  r = Run({"key", "CTRL", "alt", "del"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "key: mods=0x05 keys=1\n");
  EXPECT_EQ(hid_.Submitted(), (std::vector<std::string>{Key(0, {4, 5, 6, 7, 8, 9}), Key(0, {}),
                                                         Key(0x05, {0x4C}), Key(0, {})}));

  // The unknown name is found before anything is sent, so the count stays at the four records of
  // the two earlier chords.
  r = Run({"key", "ctrl", "F1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "phim la: F1\n");
  EXPECT_EQ(hid_.Requests().size(), 4u);
}

TEST_F(TouchctlTest, TypeSendsEachCharacterPressedAndReleased) {
  hid_.Publish();
  RunResult r = Run({"type", "Hello, World!"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "type xong\n");
  std::vector<std::string> expected;
  // Pairs of modifier bits and HID usage. Letters count up from 0x04 for a, so h is 0x0B; modifier
  // 2 is left shift, needed for H, W and the exclamation mark on the 1 key (0x1E).
  for (auto [mods, usage] : std::vector<std::pair<unsigned, unsigned>>{{2, 0x0B}, {0, 0x08}, {0, 0x0F}, {0, 0x0F},
                                                                      {0, 0x12}, {0, 0x36}, {0, 0x2C}, {2, 0x1A},
                                                                      {0, 0x12}, {0, 0x15}, {0, 0x0F}, {0, 0x07},
                                                                      {2, 0x1E}}) {
    expected.push_back(Key(mods, {usage}));
    // Without a release between them, the two equal l records in "Hello" would read as one held
    // key.
    expected.push_back(Key(0, {}));
  }
  EXPECT_EQ(hid_.Submitted(), expected);
}

TEST_F(TouchctlTest, RefusedSubmitEndsTheGestureWithTheMappedError) {
  // A driver that refuses keyboard input from this caller.
  hid_.Publish();
  hid_.Refuse(platform::kIoctlHidSubmit, platform::STATUS_ACCESS_DENIED);
  for (const auto& args : std::vector<std::vector<std::string>>{{"key", "enter"}, {"type", "abc"}, {"tap", "1", "1"}}) {
    SCOPED_TRACE(args[0]);
    // The recorder is never cleared, so each pass compares with its own starting count. One more
    // request means that the first refusal ended the command, with no release or lift after it.
    const size_t before = hid_.Requests().size();
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "SUBMIT loi 5\n");
    EXPECT_EQ(hid_.Requests().size(), before + 1);
  }
}

TEST_F(TouchctlTest, LeaseSendsTheRequestAndReportsARefusal) {
  hid_.Publish();
  RunResult r = Run({"lease", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "lease = 0 ms\n");
  r = Run({"lease", "5000"});
  EXPECT_EQ(r.out, "lease = 5000 ms\n");
  auto reqs = hid_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].code, platform::kIoctlHidSetLease);
    ASSERT_EQ(reqs[i].input.size(), 8u);
    // The input is two 32-bit values: 1 in both requests, then the time in milliseconds.
    EXPECT_EQ(U32(reqs[i].input, 0), 1u);
    EXPECT_EQ(reqs[i].outCap, 0u);
  }
  EXPECT_EQ(U32(reqs[0].input, 4), 0u);
  EXPECT_EQ(U32(reqs[1].input, 4), 5000u);

  // Outside its test mode the driver refuses a lease of 0.
  hid_.Refuse(platform::kIoctlHidSetLease, platform::STATUS_INVALID_PARAMETER);
  r = Run({"lease", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // 87 is the Win32 invalid-parameter code, mapped from the NTSTATUS set above.
  EXPECT_EQ(r.err, "SET_LEASE loi 87\n");
}

TEST_F(TouchctlTest, InfoPrintsTheDriverCounters) {
  hid_.Publish();
  std::vector<uint8_t> reply(40, 0);
  // The reply is laid out by hand: four 32-bit values at 0, two 64-bit counters at 16 and two
  // 32-bit values at 32, which makes 40 bytes. memcpy writes them in the byte order of the host.
  const uint32_t head[] = {3, 1, 10, 0x7FFF};
  const uint64_t counts[] = {77, 150};
  const uint32_t tail[] = {5000, 2};
  std::memcpy(reply.data(), head, sizeof(head));
  std::memcpy(reply.data() + 16, counts, sizeof(counts));
  std::memcpy(reply.data() + 32, tail, sizeof(tail));
  hid_.SetInfo(reply);
  RunResult r = Run({"info"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "GET_INFO: caps=3 ready=1 maxContacts=10 logicalMax=32767\n"
            "  submit=77 report=150 leaseMs=5000 leaseExpired=2\n");
  auto reqs = hid_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, platform::kIoctlHidGetInfo);
  EXPECT_EQ(reqs[0].outCap, 40u);

  hid_.Refuse(platform::kIoctlHidGetInfo, platform::STATUS_INVALID_DEVICE_REQUEST);
  r = Run({"info"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "GET_INFO loi 1\n");
}

TEST_F(TouchctlTest, HoldKeepsTheDeviceOpenAndSendsNothing) {
  hid_.Publish();
  // Not Run(), because the open count has to be seen while the program is still holding. The check
  // for no closes relies on falling inside that one second.
  const pid_t pid = Start({"hold", "1"});
  EXPECT_TRUE(testing_support::WaitFor([&] { return hid_.Opens() == 1; }, 5000));
  EXPECT_EQ(hid_.Closes(), 0);
  RunResult r = Finish(pid);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "giu 1 giay...\n");
  EXPECT_TRUE(testing_support::WaitFor([&] { return hid_.Closes() == 1; }, 5000));
  EXPECT_TRUE(hid_.Requests().empty());
}

}  // namespace
