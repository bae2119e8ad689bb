// The display manager's channel over the stand-in desktop, as the application layer calls it.
#include "host/display/display_manager_plugin.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "engine/app_channel.h"
#include "host/host_window.h"
#include "tests/display_manager/displays.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_root.h"

namespace {

namespace pd = platform::display;
using namespace display_manager_test;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using testing_support::runUntil;

// Builds a call's argument map from key/value pairs; a repeated key keeps the last value. An empty
// list still gives a map, which the plugin answers differently from a default-constructed value:
// setLayout with {} complains of missing parameters, with Args({}) of the missing display list.
EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv) {
  EncodableMap m;
  for (const auto& [k, v] : kv) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

// The reply map of the calls that change something, flattened so that one EXPECT_EQ covers all of
// it. The defaulted comparison includes the message, so rewording a user-visible text breaks these
// tests.
struct Result {
  bool success;
  int32_t code;
  std::string message;
  bool operator==(const Result&) const = default;
};
// Lets gtest print a mismatching Result readably. It has to stay in the same namespace as Result,
// because gtest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "{" << r.success << ", " << r.code << ", " << r.message << "}";
}

// Each test speaks to the plugin only through app_, whose messages pass through the engine's
// messenger to the registered plugin, while the desktop behind it is set up and inspected directly
// through pd.
class DisplayManagerTest : public TempRootTest {
 protected:
  // The order matters: the engine must exist before the plugin can take its registrar and before
  // app_ can take its messenger.
  void SetUp() override {
    TempRootTest::SetUp();
    testing_support::qtApp();
    engine_ = std::make_unique<engine::Engine>(engine::Project::FromDataFolder("/nonexistent"));
    host::DisplayManagerPlugin::Register(engine_->GetRegistrarForPlugin("DisplayManagerPlugin"));
    app_ = std::make_unique<engine::AppChannel>(engine_->messenger(), "com.qel/display_manager");
  }
  void TearDown() override {
    // The channel was built on the engine's messenger, so it goes before the engine that supplies
    // it.
    app_.reset();
    engine_.reset();
    TempRootTest::TearDown();
  }

  // Turns the asynchronous channel into a blocking call by running the event loop until the reply
  // callback has filled out. If no reply comes in time, the expectation fails and a default reply
  // is returned, so the caller goes on with its own checks.
  engine::MethodReply Call(const std::string& method, EncodableValue args = {}) {
    std::optional<engine::MethodReply> out;
    app_->invoke(method, std::move(args), [&](engine::MethodReply r) { out = std::move(r); });
    EXPECT_TRUE(runUntil([&] { return out.has_value(); }));
    return out.value_or(engine::MethodReply{});
  }

  // A refused change is still an ok reply on the channel; the refusal is inside the map as
  // success, code and message. Use Call instead where an error reply is expected, since this
  // helper fails the test on one.
  Result Change(const std::string& method, EncodableValue args = {}) {
    auto r = Call(method, std::move(args));
    EXPECT_TRUE(r.ok()) << method << " " << r.code << " " << r.message;
    const EncodableMap* m = engine::AsMap(r.value);
    // The code 12345 matches none of the results expected in these tests, so a reply without a map
    // cannot pass for a real refusal.
    if (!m) return {false, 12345, "no map"};
    // The optionals are dereferenced unchecked: a map reply has to carry all three keys with these
    // types.
    return {*engine::GetBool(*m, "success"), static_cast<int32_t>(*engine::GetInt(*m, "code")),
            *engine::GetString(*m, "message")};
  }

  // Copies the maps out, because the reply that owns them ends with this function. A value that is
  // not a list yields an empty vector, which the callers' size checks then catch.
  std::vector<EncodableMap> List() {
    auto r = Call("listDisplays");
    EXPECT_TRUE(r.ok());
    std::vector<EncodableMap> out;
    if (const auto* l = r.value.get_if<EncodableList>())
      for (const auto& v : *l) out.push_back(*engine::AsMap(v));
    return out;
  }

  // The fallback keeps a missing key apart from a real 0, which matters where zeros are the
  // expected answer for unreadable settings.
  static int64_t Int(const EncodableMap& m, const char* key) { return engine::GetInt(m, key).value_or(-99999); }

  // Declared before app_, so that even without TearDown the members' reverse destruction order
  // would take the channel down first.
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::AppChannel> app_;
};

TEST_F(DisplayManagerTest, ListsAttachedDisplaysWithTheirMonitorSettingsPathsAndEdid) {
  pd::AddDisplay(RealDisplay(true), true);
  pd::AddDisplay(VirtualDisplay(2560, 1440));
  pd::Display bare;  // an adapter that reports no monitor
  bare.mode = {1280, 1024, 75};
  bare.modes = {bare.mode};
  pd::AddDisplay(bare);

  auto list = List();
  ASSERT_EQ(list.size(), 3u);
  const EncodableMap& real = list[0];
  EXPECT_EQ(engine::GetString(real, "gdiName"), "\\\\.\\DISPLAY1");
  EXPECT_EQ(engine::GetString(real, "monitorName"), "Generic PnP Monitor");
  EXPECT_EQ(engine::GetBool(real, "isPrimary"), true);
  EXPECT_EQ(engine::GetBool(real, "isVirtual"), false);
  EXPECT_FALSE(engine::Find(real, "edid"));
  ASSERT_TRUE(engine::Find(real, "ccd"));

  const EncodableMap& virt = list[1];
  EXPECT_EQ(engine::GetString(virt, "monitorId"), "MONITOR\\QEL0001\\{c0ffee}");
  EXPECT_EQ(engine::GetString(virt, "adapterString"), "QEL Virtual Display");
  EXPECT_EQ(engine::GetBool(virt, "isVirtual"), true);
  EXPECT_EQ(engine::GetBool(virt, "isPrimary"), false);
  EXPECT_EQ(engine::GetBool(virt, "cloned"), false);
  // The test gives no position itself: AddDisplay has put the second display to the right of the
  // first, not on top of it.
  EXPECT_EQ(Int(virt, "posX"), 1920);
  EXPECT_EQ(Int(virt, "width"), 2560);
  EXPECT_EQ(Int(virt, "height"), 1440);
  EXPECT_EQ(Int(virt, "refreshHz"), 60);
  EXPECT_EQ(Int(virt, "bpp"), 32);
  ASSERT_TRUE(engine::GetBytes(virt, "edid"));
  EXPECT_EQ(*engine::GetBytes(virt, "edid"), QelEdid());
  // Find's result is dereferenced at once, so an absent path block would crash here; the assertion
  // after it only catches a block that is not a map.
  const EncodableMap* ccd = engine::AsMap(*engine::Find(virt, "ccd"));
  ASSERT_TRUE(ccd);
  EXPECT_EQ(Int(*ccd, "sourceW"), 2560);
  EXPECT_EQ(Int(*ccd, "regionB"), 1440);
  EXPECT_EQ(Int(*ccd, "targetW"), 2560);
  EXPECT_EQ(Int(*ccd, "scaling"), 1);
  EXPECT_EQ(Int(*ccd, "rotation"), 1);

  const EncodableMap& none = list[2];
  EXPECT_EQ(engine::GetString(none, "monitorId"), "");
  EXPECT_EQ(engine::GetString(none, "monitorName"), "");
  EXPECT_EQ(engine::GetBool(none, "isVirtual"), false);
  EXPECT_EQ(engine::GetBool(none, "cloned"), false);
  EXPECT_EQ(Int(none, "width"), 1280);

  // Unreadable settings give zeros; with every path query failing there is no path block nor EDID.
  pd::Faults f;
  f.failingCurrentSettings = {"\\\\.\\DISPLAY2"};
  f.failingPathQueries = 3;
  pd::SetFaults(f);
  list = List();
  ASSERT_EQ(list.size(), 3u);
  for (const char* key : {"posX", "posY", "width", "height", "refreshHz", "bpp", "orientation"})
    EXPECT_EQ(Int(list[1], key), 0) << key;
  // The failing path queries affect the whole listing, so displays whose current settings are
  // still readable lose their path block and EDID too.
  for (const auto& e : list) {
    EXPECT_FALSE(engine::Find(e, "ccd"));
    EXPECT_FALSE(engine::Find(e, "edid"));
  }
  // Two failures still leave the third attempt.
  f.failingPathQueries = 2;
  // DISPLAY2's current settings are still failing here, so this also shows that its EDID is found
  // without them.
  pd::SetFaults(f);
  EXPECT_TRUE(engine::Find(List()[1], "edid"));
}

TEST_F(DisplayManagerTest, MonitorChoicePrefersTheVirtualMonitorAmongTheFirstEight) {
  struct Case {
    const char* name;
    // The virtual monitor's place is realBefore + 2, counting the primary: 6 makes it the eighth
    // and still found, 7 makes it the ninth and out of reach.
    int realBefore;  // real monitors cloned onto the primary before the virtual one
    bool virtualFound;
  };
  for (const Case& c : {Case{"real then virtual", 0, true}, Case{"virtual eighth", 6, true},
                        Case{"virtual ninth is not counted", 7, false}}) {
    SCOPED_TRACE(c.name);
    // Displays accumulate on the desktop, so each case starts from an empty one. The last case's
    // desktop is deliberately left standing for the checks after the loop.
    ResetDesktop();
    pd::AddDisplay(RealDisplay(true), true);
    for (int i = 0; i < c.realBefore; ++i) pd::AddDisplay(RealDisplay(false, "SIM0002"));
    pd::AddDisplay(VirtualDisplay(1920, 1080));
    ASSERT_EQ(Change("setTopology", Args({{"mode", "clone"}})), (Result{true, 0, "OK"}));
    EXPECT_EQ(Call("getTopology").value, EncodableValue("clone"));
    auto list = List();
    // Cloned monitors share one desktop source, so they collapse into a single entry, and the
    // plugin must choose which monitor that entry names.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(engine::GetBool(list[0], "cloned"), true);
    EXPECT_EQ(engine::GetBool(list[0], "isVirtual"), c.virtualFound);
    // When the virtual monitor is not among those counted, the entry falls back to the primary's
    // own monitor.
    EXPECT_EQ(engine::GetString(list[0], "monitorId"),
              c.virtualFound ? "MONITOR\\QEL0001\\{c0ffee}" : "MONITOR\\SIM0001\\{d00d}");
    // The primary's own path comes first, so its block describes its own target.
    EXPECT_FALSE(engine::Find(list[0], "edid"));
  }
  ASSERT_EQ(Change("setTopology", Args({{"mode", "extend"}})), (Result{true, 0, "OK"}));
  EXPECT_EQ(Call("getTopology").value, EncodableValue("extend"));
  // Extending gives each monitor its own entry again: the last case left 1 primary + 7 real + 1
  // virtual = 9.
  EXPECT_EQ(List().size(), 9u);
}

TEST_F(DisplayManagerTest, ModesAreFilteredSortedAndDeduplicated) {
  pd::Display d = ModesDisplay();
  // Appended last but expected first, which shows that the reply is sorted by size and does not
  // follow the driver's order. At equal size the higher rate leads, as with 144 before 60 at
  // 1920x1080.
  d.modes.push_back({2560, 1440, 60});
  d.modes.push_back({1920, 1080, 60});  // listed twice
  d.modes.push_back({1920, 1080, 1});   // the hardware's default rate
  pd::AddDisplay(d, true);
  auto r = Call("getModes", Args({{"gdiName", "\\\\.\\DISPLAY1"}}));
  ASSERT_TRUE(r.ok());
  std::vector<std::vector<int64_t>> got;
  for (const auto& v : *r.value.get_if<EncodableList>()) {
    const auto& m = *engine::AsMap(v);
    got.push_back({Int(m, "width"), Int(m, "height"), Int(m, "refreshHz"), Int(m, "bpp")});
  }
  EXPECT_EQ(got, (std::vector<std::vector<int64_t>>{
                     {2560, 1440, 60, 32}, {1920, 1080, 144, 32}, {1920, 1080, 60, 32}, {1280, 720, 60, 32}}));
  // A display that does not exist is no error: the reply is ok with an empty list.
  r = Call("getModes", Args({{"gdiName", "\\\\.\\DISPLAY7"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.get_if<EncodableList>()->empty());
}

TEST_F(DisplayManagerTest, ScaleReadsTheStepsAroundTheRecommendedOne) {
  pd::Display d = RealDisplay(true);
  // Steps index the ladder 100, 125, 150, 175, 200, 225 from 0, so step 2 recommends 150 %. The
  // highest step counts from the recommended one: 2 + 3 = 5, so the choices end at 225 %.
  d.dpiRecommended = 2;
  d.dpiHighest = 3;
  pd::AddDisplay(d, true);
  auto scale = [&] {
    auto r = Call("getScale", Args({{"gdiName", "\\\\.\\DISPLAY1"}}));
    EXPECT_TRUE(r.ok());
    const auto& m = *engine::AsMap(r.value);
    std::vector<int64_t> available;
    for (const auto& v : *engine::GetList(m, "available")) available.push_back(*v.LongValue());
    return std::tuple(*engine::GetBool(m, "supported"), Int(m, "current"), Int(m, "recommended"), available);
  };
  EXPECT_EQ(scale(), std::tuple(true, int64_t{150}, int64_t{150}, std::vector<int64_t>{100, 125, 150, 175, 200, 225}));

  // The whole answer when scaling can't be determined: 100 % for both values and no choices, still
  // as an ok reply.
  const std::tuple unsupported(false, int64_t{100}, int64_t{100}, std::vector<int64_t>{});
  pd::ChangeTopology([](pd::Topology& t) {
    // With the recommended step at 12 the reply is expected to fall back entirely, not to mix
    // known and unknown values.
    t.displays[0].dpiRecommended = 12;
    return true;
  });
  EXPECT_EQ(scale(), unsupported);
  pd::ChangeTopology([](pd::Topology& t) {
    // Restores the valid step first, so that the next unsupported answer can only come from the
    // failing query.
    t.displays[0].dpiRecommended = 2;
    return true;
  });
  pd::Faults f;
  f.failingDpiQuery = {"\\\\.\\DISPLAY1"};
  pd::SetFaults(f);
  EXPECT_EQ(scale(), unsupported);
}

TEST_F(DisplayManagerTest, SetScaleSetsAllowedStepsAndRefusesOthersWithTheAllowedOnes) {
  pd::AddDisplay(RealDisplay(true), true);  // 100 % recommended, up to 175 %
  const std::string name = "\\\\.\\DISPLAY1";
  auto setScale = [&](int32_t percent) { return Change("setScale", Args({{"gdiName", name}, {"percent", percent}})); };
  // The two refusals differ: 275 is no scale step at all and gives -2, while 500 is a step but
  // beyond this display's 175 %, so it gives -3 and the message lists what is allowed.
  EXPECT_EQ(setScale(275), (Result{false, -2, "Mức scale không hỗ trợ"}));
  EXPECT_EQ(setScale(500), (Result{false, -3, "Mức scale không hỗ trợ (cho phép: 100, 125, 150, 175%)"}));
  // Neither refusal may have touched the display; step 0 is the recommended scale.
  EXPECT_EQ(pd::Read().displays[0].dpiStep, 0);
  EXPECT_EQ(setScale(175), (Result{true, 0, "OK"}));
  auto r = Call("getScale", Args({{"gdiName", name}}));
  EXPECT_EQ(Int(*engine::AsMap(r.value), "current"), 175);
  EXPECT_EQ(Change("setScale", Args({{"gdiName", "\\\\.\\DISPLAY5"}, {"percent", 125}})),
            (Result{false, -1, "Không áp được scale (API DPI ẩn)"}));
  pd::Faults f;
  // A failure from the system passes through as the reply's code, unlike the plugin's own negative
  // codes above.
  f.dpiSetResult[name] = 31;
  pd::SetFaults(f);
  EXPECT_EQ(setScale(125), (Result{false, 31, "Không áp được scale (API DPI ẩn)"}));
}

TEST_F(DisplayManagerTest, SetModeTestsThenAppliesWithTheSystemsResult) {
  struct Case {
    const char* name;
    EncodableValue args;
    pd::Faults faults;
    Result result;
    pd::Mode mode;  // afterwards
    // Counted from 1 where the orientation argument counts from 0: orientation 1 leaves rotation
    // 2, and an unturned display has 1.
    uint32_t rotation;
    // Whether the settings were also saved on the display, which must happen only when the change
    // succeeded.
    bool stored;
  };
  const std::string name = "\\\\.\\DISPLAY1";
  pd::Faults none, refusedTest, restart;
  // Only the test step is made to fail, so an unchanged mode in that case shows that the plugin
  // stopped before applying.
  refusedTest.testResult[name] = -2;
  // A positive result means the change waits for a restart; it is still reported as success false,
  // and the current mode stays.
  restart.applyResult[name] = 1;
  const Case cases[] = {
      {"turned 90°", Args({{"gdiName", name}, {"width", 1920}, {"height", 1080}, {"orientation", 1}}), none,
       {true, 0, "OK"}, {1920, 1080, 60}, 2, true},
      {"orientation kept, rate chosen",
       Args({{"gdiName", name}, {"width", 1280}, {"height", 720}, {"refreshHz", int64_t{60}}}), none,
       {true, 0, "OK"}, {1280, 720, 60}, 1, true},
      {"rate given", Args({{"gdiName", name}, {"width", 1920}, {"height", 1080}, {"refreshHz", 144}}), none,
       {true, 0, "OK"}, {1920, 1080, 144}, 1, true},
      {"mode not listed", Args({{"gdiName", name}, {"width", 1024}, {"height", 768}}), none,
       {false, -2, "Mode không được hỗ trợ"}, {1920, 1080, 60}, 1, false},
      {"test refused", Args({{"gdiName", name}, {"width", 1280}, {"height", 720}}), refusedTest,
       {false, -2, "Mode không được hỗ trợ"}, {1920, 1080, 60}, 1, false},
      {"restart needed", Args({{"gdiName", name}, {"width", 1280}, {"height", 720}}), restart,
       {false, 1, "Cần khởi động lại Windows để áp dụng"}, {1920, 1080, 60}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDesktop();
    pd::AddDisplay(ModesDisplay(), true);
    // Set in every case, also with none, so that no case inherits the faults of the one before.
    pd::SetFaults(c.faults);
    EXPECT_EQ(Change("setMode", c.args), c.result);
    // Read from the desktop itself, not through the channel, so a reply that merely claims success
    // is caught.
    const pd::Display d = pd::Read().displays.at(0);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.rotation, c.rotation);
    EXPECT_EQ(d.stored.has_value(), c.stored);
  }
  // The desktop turned 90° is listed in its turned size.
  ResetDesktop();
  pd::AddDisplay(ModesDisplay(), true);
  // This relies on ResetDesktop having cleared the restart result left by the last case; otherwise
  // the turn would be refused and the sizes below would not swap. The request names the unturned
  // 1920x1080, and the listing shows 1080x1920.
  Change("setMode", Args({{"gdiName", name}, {"width", 1920}, {"height", 1080}, {"orientation", 1}}));
  auto list = List();
  EXPECT_EQ(Int(list[0], "width"), 1080);
  EXPECT_EQ(Int(list[0], "height"), 1920);
  EXPECT_EQ(Int(list[0], "orientation"), 1);
  EXPECT_EQ(Int(*engine::AsMap(*engine::Find(list[0], "ccd")), "rotation"), 2);
}

TEST_F(DisplayManagerTest, SetLayoutPlacesEveryDisplayAndReportsTheLastRefusal) {
  pd::AddDisplay(RealDisplay(true), true);
  pd::AddDisplay(VirtualDisplay(1920, 1080));
  auto place = [](const char* gdi, int32_t x, int32_t y) {
    return EncodableValue(EncodableMap{{EncodableValue("gdiName"), EncodableValue(gdi)},
                                       {EncodableValue("x"), EncodableValue(x)},
                                       {EncodableValue("y"), EncodableValue(y)}});
  };
  pd::Faults f;
  f.positionResult["\\\\.\\DISPLAY1"] = -1;
  pd::SetFaults(f);
  // Three entries in one call: the first is refused by the fault, the 7 is no map and is skipped,
  // and the last must still be placed, so a bad entry does not end the loop.
  const EncodableList both{place("\\\\.\\DISPLAY1", 0, 0), EncodableValue(7), place("\\\\.\\DISPLAY2", -1920, 200)};
  EXPECT_EQ(Change("setLayout", Args({{"displays", both}})), (Result{false, -1, "Driver từ chối đổi mode"}));
  EXPECT_EQ(pd::Read().displays[1].x, -1920);
  EXPECT_EQ(pd::Read().displays[1].y, 200);

  // Placing nothing is not a success, yet there is no refusal to report, hence success false with
  // code 0 and OK. An entry with an empty name is skipped and ends the same way.
  EXPECT_EQ(Change("setLayout", Args({{"displays", EncodableList{}}})), (Result{false, 0, "OK"}));
  EXPECT_EQ(Change("setLayout", Args({{"displays", EncodableList{place("", 1, 1)}}})), (Result{false, 0, "OK"}));
  pd::SetFaults({});
  EXPECT_EQ(Change("setLayout", Args({{"displays", EncodableList{place("\\\\.\\DISPLAY2", 1920, 0)}}})),
            (Result{true, 0, "OK"}));
}

TEST_F(DisplayManagerTest, SetTopologyTakesOnlyCloneAndExtend) {
  pd::AddDisplay(RealDisplay(true), true);
  pd::AddDisplay(VirtualDisplay(1920, 1080));
  pd::Faults f;
  // The plugin's own refusal carries 87, so a 31 in the reply proves that the request got through
  // to the system, and an 87 that it did not.
  f.setDisplayConfigResult = 31;  // shows whether the system was asked
  pd::SetFaults(f);
  const Result refused{false, 87, "SetDisplayConfig lỗi"};
  // The mode is matched with its case; a wrong case, a missing mode and a number are all refused
  // alike.
  EXPECT_EQ(Change("setTopology", Args({{"mode", "Extend"}})), refused);
  EXPECT_EQ(Change("setTopology"), refused);
  EXPECT_EQ(Change("setTopology", Args({{"mode", 4}})), refused);
  EXPECT_EQ(Change("setTopology", Args({{"mode", "clone"}})), (Result{false, 31, "SetDisplayConfig lỗi"}));
  // getTopology ignores its arguments: it reports the current state although "clone" is passed.
  EXPECT_EQ(Call("getTopology", Args({{"mode", "clone"}})).value, EncodableValue("extend"));
  pd::SetFaults({});
  // One failure is enough for "unknown" here, whereas the display listing survives two failing
  // path queries.
  f.failingPathQueries = 1;
  pd::SetFaults(f);
  EXPECT_EQ(Call("getTopology").value, EncodableValue("unknown"));
}

// No display is added, as these replies depend on the arguments alone. Malformed arguments give a
// channel error, unlike a refused change, which is an ok reply with success false.
TEST_F(DisplayManagerTest, ArgumentErrorsAndUnknownMethods) {
  struct Case {
    const char* method;
    EncodableValue args;
    const char* message;
  };
  const Case cases[] = {
      {"getModes", {}, "thiếu gdiName"},
      {"getModes", Args({{"gdiName", 5}}), "thiếu gdiName"},
      {"getScale", EncodableValue(EncodableList{}), "thiếu gdiName"},
      {"setMode", {}, "thiếu tham số"},
      {"setMode", Args({{"gdiName", "x"}, {"width", 0}, {"height", 10}}), "gdiName/width/height không hợp lệ"},
      {"setMode", Args({{"gdiName", ""}, {"width", 10}, {"height", 10}}), "gdiName/width/height không hợp lệ"},
      {"setMode", Args({{"gdiName", "x"}, {"width", 10}, {"height", 1.5}}), "gdiName/width/height không hợp lệ"},
      {"setLayout", {}, "thiếu tham số"},
      {"setLayout", Args({}), "thiếu danh sách displays"},
      {"setLayout", Args({{"displays", EncodableMap{}}}), "displays không phải list"},
      {"setScale", EncodableValue("x"), "thiếu tham số"},
      {"setScale", Args({{"gdiName", "x"}, {"percent", -100}}), "gdiName/percent không hợp lệ"},
      // 2^32 + 0: the low 32 bits are 0.
      {"setScale", Args({{"gdiName", "x"}, {"percent", int64_t{1} << 32}}), "gdiName/percent không hợp lệ"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    EXPECT_EQ(r.kind, engine::MethodReply::Kind::kError) << c.method << " " << c.message;
    EXPECT_EQ(r.code, "bad_args");
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.details.IsNull());
  }
  EXPECT_EQ(Call("setResolution").kind, engine::MethodReply::Kind::kNotImplemented);
  // A wide integer is cut to its low 32 bits: 0x1FFFFFFFF leaves 0xFFFFFFFF, which is -1. The
  // default 3 applies only when no integer is found.
  EXPECT_EQ(host::ReadIntArg({{EncodableValue("v"), EncodableValue(int64_t{0x1FFFFFFFF})}}, "v", 3), -1);
  // 0xC3 opens a two-byte sequence but 0x28 cannot continue it. Malformed input gives an empty
  // string, with no partial text or replacement character.
  EXPECT_EQ(host::Utf8ToWide(std::string("\xC3\x28", 2)), u"");
  // The last character lies beyond U+FFFF and needs a surrogate pair in UTF-16, so this fails if
  // code points are cut to 16 bits.
  EXPECT_EQ(host::Utf8ToWide("Màn hình 𝟙"), u"Màn hình 𝟙");
}

// Counts the display-change events a window receives and relays them as the main window does.
struct Relay : QObject {
  int seen = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == static_cast<QEvent::Type>(host::kDisplayChangeEvent)) {
      ++seen;
      host::DisplayManagerPlugin::NotifyDisplayChanged();
    }
    // Returning false lets the event go on to the window, so the relay observes without consuming.
    return false;
  }
};

TEST_F(DisplayManagerTest, EveryDisplayChangeOfAnyProcessReachesTheApplicationLayerOnce) {
  int notified = 0;
  app_->setHandler([&](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    // Only notifications with null arguments count, so an unexpected payload shows up as a missing
    // notification.
    if (call.method == "onDisplayChanged" && call.arguments.IsNull()) ++notified;
    result->Success();
  });
  host::DisplayManagerPlugin::NotifyDisplayChanged();
  host::DisplayManagerPlugin::NotifyDisplayChanged();
  // Drains both direct notifications before the watcher starts, so that the later total is exactly
  // these 2 plus 2 relayed ones.
  ASSERT_TRUE(runUntil([&] { return notified == 2; }));

  // Added before the watcher is started, so that this display is not among the changes the relay
  // counts.
  pd::AddDisplay(RealDisplay(true), true);
  auto window = std::make_unique<QWidget>();
  Relay relay;
  window->installEventFilter(&relay);
  host::WatchDesktopEvents(window.get());
  // Another process adds a display and moves it: two changes.
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string name = pd::AddDisplay(VirtualDisplay(1920, 1080));
    // Widening char by char is enough because display names are plain ASCII.
    const std::u16string wide(name.begin(), name.end());
    // Only the position is flagged as set, so the display moves to (0, 1080) and keeps its mode.
    pd::DevMode dm{pd::kDmPosition, 0, 1080};
    ::_exit(!name.empty() && pd::ChangeDisplaySettingsEx(&wide, &dm, pd::kCdsUpdateRegistry) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A failed add or move in the child exits with 1 and stops the test here, so that it is not
  // mistaken for a lost event.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(runUntil([&] { return relay.seen == 2 && notified == 4; }, 20000)) << relay.seen << " " << notified;
  window.reset();  // ends the watcher

  // Without the plugin the notification is dropped.
  app_.reset();
  engine_.reset();
  // The function is static and so remains callable after the engine has gone; the check is simply
  // that the call returns. TearDown then resets pointers that are already empty, which does
  // nothing.
  host::DisplayManagerPlugin::NotifyDisplayChanged();
}

}  // namespace
