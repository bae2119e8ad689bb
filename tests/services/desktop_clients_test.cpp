// The desktop clients: the display manager's results and failures, its display-change events,
// the cursor router's calls and ruler events, the input injector, and the pen curve.
#include "app/services/desktop/devices/cursor_router_client.h"
#include "app/services/desktop/devices/display_control_client.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/services/desktop/devices/pen_curve.h"
#include "tests/services/client_test_support.h"
#include "tests/support/qt_app.h"
#include "tests/support/peers/scripted_plugin.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>

using namespace app;
using namespace routes_test;
using client_test::failureOf;
using client_test::map;

namespace {

// Drives three desktop clients, each against its own scripted plugin on one shared messenger, and
// checks the pen curve functions without any channel. Calls run from client to plugin, where the
// recorded arguments are compared; events run the other way through callApp. The clients differ in
// what they let out: display changes turn plugin errors into results, the cursor router passes
// failures to the caller, and the injector hides them. The messenger must stay declared ahead of
// the plugins and clients, which are built from its address.
struct Fixture {
  bool app = (testing_support::qtApp(), true);
  engine::BinaryMessenger messenger;
  ScriptedPlugin displayNative{&messenger, DisplayControlClient::kChannel};
  ScriptedPlugin cursorNative{&messenger, CursorRouterClient::kChannel};
  ScriptedPlugin injectorNative{&messenger, InputInjectorClient::kChannel};
  DisplayControlClient display{&messenger};
  CursorRouterClient cursor{&messenger};
  InputInjectorClient injector{&messenger};
};

// A call from the main program into the application; answers the reply once it arrives.
MethodReply callApp(engine::BinaryMessenger& messenger, const char* channel, const char* method,
                    EncodableValue arguments, std::function<void()> onReply = {}) {
  // A second channel object with the same messenger and name plays the main program's end, so the
  // call lands in the handler the client registered.
  engine::MethodChannel native(&messenger, channel);
  std::optional<MethodReply> reply;
  // onReply runs before the reply is stored, so it sees the state at the very moment the answer
  // arrives; the ruler test relies on this to compare orders.
  native.InvokeMethod(method, std::move(arguments), [&reply, onReply](MethodReply r) {
    if (onReply) onReply();
    reply = std::move(r);
  });
  EXPECT_TRUE(testing_support::runUntil([&] { return reply.has_value(); }));
  // Without an answer in time the caller gets NotImplemented, so its own ok() check fails too.
  return reply.value_or(MethodReply::NotImplemented());
}

// True only for a DisplayRecordError. Another exception passes through the task and fails the
// test, so a ChannelError cannot be mistaken for a malformed record.
template <typename T>
QCoro::Task<bool> throwsRecordError(QCoro::Task<T> task) {
  try {
    co_await task;
  } catch (const DisplayRecordError&) {
    co_return true;
  }
  co_return false;
}

}  // namespace

TEST(DisplayControlClient, ChangeOperationsTurnFailuresIntoResults) {
  using Call = std::function<QCoro::Task<SetModeResult>(DisplayControlClient&)>;
  // One change operation with the arguments the plugin must receive; each is run against the whole
  // reply table below.
  struct Op {
    const char* method;
    Call call;
    EncodableValue args;
  };
  // The setMode call passes orientation before refresh rate: 2560, 1600, 1, 120 must arrive as
  // orientation 1 and refreshHz 120. The layout has a display at x = -1920, so negative positions
  // must survive the trip.
  const Op ops[] = {
      {"setMode", [](DisplayControlClient& c) { return c.setMode("\\\\.\\DISPLAY2", 2560, 1600, 1, 120); },
       map({{"gdiName", EncodableValue("\\\\.\\DISPLAY2")}, {"width", EncodableValue(int32_t(2560))},
            {"height", EncodableValue(int32_t(1600))}, {"refreshHz", EncodableValue(int32_t(120))},
            {"orientation", EncodableValue(int32_t(1))}})},
      {"setLayout",
       [](DisplayControlClient& c) { return c.setLayout({{"\\\\.\\DISPLAY1", 0, 0}, {"\\\\.\\DISPLAY2", -1920, 40}}); },
       map({{"displays", EncodableList{map({{"gdiName", EncodableValue("\\\\.\\DISPLAY1")},
                                            {"x", EncodableValue(int32_t(0))}, {"y", EncodableValue(int32_t(0))}}),
                                       map({{"gdiName", EncodableValue("\\\\.\\DISPLAY2")},
                                            {"x", EncodableValue(int32_t(-1920))}, {"y", EncodableValue(int32_t(40))}})}}})},
      {"setScale", [](DisplayControlClient& c) { return c.setScale("\\\\.\\DISPLAY2", 150); },
       map({{"gdiName", EncodableValue("\\\\.\\DISPLAY2")}, {"percent", EncodableValue(int32_t(150))}})},
      {"setTopology", [](DisplayControlClient& c) { return c.setTopology("clone"); },
       map({{"mode", EncodableValue("clone")}})},
  };
  struct Case {
    const char* name;
    MethodReply reply;
    SetModeResult want;
  };
  // The message alone explains a failure: the reply's code -2 does not appear in the result. A
  // null reply gets the client's own text, and an error without a message falls back to its code,
  // "bad_args".
  const Case cases[] = {
      {"applied", MethodReply::Success(map({{"success", EncodableValue(true)}, {"code", EncodableValue(int32_t(0))},
                                            {"message", EncodableValue("OK")}})),
       {true, "OK"}},
      {"refused", MethodReply::Success(map({{"success", EncodableValue(false)}, {"code", EncodableValue(int32_t(-2))},
                                            {"message", EncodableValue("Mode không được hỗ trợ")}})),
       {false, "Mode không được hỗ trợ"}},
      {"null", MethodReply::Success(EncodableValue()), {false, "Không có phản hồi từ native"}},
      {"error", MethodReply::Error("bad_args", "thiếu tham số"), {false, "thiếu tham số"}},
      {"error without message", MethodReply::Error("bad_args"), {false, "bad_args"}},
  };
  for (const auto& op : ops) {
    // A Fixture per operation; the reply is replaced before each case, so 4 operations and 5
    // replies give 20 combinations.
    Fixture f;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(op.method) + ": " + c.name);
      f.displayNative.reply(op.method, c.reply);
      EXPECT_EQ(QCoro::waitFor(op.call(f.display)), c.want);
      EXPECT_EQ(f.displayNative.last(op.method)->arguments, op.args);
    }
    SCOPED_TRACE(op.method);
    // A missing plugin and a malformed reply reach the caller.
    f.displayNative.reply(op.method, MethodReply::NotImplemented());
    // Unlike a plugin error, which became a result above, a missing plugin is thrown as a
    // ChannelError.
    const auto missing = QCoro::waitFor(failureOf(op.call(f.display)));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), ChannelReply::Kind::notImplemented);
    // "success" must be a boolean. The text "yes" is not read as a refusal but ends in a
    // DisplayRecordError.
    f.displayNative.reply(op.method, MethodReply::Success(map({{"success", EncodableValue("yes")}})));
    EXPECT_TRUE(QCoro::waitFor(throwsRecordError(op.call(f.display))));
    // A bare true is no map and is malformed as well, while null counted as no answer and gave a
    // normal result.
    f.displayNative.reply(op.method, MethodReply::Success(EncodableValue(true)));
    EXPECT_TRUE(QCoro::waitFor(throwsRecordError(op.call(f.display))));
  }
}

TEST(DisplayControlClient, ReadsAndTheirFailures) {
  Fixture f;
  const EncodableValue primary = map({{"gdiName", EncodableValue("\\\\.\\DISPLAY1")}, {"isPrimary", EncodableValue(true)},
                                      {"width", EncodableValue(int32_t(1920))}, {"height", EncodableValue(int32_t(1080))},
                                      {"adapterString", EncodableValue("GPU")}, {"edid", bytes(QByteArray("\x00\xff", 2))},
                                      {"monitorName", EncodableValue()}});
  // Sends "edid" as a list of integers instead of bytes, which must leave the field unset and not
  // spoil the record.
  const EncodableValue virt = map({{"gdiName", EncodableValue("\\\\.\\DISPLAY3")}, {"isVirtual", EncodableValue(true)},
                                   {"edid", EncodableList{EncodableValue(int32_t(0))}}});
  // Four replies for four listDisplays calls: a mixed list, null, an error, and a display whose
  // width is text.
  f.displayNative.script("listDisplays",
                         {MethodReply::Success(EncodableList{primary, EncodableValue("skip"), virt}),
                          MethodReply::Success(EncodableValue()), MethodReply::Error("boom", "x"),
                          MethodReply::Success(EncodableList{map({{"width", EncodableValue("1920")}})})});
  const auto displays = QCoro::waitFor(f.display.listDisplays());
  // Three entries went in and two come out, because the text "skip" is not a map and is passed
  // over.
  ASSERT_EQ(displays.size(), 2);
  EXPECT_TRUE(displays[0].isPrimary);
  EXPECT_EQ(displays[0].width, 1920);
  // The length 2 is given because the first byte is zero; without it the literal would end there
  // and give an empty array.
  EXPECT_EQ(displays[0].edid, QByteArray("\x00\xff", 2));
  EXPECT_EQ(displays[0].monitorName, "") << "null takes the default";
  EXPECT_TRUE(displays[1].isVirtual);
  EXPECT_EQ(displays[1].edid, std::nullopt) << "a list of integers is no EDID";
  EXPECT_TRUE(QCoro::waitFor(f.display.listDisplays()).isEmpty());
  // Reading differs from changing: here the plugin's error reaches the caller with its code.
  const auto error = QCoro::waitFor(failureOf(f.display.listDisplays()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "boom");
  // An entry that is not a map is skipped, but a map with a wrongly typed field is an error: width
  // "1920" is text, so the whole call throws.
  EXPECT_TRUE(QCoro::waitFor(throwsRecordError(f.display.listDisplays())));

  f.displayNative.script("getModes", {MethodReply::Success(EncodableList{
                                          map({{"width", EncodableValue(int32_t(1920))},
                                               {"height", EncodableValue(int32_t(1080))},
                                               {"refreshHz", EncodableValue(int32_t(60))},
                                               {"bpp", EncodableValue(int32_t(32))}}),
                                          EncodableValue(int32_t(5))}),
                                      MethodReply::Success(EncodableValue()), MethodReply::NotImplemented()});
  // Width, height, refresh rate and bpp in that order. The entry 5 is skipped like the text in the
  // display list.
  EXPECT_EQ(QCoro::waitFor(f.display.getModes("\\\\.\\DISPLAY1")), (QList<DisplayMode>{{1920, 1080, 60, 32}}));
  EXPECT_EQ(f.displayNative.last("getModes")->arguments, map({{"gdiName", EncodableValue("\\\\.\\DISPLAY1")}}));
  EXPECT_TRUE(QCoro::waitFor(f.display.getModes("x")).isEmpty());
  EXPECT_TRUE(QCoro::waitFor(failureOf(f.display.getModes("x"))));

  // What getScale answers when the plugin gives null or an error: not supported, 100 percent, no
  // choices.
  const DisplayScaleInfo fallback{false, 100, {}};
  f.displayNative.script("getScale",
                         {MethodReply::Success(map({{"supported", EncodableValue(true)},
                                                    {"current", EncodableValue(int32_t(125))},
                                                    {"recommended", EncodableValue(int32_t(150))},
                                                    {"available", EncodableList{EncodableValue(int32_t(100)),
                                                                                EncodableValue("x"),
                                                                                EncodableValue(int32_t(125))}}})),
                          MethodReply::Success(EncodableValue()), MethodReply::Error("bad_args", "thiếu gdiName"),
                          MethodReply::NotImplemented()});
  // The text "x" is dropped from the choices, leaving 100 and 125, and the recommended 150 has no
  // place in the expected record.
  EXPECT_EQ(QCoro::waitFor(f.display.getScale("d")), (DisplayScaleInfo{true, 125, {100, 125}}));
  EXPECT_EQ(QCoro::waitFor(f.display.getScale("d")), fallback);
  EXPECT_EQ(QCoro::waitFor(f.display.getScale("d")), fallback);
  EXPECT_TRUE(QCoro::waitFor(failureOf(f.display.getScale("d")))) << "a missing plugin is no platform error";

  // Topology splits its failures as the scale does: null and an error give "unknown", a missing
  // plugin is thrown.
  f.displayNative.script("getTopology", {MethodReply::Success(EncodableValue("extend")),
                                         MethodReply::Success(EncodableValue()), MethodReply::Error("x"),
                                         MethodReply::NotImplemented()});
  EXPECT_EQ(QCoro::waitFor(f.display.getTopology()), "extend");
  EXPECT_EQ(QCoro::waitFor(f.display.getTopology()), "unknown");
  EXPECT_EQ(QCoro::waitFor(f.display.getTopology()), "unknown");
  EXPECT_TRUE(QCoro::waitFor(failureOf(f.display.getTopology())));
}

TEST(DisplayControlClient, DisplayChangeEvents) {
  Fixture f;
  QSignalSpy events(&f.display, &DisplayControlClient::onDisplayChanged);
  // The reply is what the main program sees. The arguments carry an arbitrary entry, since the
  // signal is expected whatever they hold.
  const MethodReply reply =
      callApp(f.messenger, DisplayControlClient::kChannel, "onDisplayChanged", map({{"any", EncodableValue(1)}}));
  EXPECT_TRUE(reply.ok());
  EXPECT_TRUE(reply.value.IsNull());
  // Waits for the signal instead of reading the count at once, so the test does not depend on
  // whether signal or answer comes first.
  ASSERT_TRUE(testing_support::runUntil([&] { return events.count() == 1; }));

  // An unknown method is answered just like the known one, so only the unchanged signal count
  // tells them apart.
  const MethodReply other = callApp(f.messenger, DisplayControlClient::kChannel, "somethingElse", EncodableValue());
  EXPECT_TRUE(other.ok());
  EXPECT_TRUE(other.value.IsNull());
  // Runs the loop so that a stray signal would have the chance to arrive before its absence is
  // checked.
  testing_support::spin();
  EXPECT_EQ(events.count(), 1);

  f.display.dispose();
  // The answer is left unchecked here, because after dispose only the silence of the signal
  // matters.
  callApp(f.messenger, DisplayControlClient::kChannel, "onDisplayChanged", EncodableValue());
  testing_support::spin();
  EXPECT_EQ(events.count(), 1) << "no events after dispose";
}

TEST(CursorRouterClient, CallsAndTheirFailures) {
  Fixture f;
  QCoro::waitFor(f.cursor.setEnabled(true));
  QCoro::waitFor(f.cursor.setEasyCursor(false));
  EXPECT_EQ(f.cursorNative.last("setEnabled")->arguments, map({{"enabled", EncodableValue(true)}}));
  EXPECT_EQ(f.cursorNative.last("setEasyCursor")->arguments, map({{"enabled", EncodableValue(false)}}));

  // Three groups of four: the integer edges l, t, r, b, then the real pan values, then the real
  // img values. The groups use different numbers so that a swap shows in the map below.
  CursorZone zone{0, 0, 1920, 1080, 0.0, 0.0, 527.0, 296.5, 1.5, 2.0, 524.0, 292.5};
  f.cursorNative.script("setLayout", {MethodReply::Success(EncodableValue(int32_t(1))),
                                      MethodReply::Success(EncodableValue())});
  EXPECT_EQ(QCoro::waitFor(f.cursor.setLayout({zone})), 1);
  EXPECT_EQ(QCoro::waitFor(f.cursor.setLayout({})), 0) << "a null reply counts no zones";
  // Calls 0 and 1 were setEnabled and setEasyCursor, so index 2 is the first setLayout. last()
  // would return the second one, whose zone list is empty.
  const auto& zones = *engine::GetList(f.cursorNative.calls()[2].ArgumentMap(), "zones");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0], map({{"l", EncodableValue(int32_t(0))}, {"t", EncodableValue(int32_t(0))},
                           {"r", EncodableValue(int32_t(1920))}, {"b", EncodableValue(int32_t(1080))},
                           {"panL", EncodableValue(0.0)}, {"panT", EncodableValue(0.0)}, {"panW", EncodableValue(527.0)},
                           {"panH", EncodableValue(296.5)}, {"imgL", EncodableValue(1.5)}, {"imgT", EncodableValue(2.0)},
                           {"imgW", EncodableValue(524.0)}, {"imgH", EncodableValue(292.5)}}));

  // The first list is sent as "interactive" and the second as "labels", which have the same four
  // edges plus a name.
  QCoro::waitFor(f.cursor.setRuler(true, {{0, 0, 100, 50}}, {{0, 0, 1920, 1080, "Màn 1"}}));
  EXPECT_EQ(f.cursorNative.last("setRuler")->arguments,
            map({{"enabled", EncodableValue(true)},
                 {"interactive", EncodableList{map({{"l", EncodableValue(int32_t(0))}, {"t", EncodableValue(int32_t(0))},
                                                    {"r", EncodableValue(int32_t(100))}, {"b", EncodableValue(int32_t(50))}})}},
                 {"labels", EncodableList{map({{"l", EncodableValue(int32_t(0))}, {"t", EncodableValue(int32_t(0))},
                                               {"r", EncodableValue(int32_t(1920))}, {"b", EncodableValue(int32_t(1080))},
                                               {"name", EncodableValue("Màn 1")}})}}}));

  // Failures reach the caller.
  using Call = std::function<QCoro::Task<std::optional<ChannelError>>(CursorRouterClient&)>;
  const std::pair<const char*, Call> calls[] = {
      {"setEnabled", [](CursorRouterClient& c) { return failureOf(c.setEnabled(true)); }},
      {"setEasyCursor", [](CursorRouterClient& c) { return failureOf(c.setEasyCursor(true)); }},
      {"setLayout", [](CursorRouterClient& c) { return failureOf(c.setLayout({})); }},
      {"setRuler", [](CursorRouterClient& c) { return failureOf(c.setRuler(false, {}, {})); }},
  };
  for (const auto& [method, call] : calls) {
    // Scripts two failures in a row; the call is made twice, first for the plugin's error and then
    // for the missing plugin.
    f.cursorNative.script(method, {MethodReply::Error("hook", "failed"), MethodReply::NotImplemented()});
    const auto error = QCoro::waitFor(call(f.cursor));
    ASSERT_TRUE(error) << method;
    EXPECT_EQ(error->code(), "hook");
    EXPECT_TRUE(QCoro::waitFor(call(f.cursor))) << method;
  }
}

TEST(CursorRouterClient, RulerEventsReachTheHandlerBeforeTheAnswer) {
  Fixture f;
  std::vector<RulerEvent> seen;
  f.cursor.listen([&seen](const RulerEvent& e) { seen.push_back(e); });

  struct Case {
    const char* name;
    EncodableValue args;
    RulerEvent want;
  };
  // The expected values follow the order wheel, phase, l, t, r, b, vertical, dMm, notches,
  // alongMm, edgeMm, and entries absent from the map become false or 0. In the second case wheel
  // sent as 1 is not true, -2.9 notches are cut towards zero to -2, and the integer 40 is accepted
  // for a real.
  const Case cases[] = {
      {"drag", map({{"wheel", EncodableValue(false)}, {"phase", EncodableValue(int32_t(1))},
                    {"l", EncodableValue(int32_t(-1920))}, {"t", EncodableValue(int32_t(0))},
                    {"r", EncodableValue(int32_t(0))}, {"b", EncodableValue(int32_t(1080))},
                    {"vertical", EncodableValue(true)}, {"dMm", EncodableValue(-12.5)}}),
       {false, 1, -1920, 0, 0, 1080, true, -12.5, 0, 0, 0}},
      {"wheel as 1, reals truncated", map({{"wheel", EncodableValue(int32_t(1))}, {"notches", EncodableValue(-2.9)},
                                          {"l", EncodableValue(int64_t(5))}, {"alongMm", EncodableValue(int32_t(40))},
                                          {"edgeMm", EncodableValue(310.25)}}),
       {false, 0, 5, 0, 0, 0, false, 0, -2, 40, 310.25}},
      {"wheel", map({{"wheel", EncodableValue(true)}, {"notches", EncodableValue(int32_t(3))}}),
       {true, 0, 0, 0, 0, 0, false, 0, 3, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    // Filled in by the callback when the answer arrives: 1 means the handler had already run, 0
    // would mean the answer overtook it.
    size_t seenAtReply = 0;
    const MethodReply reply = callApp(f.messenger, CursorRouterClient::kChannel, "rulerEvent", c.args,
                                      [&] { seenAtReply = seen.size(); });
    EXPECT_TRUE(reply.ok());
    EXPECT_TRUE(reply.value.IsNull());
    EXPECT_EQ(seenAtReply, 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.want);
  }
  // Other methods are answered as well, but must not reach the ruler handler.
  seen.clear();
  EXPECT_TRUE(callApp(f.messenger, CursorRouterClient::kChannel, "other", map({})).ok());
  EXPECT_TRUE(seen.empty());
}

TEST(InputInjectorClient, FailuresNeverReachTheCaller) {
  Fixture f;
  QCoro::waitFor(f.injector.setTarget(1920, 0, 2560, 1600));
  EXPECT_EQ(f.injectorNative.last("setTarget")->arguments,
            map({{"x", EncodableValue(int32_t(1920))}, {"y", EncodableValue(int32_t(0))},
                 {"w", EncodableValue(int32_t(2560))}, {"h", EncodableValue(int32_t(1600))}}));
  // inject is not awaited, so the test runs the loop until the plugin has counted the call.
  f.injector.inject("T:0:d:100:200;T:0:u:100:200");
  ASSERT_TRUE(testing_support::runUntil([&] { return f.injectorNative.count("inject") == 1; }));
  // The argument is the bare text, not a map as for setTarget; setTouchKeyboardAuto likewise sends
  // a bare boolean.
  EXPECT_EQ(f.injectorNative.last("inject")->arguments, EncodableValue("T:0:d:100:200;T:0:u:100:200"));
  QCoro::waitFor(f.injector.setTouchKeyboardAuto(true));
  EXPECT_EQ(f.injectorNative.last("setTouchKeyboardAuto")->arguments, EncodableValue(true));

  // Three parts with gaps in them: a complete one, one with an empty id, and one with a numeric id
  // and no kind.
  f.injectorNative.reply("hidHealth",
                         MethodReply::Success(map(
                             {{"installed", EncodableValue(true)},
                              {"delivery", EncodableValue("pointer")},
                              {"parts", EncodableList{map({{"kind", EncodableValue("pen")}, {"id", EncodableValue("HID\\1")},
                                                           {"problem", EncodableValue(int32_t(22))},
                                                           {"disabled", EncodableValue(true)}}),
                                                      map({{"kind", EncodableValue("touch")}, {"id", EncodableValue("")}}),
                                                      map({{"id", EncodableValue(int32_t(7))}})}}})));
  const VirtualHidHealth health = QCoro::waitFor(f.injector.hidHealth());
  EXPECT_TRUE(health.installed);
  // The part with the empty id is dropped, so parts[1] is the third one sent; its id 7 is read as
  // text and its missing kind becomes "other".
  ASSERT_EQ(health.parts.size(), 2);
  EXPECT_EQ(health.parts[1].id, "7");
  EXPECT_EQ(health.parts[1].kind, "other");
  EXPECT_TRUE(health.touchOff());
  EXPECT_EQ(health.delivery, QStringLiteral("pointer"));
  // Lists the pen's id alone, as the other remaining part carries no "disabled" entry and so
  // counts as enabled.
  EXPECT_EQ(health.disabledIds(), QStringList{"HID\\1"});

  // Both kinds of failure are tried on all four methods. Even a missing plugin, which the other
  // clients throw, must stay inside this one.
  for (const MethodReply& failure : {MethodReply::Error("x", "y"), MethodReply::NotImplemented()}) {
    for (const char* method : {"setTarget", "inject", "hidHealth", "setTouchKeyboardAuto"}) f.injectorNative.reply(method, failure);
    QCoro::waitFor(f.injector.setTarget(0, 0, 1, 1));
    f.injector.inject("x");
    QCoro::waitFor(f.injector.setTouchKeyboardAuto(false));
    // A failed health query looks like nothing installed: a record without parts, for which
    // touchOff() is false, unlike the reply above.
    const VirtualHidHealth empty = QCoro::waitFor(f.injector.hidHealth());
    EXPECT_FALSE(empty.installed);
    EXPECT_TRUE(empty.parts.isEmpty());
    EXPECT_FALSE(empty.touchOff());
  }
  // Lets the two unawaited inject calls get their failure replies while the Fixture is still
  // alive.
  testing_support::spin();
}

TEST(PenCurve, CommandsNamesAndShape) {
  EXPECT_EQ(penCurveCommand(PenCurve::late), "PEN_CURVE:late");
  // The prefix and the name are both case-sensitive, and blanks or tabs around the name are
  // ignored. "latest" is there to show that the whole name must match, not just its first letters.
  const std::pair<const char*, std::optional<PenCurve>> parsed[] = {
      {"PEN_CURVE:early", PenCurve::early},
      {"PEN_CURVE:  linear \t", PenCurve::linear},
      {"PEN_CURVE:Late", std::nullopt},
      {"PEN_CURVE:", std::nullopt},
      {"PEN_CURVE:latest", std::nullopt},
      {"pen_curve:late", std::nullopt},
      {"late", std::nullopt},
  };
  for (const auto& [text, want] : parsed) EXPECT_EQ(parsePenCurveCommand(text), want) << text;
  EXPECT_EQ(penCurveByName("linear"), PenCurve::linear);
  // The lookup by name does not trim, so the command parser has to strip the blanks before it can
  // accept "  linear".
  EXPECT_EQ(penCurveByName(" linear"), std::nullopt);

  struct Shape {
    PenCurve curve;
    // Expected output for an input of 0.5.
    double half;
  };
  // The curves agree at 0 and 1, so the midpoint tells them apart: early is ahead of the straight
  // line at 0.75, late is behind it at 0.25.
  for (const Shape s : {Shape{PenCurve::early, 0.75}, Shape{PenCurve::linear, 0.5}, Shape{PenCurve::late, 0.25}}) {
    SCOPED_TRACE(penCurveName(s.curve).toStdString());
    EXPECT_DOUBLE_EQ(applyPenCurve(s.curve, 0.5), s.half);
    EXPECT_DOUBLE_EQ(applyPenCurve(s.curve, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(applyPenCurve(s.curve, 1.0), 1.0);
    // Input outside 0 to 1 is clamped: 2.0 gives the same as 1.0, and -1.0 the same as 0.0.
    EXPECT_DOUBLE_EQ(applyPenCurve(s.curve, 2.0), 1.0);
    EXPECT_DOUBLE_EQ(applyPenCurve(s.curve, -1.0), 0.0);
  }
}
