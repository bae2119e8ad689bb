// Channel calls and defensive reading of replies.
#include "app/common/channel_call.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <limits>

using namespace app;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Checks how channel calls become replies or exceptions, how loosely typed maps are read, and how
// a coroutine sleeps on a clock. The native and app channels share one messenger and name, so an
// app-side call runs the handler set here and its result returns as a ChannelReply, or as a
// ChannelError from the throwing variant. The typed readers answer a value of the wrong kind with
// a default, nullopt or null pointer.
TEST(ChannelCall, SuccessErrorAndMissingHandlerBecomeReplies) {
  testing_support::qtApp();
  engine::BinaryMessenger messenger;
  engine::MethodChannel native(&messenger, "com.qel/usb_host");
  native.SetMethodCallHandler([](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    if (call.method == "ok") return result->Success(EncodableValue(int32_t(7)));
    if (call.method == "busy") return result->Error("busy", "USB operation in progress");
    if (call.method == "bare") return result->Error("mux_busy_tcp");
    // Names the handler does not know end here, which is how "listDevices" and "nothing" act as
    // missing handlers.
    result->NotImplemented();
  });
  engine::AppChannel channel(&messenger, "com.qel/usb_host");

  auto ok = QCoro::waitFor(callChannel(channel, "ok"));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(replyInt(ok.value), 7);
  EXPECT_TRUE(ok.errorText().isEmpty());

  auto busy = QCoro::waitFor(callChannel(channel, "busy"));
  EXPECT_EQ(busy.kind, ChannelReply::Kind::error);
  EXPECT_EQ(busy.errorText(), "busy USB operation in progress");
  // Without a message the error text is the code alone, with no trailing space.
  EXPECT_EQ(QCoro::waitFor(callChannel(channel, "bare")).errorText(), "mux_busy_tcp");

  auto missing = QCoro::waitFor(callChannel(channel, "listDevices"));
  EXPECT_EQ(missing.kind, ChannelReply::Kind::notImplemented);
  EXPECT_EQ(missing.errorText(), "không có xử lý cho listDevices trên com.qel/usb_host");

  // A failure reaches the caller as ChannelError.
  auto failure = [&](std::string method) -> std::optional<ChannelError> {
    std::optional<ChannelError> caught;
    bool done = false;
    // The coroutine takes everything as parameters and captures nothing, because captures live in
    // the lambda object and not in the coroutine frame. The two references stay valid since
    // runUntil waits for it to finish.
    auto run = [](engine::AppChannel& ch, std::string m, std::optional<ChannelError>& out,
                  bool& finished) -> QCoro::Task<void> {
      try {
        co_await callChannelOrThrow(ch, std::move(m));
      } catch (const ChannelError& e) {
        out = e;
      }
      // Reached after success and after a caught error alike, so the wait below ends in both
      // cases.
      finished = true;
    };
    auto task = run(channel, std::move(method), caught, done);
    EXPECT_TRUE(testing_support::runUntil([&] { return done; }));
    return caught;
  };
  auto busyError = failure("busy");
  ASSERT_TRUE(busyError);
  EXPECT_EQ(busyError->code(), "busy");
  EXPECT_EQ(busyError->message(), "USB operation in progress");
  EXPECT_EQ(busyError->text(), "busy USB operation in progress");
  auto missingError = failure("nothing");
  ASSERT_TRUE(missingError);
  EXPECT_EQ(missingError->kind(), ChannelReply::Kind::notImplemented);
  EXPECT_TRUE(missingError->code().isEmpty());
  EXPECT_FALSE(failure("ok"));
}

TEST(ChannelCall, TypedReadsGiveDefaultsForOtherKinds) {
  const EncodableMap m{
      {"t", true},
      {"one", int32_t(1)},
      {"big", int64_t(1) << 40},
      {"d", -2.9},
      {"inf", std::numeric_limits<double>::infinity()},
      {"huge", 1e300},
      {"s", "connected"},
      {"bytes", std::vector<uint8_t>{'h', 'i'}},
      {"ints", std::vector<int32_t>{1, 2}},
      {"events", EncodableList{EncodableValue("mux_up"), EncodableValue(int32_t(3)), EncodableValue("x")}},
      {"inner", EncodableMap{{"k", "v"}}},
  };
  EXPECT_TRUE(mapFlag(m, "t"));
  EXPECT_FALSE(mapFlag(m, "one")) << "an integer 1 is not a flag";
  EXPECT_FALSE(mapFlag(m, "s"));
  EXPECT_FALSE(mapFlag(m, "absent"));
  EXPECT_EQ(mapInt(m, "one"), 1);
  EXPECT_EQ(mapInt(m, "big"), int64_t(1) << 40);
  // Fractions are cut toward zero: -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(mapInt(m, "d"), -2);
  EXPECT_EQ(mapInt(m, "inf"), std::nullopt);
  // A finite value beyond the range is clamped, since converting it directly would be undefined;
  // infinity gives no value at all.
  EXPECT_EQ(mapInt(m, "huge"), std::numeric_limits<qint64>::max());
  EXPECT_EQ(mapInt(m, "t"), std::nullopt);
  EXPECT_EQ(mapInt(m, "s"), std::nullopt);
  EXPECT_EQ(mapText(m, "s"), "connected");
  EXPECT_EQ(mapText(m, "one", "?"), "?");
  EXPECT_EQ(mapBytes(m, "bytes"), QByteArray("hi"));
  EXPECT_TRUE(mapBytes(m, "ints").isEmpty()) << "a list of ints is not bytes";
  // Starts at -1 so that a reader which left the count unwritten would show up.
  int skipped = -1;
  // The integer 3 is dropped and counted, and the strings around it keep their order.
  EXPECT_EQ(mapTextList(m, "events", &skipped), (QStringList{"mux_up", "x"}));
  EXPECT_EQ(skipped, 1);
  EXPECT_TRUE(mapTextList(m, "s").isEmpty());
  ASSERT_NE(mapMap(m, "inner"), nullptr);
  EXPECT_EQ(mapMap(m, "s"), nullptr);
  EXPECT_EQ(replyMap(EncodableValue("x")), nullptr);
  EXPECT_EQ(bytesValue("ab"), EncodableValue(std::vector<uint8_t>{'a', 'b'}));
}

TEST(ChannelCall, SleepWaitsForTheClock) {
  testing_support::qtApp();
  testing_support::ManualClock clock;
  bool done = false;
  auto run = [](app::Clock& c, bool& flag) -> QCoro::Task<void> {
    co_await sleepOn(c, 150);
    flag = true;
  };
  auto task = run(clock, done);
  // One millisecond short of the 150 asked for, to pin the exact moment of waking.
  clock.advance(149);
  EXPECT_FALSE(done);
  clock.advance(1);
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.pendingTimers(), 0);
}
