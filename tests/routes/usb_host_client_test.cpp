// The USB host client: candidates, connect texts, the soft re-plug.
#include "app/common/channel_call.h"
#include "app/services/links/usb_host_client.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace app;
using namespace routes_test;
using testing_support::runUntil;

namespace {

// Builds one entry of a listDevices reply. The hwid is the same text for each device, so only the
// ids and the android flag can make a test device be picked, ordered or dropped.
EncodableValue device(int vid, int pid, bool android) {
  return EncodableMap{{EncodableValue("vid"), EncodableValue(int32_t(vid))},
                      {EncodableValue("pid"), EncodableValue(int32_t(pid))},
                      {EncodableValue("hwid"), EncodableValue("USB\\VID")},
                      {EncodableValue("android"), EncodableValue(android)}};
}

using Outcome = std::shared_ptr<std::optional<std::pair<bool, QString>>>;

// Starts a connect without waiting for it and returns a shared slot that stays empty until the
// coroutine finishes. The caller needs control back at once, because it has to run the event loop
// or move the manual clock while the connect is suspended. The ids are ignored when android is
// true.
Outcome startConnect(UsbHostClient& client, bool android, int vid = 0, int pid = 0) {
  auto out = std::make_shared<std::optional<std::pair<bool, QString>>>();
  // The lambda captures nothing on purpose: a coroutine copies its parameters into its frame but
  // not the captures, and this lambda object is gone once startConnect returns. The copied shared
  // pointer keeps the slot alive; the client is a bare pointer and must outlive the connect.
  auto run = [](UsbHostClient* c, bool a, int v, int p, Outcome o) -> QCoro::Task<void> {
    if (a) {
      *o = co_await c->connectAndroidDevice();
    } else {
      *o = co_await c->connectDevice(v, p);
    }
  };
  // The returned task is dropped. A QCoro task starts running at the call and carries on without
  // its handle, so the result arrives through the slot alone.
  run(&client, android, vid, pid, out);
  return out;
}

}  // namespace

TEST(UsbHostClient, AutoCandidatesPutAndroidDevicesFirstThenAccessoriesWithoutRepeats) {
  const EncodableList list{
      device(0x18D1, 0x2D01, false),  // already an accessory
      device(0x04E8, 0x6860, true),   // Android
      device(0x046D, 0xC52B, false),  // a mouse: never
      device(0x04E8, 0x6860, true),   // the same Android device twice
      EncodableValue("junk"),
      device(0x18D1, 0x2D00, true),   // an accessory flagged Android counts as accessory
      device(0x18D1, 0x4EE7, true),   // a Pixel in normal mode
  };
  const auto got = UsbHostClient::autoCandidates(list);
  // The two Android phones come first in list order, then the two accessories in list order.
  // 18D1:2D00 lands in the second group although its android flag is set, and the repeated
  // 04E8:6860 appears once.
  const QList<UsbCandidate> want{{0x04E8, 0x6860}, {0x18D1, 0x4EE7}, {0x18D1, 0x2D01}, {0x18D1, 0x2D00}};
  EXPECT_EQ(got, want);
  // The key is written in decimal: 0x04E8 is 1256 and 0x6860 is 26720. The connect texts show the
  // same ids in hexadecimal.
  EXPECT_EQ(got[0].key(), "1256:26720");
  EXPECT_TRUE(UsbHostClient::autoCandidates(EncodableValue()).isEmpty()) << "a missing reply is an empty list";
  EXPECT_TRUE(UsbHostClient::autoCandidates(EncodableMap{}).isEmpty());
  // A device without ids reads as 0:0.
  const EncodableList bare{EncodableMap{{EncodableValue("android"), EncodableValue(true)}}};
  EXPECT_EQ(UsbHostClient::autoCandidates(bare), (QList<UsbCandidate>{{0, 0}}));
}

TEST(UsbHostClient, ConnectDeviceTexts) {
  testing_support::qtApp();
  engine::BinaryMessenger messenger;
  ScriptedPlugin native(&messenger, "com.qel/usb_host");
  UsbHostClient client(&messenger);

  // No reply is set for connect here, so this case relies on the scripted plugin's default answer
  // counting as success.
  auto ok = startConnect(client, false, 0x18D1, 0x2D01);
  ASSERT_TRUE(runUntil([&] { return ok->has_value(); }));
  EXPECT_EQ(**ok, std::make_pair(true, QString("Đang bắt tay USB với thiết bị 18D1:2D01…")));
  const auto& args = native.last("connect")->ArgumentMap();
  EXPECT_EQ(engine::GetInt(args, "vid"), 0x18D1);
  EXPECT_EQ(engine::GetInt(args, "pid"), 0x2D01);

  native.reply("connect", MethodReply::Error("busy", "USB operation in progress"));
  auto busy = startConnect(client, false, 0x4E8, 0x6860);
  ASSERT_TRUE(runUntil([&] { return busy->has_value(); }));
  // Only the error code reaches the text; the message "USB operation in progress" is dropped.
  EXPECT_EQ(**busy, std::make_pair(false, QString("USB lỗi: busy")));

  native.reply("connect", MethodReply::NotImplemented());
  auto missing = startConnect(client, false, 1, 2);
  ASSERT_TRUE(runUntil([&] { return missing->has_value(); }));
  EXPECT_EQ(**missing, std::make_pair(false, QString("USB lỗi: không có xử lý cho connect trên com.qel/usb_host")));
}

TEST(UsbHostClient, StatusAndListingFailures) {
  testing_support::qtApp();
  engine::BinaryMessenger messenger;
  ScriptedPlugin native(&messenger, "com.qel/usb_host");
  UsbHostClient client(&messenger);

  native.reply("status", MethodReply::Success(EncodableMap{{EncodableValue("state"), EncodableValue("connected")}}));
  auto status = QCoro::waitFor(client.status());
  ASSERT_TRUE(status);
  EXPECT_EQ(mapText(*status, "state"), "connected");
  native.reply("status", MethodReply::Success(EncodableValue("odd")));
  // A successful reply that is not a map gives an empty map, while a channel error gives nullopt,
  // so a caller can tell an odd answer from no answer.
  EXPECT_EQ(QCoro::waitFor(client.status()), EncodableMap{});
  native.reply("status", MethodReply::Error("x"));
  EXPECT_EQ(QCoro::waitFor(client.status()), std::nullopt);

  // Listing failures reach the caller.
  native.reply("listDevices", MethodReply::Error("enum_failed", "no bus"));
  std::optional<QString> code;
  // The error is thrown out of the co_await, so it has to be caught inside a coroutine. Both
  // branches fill the slot, which ends the wait below whichever way the call goes.
  auto run = [](UsbHostClient* c, std::optional<QString>* out) -> QCoro::Task<void> {
    try {
      co_await c->findAutoCandidates();
      *out = "";
    } catch (const ChannelError& e) {
      *out = e.code();
    }
  };
  run(&client, &code);
  ASSERT_TRUE(runUntil([&] { return code.has_value(); }));
  EXPECT_EQ(*code, "enum_failed");
}

TEST(UsbHostClient, ConnectAndroidDevicePicksAndReplugsGoogleDevices) {
  testing_support::qtApp();
  testing_support::ManualClock clock;
  engine::BinaryMessenger messenger;
  ScriptedPlugin native(&messenger, "com.qel/usb_host");
  UsbHostClient client(&messenger, clock);
  // Runs a connect to its end by turns: let pending work proceed, then move the clock one poll
  // interval. The slot is checked again before each advance so that no time is added after the
  // answer, which the elapsed-time check below depends on. The limit of 40 rounds leaves room for
  // the twelve polls and turns a stuck connect into a failed comparison.
  auto drive = [&](const Outcome& o) {
    for (int i = 0; i < 40 && !o->has_value(); ++i) {
      testing_support::spin(6);
      if (!o->has_value()) clock.advance(UsbHostClient::kReplugPollMs);
    }
    return o->value_or(std::make_pair(false, QString("<no answer>")));
  };

  // Nothing on the bus.
  native.reply("listDevices", MethodReply::Success(EncodableList{}));
  EXPECT_EQ(drive(startConnect(client, true)),
            std::make_pair(false, QString("Không thấy thiết bị Android trên USB — kiểm tra cáp.")));

  // Another maker's device: connected at once, no re-plug.
  native.clear();
  native.reply("listDevices", MethodReply::Success(EncodableList{device(0x04E8, 0x6860, true)}));
  EXPECT_EQ(drive(startConnect(client, true)), std::make_pair(true, QString("Đang bắt tay USB với thiết bị 04E8:6860…")));
  EXPECT_EQ(native.methods(), (std::vector<std::string>{"listDevices", "connect"}));

  // A Google device in accessory mode is preferred, re-plugged and listed again until it is back.
  native.clear();
  // The first reply serves the choice of device, the next two are polls that find nothing, and the
  // fourth brings the device back. The choice differs from autoCandidates, which would put
  // 04E8:6860 ahead of the accessory.
  native.script("listDevices", {MethodReply::Success(EncodableList{device(0x04E8, 0x6860, true), device(0x18D1, 0x2D01, false)}),
                                MethodReply::Success(EncodableList{}), MethodReply::Success(EncodableList{}),
                                MethodReply::Success(EncodableList{device(0x18D1, 0x2D00, false)})});
  const qint64 began = clock.nowMs();
  // The device left as 2D01 and came back as 2D00, and the connect uses the new id. Looking only
  // for the old product id would miss it.
  EXPECT_EQ(drive(startConnect(client, true)), std::make_pair(true, QString("Đang bắt tay USB với thiết bị 18D1:2D00…")));
  EXPECT_EQ(native.methods(), (std::vector<std::string>{"listDevices", "cycleDevice", "listDevices", "listDevices",
                                                        "listDevices", "connect"}));
  EXPECT_EQ(engine::GetInt(native.last("cycleDevice")->ArgumentMap(), "pid"), 0x2D01);
  // Three listings follow the re-plug and each costs one poll interval, the successful one
  // included.
  EXPECT_EQ(clock.nowMs() - began, 3 * UsbHostClient::kReplugPollMs);

  // It never comes back: twelve tries.
  native.clear();
  native.script("listDevices", {MethodReply::Success(EncodableList{device(0x18D1, 0x4EE7, true)}),
                                MethodReply::Success(EncodableList{})});
  EXPECT_EQ(drive(startConnect(client, true)),
            std::make_pair(false, QString("Thiết bị không xuất hiện lại sau rút-cắm mềm — thử rút cáp thật.")));
  // One listing chooses the device and twelve look for its return.
  EXPECT_EQ(native.count("listDevices"), 1 + 12);
  EXPECT_EQ(native.count("connect"), 0);

  // A failing re-plug is a channel failure.
  native.clear();
  native.reply("listDevices", MethodReply::Success(EncodableList{device(0x18D1, 0x4EE7, true)}));
  native.reply("cycleDevice", MethodReply::Error("cycle failed"));
  // The failure comes back as a result with the same prefix as a failed connect, not as an
  // exception like the one from findAutoCandidates.
  EXPECT_EQ(drive(startConnect(client, true)), std::make_pair(false, QString("USB lỗi: cycle failed")));
}
