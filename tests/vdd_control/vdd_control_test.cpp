// VddControl against a recording stand-in device (exact wire bytes, handle
// lifetimes), against no device at all, and against the real driver run by
// the driver host program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/display/vdd_control.h"
#include "app/services/display/vdd_modes.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "tests/support/child_process.h"
#include "tests/support/display_driver_fixture.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using app::ModeSet;
using app::VddControl;
using app::VddException;
using app::VddMode;
using namespace platform::vdd;
using testing_support::WaitFor;

const char* kNotFound = "Khong tim thay device interface QEL. Driver da cai + bat chua?";

// The message a call raises; empty when it raises nothing.
std::string MessageOf(const std::function<void()>& call) {
  // Only VddException is turned into text; any other exception leaves this helper and fails the
  // test that called it.
  try {
    call();
  } catch (const VddException& e) {
    return e.message().toStdString();
  }
  return {};
}

// Widths grow by 8 from 640, so the modes differ from one another and a shifted slot shows up:
// Modes(2) gives 640x480 and 648x480.
QList<VddMode> Modes(int n, uint32_t refresh = 60) {
  QList<VddMode> out;
  for (int i = 0; i < n; ++i) out.append(VddMode{uint32_t(640 + 8 * i), 480, refresh});
  return out;
}

// Puts a little-endian 32-bit word together byte by byte, so the offset needs no alignment. The
// caller makes sure that offset + 3 is still inside the buffer.
uint32_t Word(const std::vector<uint8_t>& b, size_t offset) {
  return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
         uint32_t(b[offset + 3]) << 24;
}

// ---- no device ----

using VddControlNoDeviceTest = TempRootTest;

TEST_F(VddControlNoDeviceTest, EveryRequestReportsTheMissingDriver) {
  VddControl vdd;
  EXPECT_FALSE(vdd.isAvailable());
  EXPECT_EQ(vdd.findDevicePath(), std::nullopt);
  // The requests are wrapped in lambdas so that each runs inside MessageOf, and one that throws
  // does not keep the next from being tried.
  const std::vector<std::function<void()>> calls = {
      [&] { vdd.getState(); },         [&] { vdd.plug(); },
      [&] { vdd.unplug(); },           [&] { vdd.setModes(ModeSet{Modes(1), 0}); },
      [&] { vdd.setCatalog({}); },     [&] { vdd.setEdid(); },
      [&] { vdd.setLease(5000); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(MessageOf(calls[i]), kNotFound) << "call " << i;

  // The loop above has already checked that plug throws. This looks at the exception's two other
  // texts: text() carries the class name as a prefix, what() is the bare message.
  try {
    vdd.plug();
  } catch (const VddException& e) {
    EXPECT_EQ(e.text(), QStringLiteral("VddException: ") + kNotFound);
    EXPECT_STREQ(e.what(), kNotFound);
  }
}

// Argument checks come before any device access: with no device present, a
// call that touched it would report the missing driver instead.
TEST_F(VddControlNoDeviceTest, BadArgumentsAreRefusedBeforeTheDeviceIsLookedUp) {
  VddControl vdd;
  // The two list cases are one past their limits, 65 modes against 64 and 513 against 512. The
  // EDID cases are lengths that are neither one nor two blocks of 128 bytes.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { vdd.setModes(ModeSet{}); }, "setModes: danh sach mode rong"},
      {[&] { vdd.setModes(ModeSet{Modes(65), 0}); }, "setModes: qua 64 mode"},
      {[&] { vdd.setCatalog(Modes(513)); }, "setCatalog: qua 512 mode"},
      {[&] { vdd.setEdid(QByteArray(200, 0)); }, "setEdid: kich thuoc EDID 200 byte khong hop le"},
      {[&] { vdd.setEdid(QByteArray(384, 0)); }, "setEdid: kich thuoc EDID 384 byte khong hop le"},
      {[&] { vdd.setEdid(QByteArray(1, 0)); }, "setEdid: kich thuoc EDID 1 byte khong hop le"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.call), c.message);
}

// ---- recording stand-in device ----

class VddControlWireTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    endpoint_ = std::make_unique<platform::DeviceEndpoint>(
        [this](const platform::IoRequest& r) {
          // The request handler and the open/close callback share their fields with Last and
          // AllClosed, so each of them takes the mutex.
          std::lock_guard lock(mutex_);
          requests_.push_back(r);
          platform::IoReply reply;
          // Only the state request gets a body. The other replies keep an empty output, and their
          // status changes only through failCode_ below.
          if (r.code == kIoctlGetState) {
            reply.output.assign(sizeof(VddStateReply), 0);
            reply.output[0] = 6;   // capability level
            reply.output[4] = 1;   // plugged
          }
          // A test chooses the request to refuse by storing its code in failCode_. The request is
          // recorded all the same, since it was pushed above.
          if (failCode_ == r.code) reply.status = platform::STATUS_INVALID_PARAMETER;
          return reply;
        },
        [this](uint64_t, bool opened) {
          std::lock_guard lock(mutex_);
          (opened ? opens_ : closes_)++;
        });
    std::string error;
    ASSERT_TRUE(endpoint_->PublishInterface(kInterfaceGuid, &error)) << error;
  }
  void TearDown() override {
    // The callbacks use the mutex and the counters, which are declared after endpoint_ and so
    // would be destroyed before it. Resetting it here ends the endpoint while they still exist.
    endpoint_.reset();
    TempRootTest::TearDown();
  }
  platform::IoRequest Last() {
    std::lock_guard lock(mutex_);
    // Needs at least one recorded request, since back() on an empty vector is undefined. The
    // result is a copy, so it stays valid after the lock is released.
    return requests_.back();
  }
  bool AllClosed() {
    std::lock_guard lock(mutex_);
    // Without the first condition this would hold before any handle was opened, with both counters
    // at 0.
    return opens_ > 0 && opens_ == closes_;
  }

  std::unique_ptr<platform::DeviceEndpoint> endpoint_;
  std::mutex mutex_;
  std::vector<platform::IoRequest> requests_;
  int opens_ = 0;
  int closes_ = 0;
  uint32_t failCode_ = 0;
};

TEST_F(VddControlWireTest, RequestsCarryTheDriverLayout) {
  VddControl vdd;
  ASSERT_TRUE(vdd.isAvailable());
  EXPECT_EQ(vdd.findDevicePath(), QString::fromStdString(endpoint_->Path()));

  auto state = vdd.getState();
  EXPECT_EQ(Last().code, kIoctlGetState);
  EXPECT_EQ(Last().outCap, 784u);
  EXPECT_EQ(state.caps, 6u);
  EXPECT_TRUE(state.plugged);

  // Plug and unplug have no payload in either direction; the control code alone tells them apart.
  for (uint32_t code : {kIoctlPlug, kIoctlUnplug}) {
    code == kIoctlPlug ? vdd.plug() : vdd.unplug();
    EXPECT_EQ(Last().code, code);
    EXPECT_TRUE(Last().input.empty());
    EXPECT_EQ(Last().outCap, 0u);
  }

  // 64 modes fill every slot; a negative native index goes out as 0.
  QList<VddMode> modes = Modes(64, 90);
  vdd.setModes(ModeSet{modes, -3});
  auto in = Last().input;
  ASSERT_EQ(Last().code, kIoctlSetModes);
  // A 12-byte header and 64 slots of 12 bytes: 12 + 64 * 12 = 780. The size stays the same however
  // many modes are set.
  ASSERT_EQ(in.size(), 780u);
  EXPECT_EQ(Word(in, 0), 1u);
  EXPECT_EQ(Word(in, 4), 64u);
  EXPECT_EQ(Word(in, 8), 0u);
  // Slot 63 starts at byte 768 and holds width, height and refresh, four bytes each. Its width is
  // 640 + 8 * 63 = 1144.
  EXPECT_EQ(Word(in, 12 + 12 * 63), modes[63].width);
  EXPECT_EQ(Word(in, 12 + 12 * 63 + 4), 480u);
  EXPECT_EQ(Word(in, 12 + 12 * 63 + 8), 90u);

  // Unused slots stay zero.
  vdd.setModes(ModeSet{Modes(2), 1});
  in = Last().input;
  EXPECT_EQ(Word(in, 4), 2u);
  EXPECT_EQ(Word(in, 8), 1u);
  EXPECT_EQ(Word(in, 12 + 12), 648u);
  // Two modes end at byte 12 + 2 * 12 = 36, so everything from there on belongs to unused slots.
  EXPECT_TRUE(std::all_of(in.begin() + 36, in.end(), [](uint8_t b) { return b == 0; }));

  vdd.setCatalog(Modes(512, 144));
  in = Last().input;
  ASSERT_EQ(Last().code, kIoctlSetCatalog);
  // The catalogue header has no native index, so it takes 8 bytes: 8 + 512 * 12 = 6152. The last
  // slot starts at 8 + 12 * 511 = 6140.
  ASSERT_EQ(in.size(), 6152u);
  EXPECT_EQ(Word(in, 4), 512u);
  EXPECT_EQ(Word(in, 6148), 144u);  // last slot's refresh, bytes 6148..6151

  vdd.setCatalog({});
  in = Last().input;
  // An empty catalogue is a valid request, sent at full size with a count of 0. The driver test
  // below uses it to clear the stored one.
  ASSERT_EQ(in.size(), 6152u);
  EXPECT_EQ(Word(in, 0), 1u);
  EXPECT_EQ(Word(in, 4), 0u);

  QByteArray edid(128, 0);
  // The bytes run from 1 to 128, so none is zero and a shifted copy would be noticed. The last may
  // be negative as a char but reads back as 128 from the unsigned buffer.
  for (int i = 0; i < 128; ++i) edid[i] = char(i + 1);
  vdd.setEdid(edid);
  in = Last().input;
  ASSERT_EQ(Last().code, kIoctlSetEdid);
  // 8 header bytes and room for 256 EDID bytes. A 128-byte EDID fills bytes 8 to 135, and byte 136
  // is the first one left at zero.
  ASSERT_EQ(in.size(), 264u);
  EXPECT_EQ(Word(in, 4), 128u);
  EXPECT_EQ(in[8], 1);
  EXPECT_EQ(in[135], 128);
  EXPECT_EQ(in[136], 0);
  vdd.setEdid();
  // Called without an argument, setEdid sends length 0, which makes the driver drop its custom
  // EDID.
  EXPECT_EQ(Word(Last().input, 4), 0u);

  vdd.setLease(100);  // no range check on this side
  in = Last().input;
  ASSERT_EQ(Last().code, kIoctlSetDisplayLease);
  ASSERT_EQ(in.size(), 8u);
  EXPECT_EQ(Word(in, 0), 1u);
  EXPECT_EQ(Word(in, 4), 100u);

  // Polled, because a close may be reported only after the request that caused it has returned.
  EXPECT_TRUE(WaitFor([&] { return AllClosed(); }, 5000));
}

TEST_F(VddControlWireTest, AFailedRequestRaisesItsCodeAndClosesTheHandle) {
  VddControl vdd;
  failCode_ = kIoctlSetModes;
  // The code in the message is the control code of the refused request, not the status the device
  // answered with.
  EXPECT_EQ(MessageOf([&] { vdd.setModes(ModeSet{Modes(1), 0}); }), "DeviceIoControl that bai (code=0x22a00c)");
  EXPECT_TRUE(WaitFor([&] { return AllClosed(); }, 5000));
  // Taken only after the wait above, because AllClosed locks the same mutex.
  std::lock_guard lock(mutex_);
  // One open means that the refused request was not tried again on a new handle.
  EXPECT_EQ(opens_, 1);
}

// ---- the real driver ----

std::optional<VddInfoReply> Info() {
  // Asks the driver directly instead of through VddControl, so the tests can compare what was sent
  // with what the driver holds. Empty when no interface is listed, it cannot be opened or the
  // request fails.
  auto list = platform::ListDeviceInterfaces(kInterfaceGuid);
  if (list.empty()) return std::nullopt;
  int error = 0;
  auto h = platform::OpenDevice(list.front(), &error);
  if (!h) return std::nullopt;
  VddInfoReply info{};
  uint32_t got = 0;
  if (!platform::DeviceIoControl(*h, kIoctlGetInfo, nullptr, 0, &info, sizeof info, &got, &error)) return std::nullopt;
  return info;
}

// Works like Info but returns the raw state reply, whose stored mode list and native index are
// compared with what setModes sent.
std::optional<VddStateReply> RawState() {
  auto list = platform::ListDeviceInterfaces(kInterfaceGuid);
  if (list.empty()) return std::nullopt;
  int error = 0;
  auto h = platform::OpenDevice(list.front(), &error);
  if (!h) return std::nullopt;
  VddStateReply s{};
  uint32_t got = 0;
  if (!platform::DeviceIoControl(*h, kIoctlGetState, nullptr, 0, &s, sizeof s, &got, &error)) return std::nullopt;
  return s;
}

class VddControlDriverTest : public DisplayDriverTest {};

TEST_F(VddControlDriverTest, EveryRequestRoundTrips) {
  VddControl vdd;
  ASSERT_TRUE(vdd.isAvailable());
  auto state = vdd.getState();
  EXPECT_EQ(state.caps, kCapabilityLevel);
  EXPECT_FALSE(state.plugged);

  QList<VddMode> modes = Modes(64);
  vdd.setModes(ModeSet{modes, -1});
  auto raw = RawState();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->modeCount, 64u);
  // The native index of -1 went out as 0, as the wire test shows for -3.
  EXPECT_EQ(raw->nativeIdx, 0u);
  EXPECT_EQ(raw->modes[63].width, modes[63].width);

  vdd.setCatalog(app::catalogModes({app::defaultModeSet()}));
  EXPECT_GT(Info()->catalog, 0u);
  vdd.setCatalog({});
  EXPECT_EQ(Info()->catalog, 0u);

  vdd.setEdid(app::buildQelEdid(QStringLiteral("dev-1"), QStringLiteral("Tablet"), 250, 160));
  EXPECT_TRUE(Info()->flags & kInfoCustomEdid);
  vdd.setEdid();
  EXPECT_FALSE(Info()->flags & kInfoCustomEdid);

  vdd.plug();
  EXPECT_TRUE(vdd.getState().plugged);
  // Both calls must pass without an exception: the driver takes 5000 and 0, while it refuses 100
  // in the next test.
  vdd.setLease(5000);
  vdd.setLease(0);
  vdd.unplug();
  EXPECT_FALSE(vdd.getState().plugged);
}

TEST_F(VddControlDriverTest, RefusedRequestsRaiseTheirCode) {
  VddControl vdd;
  // Stored first so that the flag check at the end means something: it shows that the refused EDID
  // did not clear this one.
  vdd.setEdid(app::buildQelEdid(QStringLiteral("dev-1"), QStringLiteral("Tablet"), 250, 160));
  // These arguments pass the checks in VddControl, for instance 128 zero bytes have a valid
  // length, so the refusal comes from the driver itself.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { vdd.setEdid(QByteArray(128, 0)); }, "DeviceIoControl that bai (code=0x22a014)"},
      {[&] { vdd.setLease(100); }, "DeviceIoControl that bai (code=0x22a028)"},
      {[&] { vdd.setModes(ModeSet{{VddMode{0, 0, 60}}, 0}); }, "DeviceIoControl that bai (code=0x22a00c)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.call), c.message);
  EXPECT_TRUE(Info()->flags & kInfoCustomEdid);  // the refused EDID left the stored one
  EXPECT_FALSE(vdd.getState().plugged);
}

// A hung driver host (SIGSTOP) keeps its device present: requests give up on it within their
// bound, the next ones fail at once for a while, and all works again once it runs.
TEST_F(VddControlDriverTest, AHungHostFailsRequestsWithinTheirBound) {
  VddControl vdd;
  ASSERT_FALSE(vdd.getState().plugged);
  ASSERT_EQ(::kill(host_, SIGSTOP), 0);
  int status = 0;
  // kill can return before the process has stopped. WUNTRACED makes waitpid report a stopped
  // child, so from here on the host can no longer answer.
  ASSERT_EQ(::waitpid(host_, &status, WUNTRACED), host_);
  const std::string hung = "Driver man ao khong tra loi (treo?) — tam khong goi";
  EXPECT_TRUE(vdd.isAvailable());
  EXPECT_EQ(MessageOf([&] { vdd.getState(); }), hung);
  EXPECT_EQ(MessageOf([&] { vdd.plug(); }), hung);
  EXPECT_EQ(MessageOf([&] { vdd.setLease(15000); }), hung);
  ASSERT_EQ(::kill(host_, SIGCONT), 0);
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        // Requests may still fail for a while after SIGCONT. An exception therefore counts as not
        // ready yet, and the poll goes on until a state arrives.
        try {
          return !vdd.getState().plugged;
        } catch (const app::VddException&) {
          return false;
        }
      },
      20000));
}

}  // namespace
