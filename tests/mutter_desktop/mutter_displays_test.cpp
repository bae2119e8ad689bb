// The displays of a GNOME session read and changed through a private mutter's DisplayConfig.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gio/gio.h>

#include <filesystem>
#include <fstream>

#include <QTimer>

#include <memory>
#include <optional>

#include "engine/app_channel.h"
#include "engine/engine.h"
#include "host/display/display_manager_plugin.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/display_config.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/private_mutter.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

namespace platform::display::mutter {
namespace {

class MutterDisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Two monitors side by side; the second has two rates.
    if (!gnome_.Start(&why, {"1920x1080", "1280x720"})) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    bus_.Set("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    ASSERT_TRUE(Start(&why)) << why;
  }
  void TearDown() override {
    Stop();
    gnome_.Stop();
  }

  const Display* Find(const Topology& t, const std::string& name) {
    for (const auto& d : t.displays)
      if (d.deviceName == name) return &d;
    return nullptr;
  }

  testing_support::TempEnv env_;
  testing_support::PrivateMutter gnome_;
  testing_support::EnvGuard bus_;
};

TEST_F(MutterDisplaysTest, ListsMonitorsWithTheirModesAndPlaces) {
  const Topology t = Read();
  ASSERT_EQ(t.displays.size(), 2u) << LastError();
  const Display& a = t.displays[0];
  const Display& b = t.displays[1];
  EXPECT_EQ(a.mode, (Mode{1920, 1080, 60}));
  EXPECT_EQ(b.mode, (Mode{1280, 720, 60}));
  EXPECT_TRUE(a.active && b.active);
  EXPECT_EQ(a.primary + b.primary, 1);
  // Side by side, touching.
  EXPECT_TRUE((a.x == 0 && b.x == 1920) || (b.x == 0 && a.x == 1280)) << a.x << " " << b.x;
  EXPECT_EQ(a.y, 0);
  EXPECT_GT(t.configChanges, 0u);
}

TEST_F(MutterDisplaysTest, ChangesReachMutterAndAreCounted) {
  const Topology before = Read();
  ASSERT_EQ(before.displays.size(), 2u);
  // Changes are seen by a waiter woken by MonitorsChanged.
  std::atomic<uint64_t> seen{before.configChanges};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done && seen == before.configChanges) {
      WaitForEvent(200);
      seen = Read().configChanges;
    }
  });
  // The second to the left of the first, primary, turned by 90°.
  Display b = before.displays[1];
  b.x = -720;
  b.y = 0;
  b.rotation = 2;
  b.primary = true;
  const bool applied = mutter::UpdateDisplay(b);
  const std::string why = LastError();
  const bool woke = applied && testing_support::WaitFor([&] { return seen != before.configChanges; }, 10000);
  done = true;
  waiter.join();
  ASSERT_TRUE(applied) << why;
  ASSERT_TRUE(woke) << "serial " << Read().configChanges << " was " << before.configChanges;
  const Topology after = Read();
  const Display* a2 = Find(after, before.displays[0].deviceName);
  const Display* b2 = Find(after, b.deviceName);
  ASSERT_TRUE(a2 && b2);
  EXPECT_NE(after.configChanges, before.configChanges);
  // The desktop starts at (0, 0): the first moved right of the turned one.
  EXPECT_EQ(b2->x, 0);
  EXPECT_EQ(a2->x, 720);
  EXPECT_EQ(b2->rotation, 2u);
  EXPECT_TRUE(b2->primary);
  EXPECT_FALSE(a2->primary);
  // The same again changes nothing.
  ASSERT_TRUE(mutter::UpdateDisplay(*b2)) << LastError();
  EXPECT_EQ(Read().configChanges, after.configChanges);
}

TEST_F(MutterDisplaysTest, RefusalsSayWhy) {
  const Topology t = Read();
  ASSERT_EQ(t.displays.size(), 2u);
  // A mode the monitor does not have.
  Display a = t.displays[0];
  a.mode = {800, 600, 60};
  EXPECT_FALSE(mutter::UpdateDisplay(a));
  EXPECT_NE(LastError().find("has no mode 800 x 600 at 60 Hz"), std::string::npos) << LastError();
  // Apart from the other: mutter's own reason.
  Display b = t.displays[1];
  b.x = 5000;
  b.y = 5000;
  EXPECT_FALSE(mutter::UpdateDisplay(b));
  EXPECT_FALSE(LastError().empty());
  // A name it does not have.
  Display c = t.displays[0];
  c.deviceName = "\\\\.\\DISPLAY9";
  EXPECT_FALSE(mutter::UpdateDisplay(c));
  EXPECT_NE(LastError().find("no display is named"), std::string::npos);
  // Nothing changed.
  EXPECT_EQ(Read().configChanges, t.configChanges);
}

TEST_F(MutterDisplaysTest, TurningOneOffAndBackOn) {
  const Topology t = Read();
  ASSERT_EQ(t.displays.size(), 2u);
  Display b = t.displays[1];
  b.active = false;
  ASSERT_TRUE(mutter::UpdateDisplay(b)) << LastError();
  Topology off = Read();
  ASSERT_EQ(off.displays.size(), 2u);
  EXPECT_FALSE(off.displays[1].active);
  EXPECT_TRUE(off.displays[0].primary);
  b = off.displays[1];
  b.active = true;
  b.x = static_cast<int32_t>(off.displays[0].mode.width);
  ASSERT_TRUE(mutter::UpdateDisplay(b)) << LastError();
  EXPECT_TRUE(Read().displays[1].active);
}

// The loops that look many times a second read the displays as last read, without asking
// mutter (here stopped), until mutter says they changed.
TEST_F(MutterDisplaysTest, PolledReadsAnswerWithoutMutterAndFollowItsChanges) {
  // The first reads make the system root's folders, which the next one sees.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Read(true).displays.size(), 2u) << LastError();
  const Topology before = Read(true);
  ::kill(gnome_.mutterPid(), SIGSTOP);
  const Topology held = Read(true);
  ::kill(gnome_.mutterPid(), SIGCONT);
  ASSERT_EQ(held.displays.size(), 2u);
  EXPECT_EQ(held.configChanges, before.configChanges);
  EXPECT_EQ(held.displays[1].x, before.displays[1].x);
  // A change shows once mutter's notice of it has come.
  Display b = before.displays[1];
  b.x = -static_cast<int32_t>(b.mode.width);
  ASSERT_TRUE(mutter::UpdateDisplay(b)) << LastError();
  const Topology now = Read();
  Topology polled;
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        polled = Read(true);
        return polled.configChanges == now.configChanges;
      },
      10000));
  ASSERT_EQ(polled.displays.size(), 2u);
  EXPECT_EQ(polled.displays[1].x, now.displays[1].x);
  EXPECT_EQ(polled.displays[0].x, now.displays[0].x);
  EXPECT_NE(polled.configChanges, before.configChanges);
}


// The display manager's changes as QEL makes them (the desktop's calls on the GNOME desktop):
// applied by mutter and read back from it, refused with the reason.
class MutterDisplayChangesTest : public MutterDisplaysTest {
 protected:
  void SetUp() override {
    MutterDisplaysTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    desktop_.Set("QEL_DESKTOP", "mutter");
    ResetDesktopBackendForTest();
    ASSERT_EQ(DesktopBackend(), Desktop::Mutter) << DesktopUnavailableReason();
    ASSERT_EQ(Read().displays.size(), 2u) << LastError();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "GNOME desktop log:\n" << gnome_.Log();
    ResetDesktopBackendForTest();
    MutterDisplaysTest::TearDown();
  }

  static host::ChangeResult Layout(const std::vector<std::tuple<std::string, int32_t, int32_t>>& places) {
    engine::EncodableList list;
    for (const auto& [name, x, y] : places)
      list.push_back(engine::EncodableValue(engine::EncodableMap{
          {engine::EncodableValue("gdiName"), engine::EncodableValue(name)},
          {engine::EncodableValue("x"), engine::EncodableValue(x)},
          {engine::EncodableValue("y"), engine::EncodableValue(y)}}));
    return host::ApplyDisplayLayout(list);
  }

  std::filesystem::path MonitorsXml() const {
    return gnome_.runtimeDir().parent_path() / "XDG_CONFIG_HOME" / "monitors.xml";
  }

  // A call of mutter's DisplayConfig on the test's own connection; null when it failed.
  GVariant* DisplayConfig(const char* method, GVariant* params) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        gnome_.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) {
      g_clear_error(&error);
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    GVariant* r = g_dbus_connection_call_sync(c, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                              "org.gnome.Mutter.DisplayConfig", method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) ADD_FAILURE() << method << ": " << error->message;
    g_clear_error(&error);
    g_object_unref(c);
    return r;
  }

  // A property of GetCurrentState's answer; null when it has none.
  GVariant* StateProperty(const char* key) {
    GVariant* r = DisplayConfig("GetCurrentState", nullptr);
    if (!r) return nullptr;
    GVariant* props = g_variant_get_child_value(r, 3);
    GVariant* v = g_variant_lookup_value(props, key, nullptr);
    g_variant_unref(props);
    g_variant_unref(r);
    return v;
  }

  uint32_t LayoutMode() {
    GVariant* v = StateProperty("layout-mode");
    const uint32_t mode = v ? g_variant_get_uint32(v) : 0;
    if (v) g_variant_unref(v);
    return mode;
  }

  testing_support::EnvGuard desktop_;
};

const std::string kFirst = "\\\\.\\DISPLAY1", kSecond = "\\\\.\\DISPLAY2";

// The desktop's wait for another configuration (the window's display watcher) ends once mutter
// shows one, and a still desktop's wait leaves the count as it was.
TEST_F(MutterDisplayChangesTest, AWaitForAnotherConfigurationEndsOnceMutterShowsOne) {
  const uint64_t before = platform::display::Read().configChanges;
  EXPECT_EQ(platform::display::WaitForConfigChange(before, 300), before);
  std::atomic<uint64_t> seen{before};
  std::thread waiter([&] { seen = platform::display::WaitForConfigChange(before, 20000); });
  Display b = Read().displays[1];
  b.x = -static_cast<int32_t>(b.mode.width);
  const bool applied = mutter::UpdateDisplay(b);
  const std::string why = LastError();
  waiter.join();
  ASSERT_TRUE(applied) << why;
  EXPECT_NE(seen.load(), before);
  EXPECT_EQ(seen.load(), platform::display::Read().configChanges);
}

// A layout's positions wait until its final call, which makes mutter show them; mutter keeps
// them for the next time these monitors are there.
TEST_F(MutterDisplayChangesTest, LayoutPositionsWaitForTheFinalCallAndReachMutter) {
  const Topology before = Read();
  const std::u16string second = host::Utf8ToWide(kSecond);
  DevMode dm;
  ASSERT_TRUE(EnumDisplaySettingsEx(second, kEnumCurrentSettings, &dm));
  dm.x = 320;
  dm.y = 1080;
  dm.fields = kDmPosition;
  ASSERT_EQ(ChangeDisplaySettingsEx(&second, &dm, kCdsUpdateRegistry | kCdsNoReset), kDispChangeSuccessful)
      << LastError();
  // Stored, not shown yet.
  DevMode stored;
  ASSERT_TRUE(EnumDisplaySettingsEx(second, kEnumRegistrySettings, &stored));
  EXPECT_EQ(stored.x, 320);
  EXPECT_EQ(stored.y, 1080);
  EXPECT_EQ(Find(Read(), kSecond)->x, Find(before, kSecond)->x);
  ASSERT_EQ(ChangeDisplaySettingsEx(nullptr, nullptr, 0), kDispChangeSuccessful) << LastError();
  const Topology after = Read();
  EXPECT_EQ(Find(after, kSecond)->x, 320);
  EXPECT_EQ(Find(after, kSecond)->y, 1080);
  EXPECT_EQ(Find(after, kFirst)->x, 0);
  EXPECT_NE(after.configChanges, before.configChanges);
  std::ifstream xml(MonitorsXml());
  const std::string kept((std::istreambuf_iterator<char>(xml)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("<y>1080</y>"), std::string::npos) << kept;
}

TEST_F(MutterDisplayChangesTest, LayoutsAreAppliedOrRefusedAsMutterAnswers) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, int32_t, int32_t>> places;
    bool success;
    int32_t code;
    int32_t secondX, secondY;  // where mutter shows the second afterwards
  };
  const Case cases[] = {
      {"left of the first, lower", {{kFirst, 0, 0}, {kSecond, -1280, 200}}, true, 0, 0, 200},
      {"back right of it", {{kFirst, 0, 0}, {kSecond, 1920, 0}}, true, 0, 1920, 0},
      {"where it is already", {{kFirst, 0, 0}, {kSecond, 1920, 0}}, true, 0, 1920, 0},
      // mutter refuses monitors that do not touch: nothing moves and the call says so.
      {"apart from the first", {{kFirst, 0, 0}, {kSecond, 5000, 5000}}, false, kDispChangeFailed, 1920, 0},
      {"over the first", {{kFirst, 0, 0}, {kSecond, 100, 100}}, false, kDispChangeFailed, 1920, 0},
      {"no display named", {}, false, 0, 1920, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t seen = Read().configChanges;
    const host::ChangeResult r = Layout(c.places);
    EXPECT_EQ(r.success, c.success) << r.message << " / " << LastError();
    EXPECT_EQ(r.code, c.code) << r.message;
    if (!c.success && c.code != 0) {
      EXPECT_FALSE(LastError().empty());
    }
    const Topology t = Read();
    EXPECT_EQ(Find(t, kSecond)->x, c.secondX);
    EXPECT_EQ(Find(t, kSecond)->y, c.secondY);
    if (!c.success) {
      EXPECT_EQ(t.configChanges, seen);
    }
  }
}

// The scales are mutter's for the monitor's mode; one it does not offer is refused and changes
// nothing.
TEST_F(MutterDisplayChangesTest, ScalesAreMuttersAndAppliedThroughIt) {
  const host::DisplayScaleReply first = host::ReadDisplayScale(host::Utf8ToWide(kFirst));
  EXPECT_TRUE(first.supported);
  EXPECT_EQ(first.available, (std::vector<int32_t>{100, 200}));
  EXPECT_EQ(first.recommended, 100);
  EXPECT_EQ(first.current, 100);
  // 1280 x 720 at 200 % would leave less than mutter's smallest desktop.
  EXPECT_EQ(host::ReadDisplayScale(host::Utf8ToWide(kSecond)).available, (std::vector<int32_t>{100}));

  const uint64_t before = Read().configChanges;
  struct Refusal {
    std::string name;
    int32_t percent, code;
    const char* message;
  };
  const Refusal refusals[] = {
      {kFirst, 125, -2, "Mức scale không hỗ trợ"},   // in the table, not offered by mutter
      {kFirst, 275, -2, "Mức scale không hỗ trợ"},   // in no table
      {kSecond, 200, -2, "Mức scale không hỗ trợ"},
      {"\\\\.\\DISPLAY9", 100, -1, "Không áp được scale (API DPI ẩn)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name + " " + std::to_string(r.percent));
    const host::ChangeResult got = host::ApplyDisplayScale(host::Utf8ToWide(r.name), r.percent);
    EXPECT_FALSE(got.success);
    EXPECT_EQ(got.code, r.code);
    EXPECT_EQ(got.message, r.message);
  }
  EXPECT_EQ(Read().configChanges, before);

  const host::ChangeResult set = host::ApplyDisplayScale(host::Utf8ToWide(kFirst), 200);
  ASSERT_TRUE(set.success) << set.message << " / " << LastError();
  EXPECT_EQ(set.code, 0);
  EXPECT_DOUBLE_EQ(Find(Read(), kFirst)->scale, 2.0);
  EXPECT_EQ(host::ReadDisplayScale(host::Utf8ToWide(kFirst)).current, 200);
  // A layout keeps the scale; the same scale again is no change.
  ASSERT_TRUE(Layout({{kFirst, 0, 0}, {kSecond, 1920, 300}}).success) << LastError();
  EXPECT_DOUBLE_EQ(Find(Read(), kFirst)->scale, 2.0);
  const uint64_t now = Read().configChanges;
  EXPECT_TRUE(host::ApplyDisplayScale(host::Utf8ToWide(kFirst), 200).success);
  EXPECT_EQ(Read().configChanges, now);
  ASSERT_TRUE(host::ApplyDisplayScale(host::Utf8ToWide(kFirst), 100).success) << LastError();
  EXPECT_DOUBLE_EQ(Find(Read(), kFirst)->scale, 1.0);
}

// In a logical layout (fractional scaling on) a monitor's place on the desktop shrinks with its
// scale: its neighbour moves with its edge, and mutter's own value of the scale is sent.
TEST_F(MutterDisplayChangesTest, LogicalLayoutScalesMoveTheNeighbour) {
  const auto keyfile = gnome_.runtimeDir().parent_path() / "XDG_CONFIG_HOME" / "glib-2.0" / "settings" / "keyfile";
  std::ofstream(keyfile) << "[org/gnome/mutter]\ncheck-alive-timeout=uint32 0\n"
                            "experimental-features=['scale-monitor-framebuffer']\n";
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        GVariant* v = StateProperty("supports-changing-layout-mode");
        const bool on = v && g_variant_get_boolean(v);
        if (v) g_variant_unref(v);
        return on;
      },
      10000));
  // The user's choice of the logical layout, as the desktop's settings make it.
  GVariant* serial = DisplayConfig("GetCurrentState", nullptr);
  ASSERT_TRUE(serial);
  GVariant* first = g_variant_get_child_value(serial, 0);
  const uint32_t at = g_variant_get_uint32(first);
  g_variant_unref(first);
  g_variant_unref(serial);
  GVariant* applied = DisplayConfig(
      "ApplyMonitorsConfig",
      g_variant_new_parsed("(%u, uint32 1, [(0, 0, 1.0, uint32 0, true, [('Meta-0', '1920x1080@60.000', @a{sv} {})]),"
                           "(1920, 0, 1.0, uint32 0, false, [('Meta-1', '1280x720@60.000', @a{sv} {})])],"
                           "{'layout-mode': <uint32 1>})",
                           at));
  ASSERT_TRUE(applied);
  g_variant_unref(applied);
  ASSERT_EQ(LayoutMode(), 1u);
  const host::DisplayScaleReply scales = host::ReadDisplayScale(host::Utf8ToWide(kFirst));
  ASSERT_NE(std::find(scales.available.begin(), scales.available.end(), 150), scales.available.end());
  const host::ChangeResult set = host::ApplyDisplayScale(host::Utf8ToWide(kFirst), 150);
  ASSERT_TRUE(set.success) << set.message << " / " << LastError();
  const Topology t = Read();
  EXPECT_NEAR(Find(t, kFirst)->scale, 1.5, 0.01);
  EXPECT_EQ(Find(t, kSecond)->x, 1280);
  EXPECT_EQ(host::ReadDisplayScale(host::Utf8ToWide(kFirst)).current, 150);
  // QEL's changes keep the layout the user chose.
  EXPECT_EQ(LayoutMode(), 1u);
}


// The display manager's channel as the window's thread calls it: a change waits on mutter off
// that thread, and one mutter leaves waiting is answered failed, with why, once its bound runs out.
class MutterDisplayChannelTest : public MutterDisplayChangesTest {
 protected:
  struct Result {
    bool success;
    int32_t code;
    std::string message;
    bool operator==(const Result&) const = default;
  };
  friend std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "{" << r.success << ", " << r.code << ", " << r.message << "}";
  }

  void SetUp() override {
    MutterDisplayChangesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing_support::qtApp();
    engine_ = std::make_unique<engine::Engine>(engine::Project::FromDataFolder("/nonexistent"));
    host::DisplayManagerPlugin::Register(engine_->GetRegistrarForPlugin("DisplayManagerPlugin"));
    app_ = std::make_unique<engine::AppChannel>(engine_->messenger(), "com.qel/display_manager");
  }
  void TearDown() override {
    if (stopped_) ::kill(gnome_.mutterPid(), SIGCONT);
    app_.reset();
    engine_.reset();
    MutterDisplayChangesTest::TearDown();
  }

  // The reply (none when it did not come within a minute), and how often a timer on the
  // window's thread fired while it was awaited.
  std::optional<engine::MethodReply> Call(const std::string& method, engine::EncodableValue args = {},
                                          int* ticks = nullptr) {
    auto out = std::make_shared<std::optional<engine::MethodReply>>();
    int fired = 0;
    QTimer timer;
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (!*out) ++fired;
    });
    timer.start();
    app_->invoke(method, std::move(args), [out](engine::MethodReply r) { *out = std::move(r); });
    testing_support::runUntil([&] { return out->has_value(); }, 60000);
    if (ticks) *ticks = fired;
    return *out;
  }

  static Result Change(const std::optional<engine::MethodReply>& r) {
    const engine::EncodableMap* m = r && r->ok() ? engine::AsMap(r->value) : nullptr;
    if (!m) return {false, 12345, "no map"};
    return {*engine::GetBool(*m, "success"), static_cast<int32_t>(*engine::GetInt(*m, "code")),
            *engine::GetString(*m, "message")};
  }

  static engine::EncodableValue Args(std::initializer_list<std::pair<const char*, engine::EncodableValue>> kv) {
    engine::EncodableMap m;
    for (const auto& [k, v] : kv) m[engine::EncodableValue(k)] = v;
    return engine::EncodableValue(std::move(m));
  }

  static engine::EncodableValue LayoutArgs(int32_t secondX, int32_t secondY) {
    engine::EncodableList list{Args({{"gdiName", engine::EncodableValue(kFirst)}, {"x", engine::EncodableValue(0)},
                                     {"y", engine::EncodableValue(0)}}),
                               Args({{"gdiName", engine::EncodableValue(kSecond)},
                                     {"x", engine::EncodableValue(secondX)}, {"y", engine::EncodableValue(secondY)}})};
    return Args({{"displays", engine::EncodableValue(std::move(list))}});
  }

  static size_t Listed(const std::optional<engine::MethodReply>& r) {
    const engine::EncodableList* l = r && r->ok() ? r->value.get_if<engine::EncodableList>() : nullptr;
    return l ? l->size() : 0;
  }

  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::AppChannel> app_;
  bool stopped_ = false;
};

TEST_F(MutterDisplayChannelTest, ChangesAStoppedMutterLeavesWaitingAreAnsweredFailedWhileTheWindowRuns) {
  EXPECT_EQ(Change(Call("setLayout", LayoutArgs(1920, 300))), (Result{true, 0, "OK"})) << LastError();
  EXPECT_EQ(Find(Read(), kSecond)->y, 300);

  ASSERT_EQ(::kill(gnome_.mutterPid(), SIGSTOP), 0);
  stopped_ = true;
  const std::string why = ": hệ thống hiển thị không phản hồi sau 8 giây";
  struct Case {
    const char* method;
    engine::EncodableValue args;
    std::string failed;
  };
  const Case cases[] = {
      {"setLayout", LayoutArgs(1920, 0), "Lỗi không xác định" + why},
      {"setMode",
       Args({{"gdiName", engine::EncodableValue(kSecond)}, {"width", engine::EncodableValue(1920)},
             {"height", engine::EncodableValue(1080)}}),
       "Lỗi không xác định" + why},
      {"setScale", Args({{"gdiName", engine::EncodableValue(kFirst)}, {"percent", engine::EncodableValue(200)}}),
       "Không áp được scale (API DPI ẩn)" + why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    int ticks = 0;
    EXPECT_EQ(Change(Call(c.method, c.args, &ticks)), (Result{false, 1460, c.failed}));
    EXPECT_GE(ticks, 3);
  }
  // A read waits the same way and answers as for a desktop it cannot read.
  int ticks = 0;
  EXPECT_EQ(Listed(Call("listDisplays", {}, &ticks)), 0u);
  EXPECT_GE(ticks, 3);

  ASSERT_EQ(::kill(gnome_.mutterPid(), SIGCONT), 0);
  stopped_ = false;
  // Answered in order: once a read lists the monitors again, nothing of the above still runs.
  bool listed = false;
  for (int i = 0; i < 6 && !listed; ++i) listed = Listed(Call("listDisplays")) == 2;
  ASSERT_TRUE(listed);
  EXPECT_EQ(Change(Call("setLayout", LayoutArgs(1920, 0))), (Result{true, 0, "OK"})) << LastError();
  const Topology t = Read();
  EXPECT_EQ(Find(t, kSecond)->y, 0);
  EXPECT_DOUBLE_EQ(Find(t, kFirst)->scale, 1.0);
}

}  // namespace
}  // namespace platform::display::mutter
