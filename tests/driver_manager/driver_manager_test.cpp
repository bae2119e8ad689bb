// DriverManager against a scripted stand-in driver (what is sent, in which order, and what a
// failed request does), and against the real driver run by the driver host program.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/link/display/physical_display.h"
#include "app/services/display/driver_manager.h"
#include "app/services/display/vdd_modes.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/display_driver_fixture.h"
#include "tests/support/scripted_display_driver.h"
#include "tests/support/temp_root.h"

namespace {

using app::DriverManager;
using app::ModeSet;
using app::VddMode;
using namespace platform::vdd;
using testing_support::DriverTakes;
using testing_support::Word;
using testing_support::WaitFor;

// DriverManager over the scripted driver.
class ScriptedDriverTest : public TempRootTest, public testing_support::ScriptedDisplayDriver {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::string error;
    ASSERT_TRUE(Publish(&error)) << error;
  }
  void TearDown() override {
    Unpublish();
    TempRootTest::TearDown();
  }

  DriverManager Manager() {
    return DriverManager([this](const QString& line) { log_.append(line); });
  }
  bool Logged(const QString& part) const {
    for (const QString& line : log_)
      if (line.startsWith(QStringLiteral("[vdd] ")) && line.contains(part)) return true;
    return false;
  }

  QStringList log_;
};

ModeSet Ladder(int w, int h, std::optional<int> hz) {
  return app::profileModes(app::recommendProfile(w, h), w, h, hz);
}

// ---- panels ----

TEST_F(ScriptedDriverTest, PanelsAreKeptLandscapeAndWithinTheDriverLimits) {
  DriverManager m = Manager();
  EXPECT_FALSE(m.rememberPanel(QStringLiteral("a"), 0, 1600, 60));
  EXPECT_FALSE(m.rememberPanel(QStringLiteral("a"), 2560, -1, 60));
  EXPECT_EQ(m.modesFor(QStringLiteral("a")), std::nullopt);

  EXPECT_TRUE(m.rememberPanel(QStringLiteral("a"), 1600, 2560, 120));
  EXPECT_EQ(m.modesFor(QStringLiteral("a")), Ladder(2560, 1600, 120));
  // Another device with the same panel: known, but recorded for that device.
  EXPECT_FALSE(m.rememberPanel(QStringLiteral("b"), 2560, 1600, 120));
  EXPECT_EQ(m.modesFor(QStringLiteral("b")), Ladder(2560, 1600, 120));
  // A refresh below 1 is none.
  EXPECT_TRUE(m.rememberPanel(QStringLiteral("b"), 2560, 1600, 0));
  EXPECT_FALSE(m.rememberPanel(QStringLiteral("b"), 2560, 1600, std::nullopt));
  EXPECT_EQ(m.modesFor(QStringLiteral("b")), Ladder(2560, 1600, std::nullopt));

  // An oversize report is stored as the driver's largest panel, so the same panel reported
  // within the limits is not new.
  EXPECT_TRUE(m.rememberPanel(QStringLiteral("c"), 100000, 20000, 5000));
  EXPECT_FALSE(m.rememberPanel(QStringLiteral("d"), 16384, 16384, 1000));
  EXPECT_EQ(m.modesFor(QStringLiteral("c")), m.modesFor(QStringLiteral("d")));
  Mark();
  // Every later declaration still holds only modes the driver takes, so the plug goes through
  // with catalogue and target accepted.
  EXPECT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("a"), 2560, 1600, 120));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetEdid, kIoctlSetCatalog, kIoctlSetModes, kIoctlPlug}));
  EXPECT_TRUE(DriverTakes(LastCatalog()));
  EXPECT_EQ(m.target(), Ladder(2560, 1600, 120));
}

// ---- a driver that cannot change a plugged monitor's modes ----

TEST_F(ScriptedDriverTest, LevelOneDriverGetsTheUnionOfAllLadders) {
  Script(1, true);
  DriverManager m = Manager();
  EXPECT_TRUE(m.applyPanelModes(QStringLiteral("a"), 2560, 1600, 120));
  EXPECT_EQ(LastModes(), app::unionModeSets({Ladder(2560, 1600, 120)}));
  EXPECT_TRUE(Logged(QStringLiteral("panel a mới (caps 1) → nạp lại mode list gộp (cắm lại nếu đang cắm)")));

  Mark();
  log_.clear();
  EXPECT_FALSE(m.applyPanelModes(QStringLiteral("a"), 2560, 1600, 120));
  EXPECT_TRUE(Codes().empty());
  EXPECT_TRUE(log_.isEmpty());

  // A second panel: both ladders, the first panel's native mode stays native.
  EXPECT_TRUE(m.applyPanelModes(QStringLiteral("b"), 1920, 1080, 60));
  const ModeSet both = app::unionModeSets({Ladder(2560, 1600, 120), Ladder(1920, 1080, 60)});
  EXPECT_EQ(LastModes(), both);
  EXPECT_EQ(both.modes[both.nativeIndex], (VddMode{2560, 1600, 120}));
  EXPECT_EQ(m.target(), both);

  // A failed send reports false; the width-0 report records nothing and sends nothing.
  Fail({kIoctlSetModes});
  EXPECT_FALSE(m.applyPanelModes(QStringLiteral("c"), 1024, 600, 60));
  Mark();
  EXPECT_FALSE(m.applyPanelModes(QStringLiteral("d"), 0, 600, 60));
  EXPECT_EQ(m.modesFor(QStringLiteral("d")), std::nullopt);
  EXPECT_TRUE(Codes().empty());
}

TEST_F(ScriptedDriverTest, OnlyTheMostRecentPanelsAndDevicesAreKept) {
  Script(1, true);
  DriverManager m = Manager();
  const auto panel = [](int i) { return std::pair{1000 + 10 * i, 700}; };
  const auto report = [&](const QString& key, int i) {
    return m.applyPanelModes(key, panel(i).first, panel(i).second, 60);
  };
  for (int i = 0; i < DriverManager::kMaxPanels; ++i) EXPECT_TRUE(report(QStringLiteral("a"), i));
  // The first panel is reported again, so the second is now the one least recently seen.
  EXPECT_FALSE(report(QStringLiteral("a"), 0));
  EXPECT_TRUE(report(QStringLiteral("a"), DriverManager::kMaxPanels));
  QList<ModeSet> kept{Ladder(panel(0).first, panel(0).second, 60)};
  for (int i = 2; i <= DriverManager::kMaxPanels; ++i) kept.append(Ladder(panel(i).first, panel(i).second, 60));
  EXPECT_EQ(LastModes(), app::unionModeSets(kept));
  // A dropped panel is new again when it comes back.
  EXPECT_TRUE(report(QStringLiteral("a"), 1));

  // Devices: the oldest beyond the bound is forgotten, with its panel.
  for (int i = 0; i <= DriverManager::kMaxDevices; ++i)
    m.rememberPanel(QStringLiteral("dev-%1").arg(i), panel(0).first, panel(0).second, 60);
  EXPECT_EQ(m.modesFor(QStringLiteral("dev-0")), std::nullopt);
  EXPECT_TRUE(m.modesFor(QStringLiteral("dev-1")));
  EXPECT_TRUE(m.modesFor(QStringLiteral("dev-%1").arg(DriverManager::kMaxDevices)));
}

TEST_F(ScriptedDriverTest, LevelOneStreamStartSendsTheUnionThenPlugs) {
  Script(1, false);
  DriverManager m = Manager();
  EXPECT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("a"), std::nullopt, 1600, 120));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetModes, kIoctlPlug}));
  EXPECT_EQ(LastModes(), app::defaultModeSet());

  // A refused mode list does not stop the plug; a refused plug is reported.
  Script(1, false);
  Fail({kIoctlSetModes});
  EXPECT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("a"), 2560, 1600, 120));
  EXPECT_TRUE(Plugged());
  Script(1, false);
  Fail({kIoctlPlug});
  EXPECT_FALSE(m.applyPanelModesAndPlug(QStringLiteral("a"), 2560, 1600, 120));
}

// ---- a driver that changes modes in place ----

TEST_F(ScriptedDriverTest, StreamStartRetargetsHotOnlyWhenTheLadderWasDeclared) {
  struct Case {
    const char* name;
    bool declareFirst;  // device a's stream start before b's
    int w, h, hz;       // device b's panel
    std::vector<uint32_t> codes;
    QString line;
  } cases[] = {
      {"not plugged", false, 1920, 1080, 60,
       {kIoctlSetEdid, kIoctlSetCatalog, kIoctlSetModes, kIoctlPlug},
       QStringLiteral("bắt đầu stream b: khai EDID + danh mục + thang 2 mode → cắm")},
      {"inside the declared set", true, 1920, 1080, 60, {kIoctlSetModes},
       QStringLiteral("bắt đầu stream b: màn ảo đang cắm, thang nằm trong danh mục → chỉ đổi target (nóng)")},
      {"outside the declared set", true, 2800, 1752, 144,
       {kIoctlSetEdid, kIoctlSetCatalog, kIoctlSetModes, kIoctlUnplug, kIoctlPlug},
       QStringLiteral("bắt đầu stream b: khai EDID + danh mục + thang 16 mode → RÚT RA CẮM LẠI (danh mục đã khai thiếu "
                      "thang)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(2, false);
    log_.clear();
    DriverManager m = Manager();
    const QByteArray edidB = app::buildQelEdid(QStringLiteral("b"), QStringLiteral("Tablet B"), 200, 120);
    m.rememberEdid(QStringLiteral("b"), edidB);
    if (c.declareFirst) {
      ASSERT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("a"), 2560, 1600, 120));
    }
    Mark();
    EXPECT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("b"), c.w, c.h, c.hz));
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_TRUE(Logged(c.line)) << log_.join('\n').toStdString();
    EXPECT_EQ(LastModes(), Ladder(c.w, c.h, c.hz));
    EXPECT_EQ(m.target(), Ladder(c.w, c.h, c.hz));
    EXPECT_TRUE(Plugged());
    if (c.codes.size() > 1) {
      EXPECT_EQ(LastEdid(), edidB);
      // Every known panel's ladder is in the catalogue.
      const QList<ModeSet> ladders = c.declareFirst ? QList<ModeSet>{Ladder(2560, 1600, 120), Ladder(c.w, c.h, c.hz)}
                                                    : QList<ModeSet>{Ladder(c.w, c.h, c.hz)};
      EXPECT_EQ(LastCatalog(), app::catalogModes(ladders));
    }
  }
}

TEST_F(ScriptedDriverTest, StreamStartFailures) {
  // Whatever fails before the plug, the plug is still tried; only its own failure is reported.
  struct Case {
    const char* name;
    std::set<uint32_t> failing;
    bool result;
    bool plugged;
  } cases[] = {
      {"state query", {kIoctlGetState}, true, true},
      {"edid", {kIoctlSetEdid}, true, true},
      {"catalogue", {kIoctlSetCatalog}, true, true},
      {"mode list", {kIoctlSetModes}, true, true},
      {"plug", {kIoctlPlug}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(6, false);
    Fail({});
    DriverManager m = Manager();
    ASSERT_EQ(m.driverCaps(), 6);
    Fail(c.failing);
    Mark();
    EXPECT_EQ(m.applyPanelModesAndPlug(QStringLiteral("a"), 2560, 1600, 120), c.result);
    EXPECT_EQ(Plugged(), c.plugged);
    EXPECT_EQ(Codes().back(), kIoctlPlug);
  }

  // An EDID the driver refuses still lets the catalogue and the target through.
  Script(6, false);
  Fail({kIoctlSetEdid});
  DriverManager m = Manager();
  Mark();
  EXPECT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("a"), 2560, 1600, 120));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetEdid, kIoctlSetCatalog, kIoctlSetModes, kIoctlPlug}));
}

TEST_F(ScriptedDriverTest, PanelChangeWhileStreaming) {
  Script(2, false);
  DriverManager m = Manager();
  ASSERT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("a"), 2560, 1600, 120));

  // Rotated report of the same panel: same ladder as the target, nothing sent.
  Mark();
  EXPECT_FALSE(m.applyPanelModes(QStringLiteral("a"), 1600, 2560, 120));
  EXPECT_TRUE(Codes().empty());

  // A ladder inside the declared set: the target changes in place.
  EXPECT_TRUE(m.applyPanelModes(QStringLiteral("a"), 1920, 1200, 60));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetModes}));
  EXPECT_TRUE(Logged(QStringLiteral("panel a đổi → đổi target nóng (2 mode)")));

  // One outside it: declared again and re-plugged.
  Mark();
  EXPECT_TRUE(m.applyPanelModes(QStringLiteral("a"), 2800, 1752, 144));
  EXPECT_EQ(Codes(),
            (std::vector<uint32_t>{kIoctlSetEdid, kIoctlSetCatalog, kIoctlSetModes, kIoctlUnplug, kIoctlPlug}));
  // Declared at the stream start: the ladder and the catalogue of the panels known then.
  const qsizetype declared = app::catalogModes({Ladder(2560, 1600, 120)}).size();
  EXPECT_TRUE(Logged(QStringLiteral("panel a đổi, thang KHÔNG nằm trong danh mục đã khai → RÚT RA CẮM LẠI (declared=%1)")
                         .arg(declared)))
      << log_.join('\n').toStdString();

  // After an unplug nothing is declared any more; with no monitor the target is forgotten.
  m.unplug();
  EXPECT_TRUE(Logged(QStringLiteral("rút màn ảo")));
  EXPECT_FALSE(Plugged());
  Mark();
  EXPECT_FALSE(m.applyPanelModes(QStringLiteral("a"), 1280, 800, 60));
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(m.target(), std::nullopt);

  // Plugged again by someone else, nothing declared: re-plug, logged with declared=null.
  Script(2, true);
  EXPECT_TRUE(m.applyPanelModes(QStringLiteral("a"), 1920, 1080, 60));
  EXPECT_TRUE(Logged(QStringLiteral("(declared=null)")));

  // A failure while retargeting gives false.
  Fail({kIoctlSetModes});
  EXPECT_FALSE(m.applyPanelModes(QStringLiteral("a"), 1024, 600, 60));
}

TEST_F(ScriptedDriverTest, DriverSwitch) {
  // On with no monitor: the built-in EDID, the catalogue and the default ladder, then the plug.
  Script(2, false);
  DriverManager m = Manager();
  EXPECT_TRUE(m.toggleDriver(true));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetEdid, kIoctlSetCatalog, kIoctlSetModes, kIoctlPlug}));
  EXPECT_TRUE(LastEdid().isEmpty());
  EXPECT_EQ(LastModes(), app::defaultModeSet());
  EXPECT_TRUE(Plugged());

  EXPECT_TRUE(m.toggleDriver(false));
  EXPECT_FALSE(Plugged());

  // The last target is declared again, even when the device that set it has an EDID.
  m.rememberEdid(QStringLiteral("a"), app::buildQelEdid(QStringLiteral("a"), QStringLiteral("A"), 200, 120));
  ASSERT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("a"), 1920, 1080, 60));
  ASSERT_TRUE(m.toggleDriver(false));
  Mark();
  EXPECT_TRUE(m.toggleDriver(true));
  EXPECT_TRUE(LastEdid().isEmpty());
  EXPECT_EQ(LastModes(), Ladder(1920, 1080, 60));
  // With the monitor already plugged, only the plug is sent.
  Mark();
  EXPECT_TRUE(m.toggleDriver(true));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlPlug}));

  // After "off" nothing counts as declared: the next stream start declares again.
  ASSERT_TRUE(m.toggleDriver(false));
  Script(2, true);
  Mark();
  EXPECT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("a"), 1920, 1080, 60));
  EXPECT_EQ(Codes(),
            (std::vector<uint32_t>{kIoctlSetEdid, kIoctlSetCatalog, kIoctlSetModes, kIoctlUnplug, kIoctlPlug}));

  for (bool on : {true, false}) {
    Fail({on ? kIoctlPlug : kIoctlUnplug});
    EXPECT_FALSE(m.toggleDriver(on)) << on;
  }
}

// ---- capability level, lease, orphan ----

TEST_F(ScriptedDriverTest, CapabilityLevelIsAskedUntilItIsKnown) {
  Script(5, false);
  Fail({kIoctlGetState});
  DriverManager m = Manager();
  EXPECT_EQ(m.driverCaps(), 1);
  EXPECT_FALSE(m.supportsFrameCapture());
  Fail({});
  EXPECT_EQ(m.driverCaps(), 5);
  EXPECT_TRUE(m.supportsFrameCapture());
  Script(1, false);
  Mark();
  EXPECT_EQ(m.driverCaps(), 5);
  EXPECT_EQ(StateQueries(), 0u);
}

TEST_F(ScriptedDriverTest, LeaseFollowsTheCapabilityLevel) {
  struct Case {
    uint32_t caps;
    std::set<uint32_t> failing;
    bool renewed;
    std::vector<uint32_t> codes;
  } cases[] = {
      {3, {}, false, {}},
      {4, {}, true, {kIoctlSetDisplayLease, kIoctlSetDisplayLease}},
      {6, {kIoctlSetDisplayLease}, false, {kIoctlSetDisplayLease, kIoctlSetDisplayLease}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    Script(c.caps, false);
    Fail(c.failing);
    Mark();
    DriverManager m = Manager();
    EXPECT_EQ(m.renewLease(), c.renewed);
    if (!c.codes.empty()) {
      EXPECT_EQ(Word(LastOf(kIoctlSetDisplayLease)->input, 4), 15000u);
    }
    m.releaseLease();
    EXPECT_EQ(Codes(), c.codes);
    if (!c.codes.empty()) {
      EXPECT_EQ(Word(LastOf(kIoctlSetDisplayLease)->input, 4), 0u);
    }
  }
}

TEST_F(ScriptedDriverTest, OrphanAndStatus) {
  DriverManager m = Manager();
  Script(6, false);
  EXPECT_FALSE(m.checkDriverStatus());
  EXPECT_FALSE(m.unplugOrphan());
  EXPECT_TRUE(Codes().empty());

  Script(6, true);
  EXPECT_TRUE(m.checkDriverStatus());
  Fail({kIoctlUnplug});
  EXPECT_FALSE(m.unplugOrphan());
  m.unplug();  // failure ignored
  Fail({});
  EXPECT_TRUE(m.unplugOrphan());
  EXPECT_TRUE(Logged(QStringLiteral("màn ảo mồ côi từ lần chạy trước → rút")));
  EXPECT_FALSE(Plugged());

  Fail({kIoctlGetState});
  EXPECT_FALSE(m.checkDriverStatus());
  EXPECT_FALSE(m.unplugOrphan());
}

// ---- no driver ----

using NoDriverTest = TempRootTest;

TEST_F(NoDriverTest, EverythingReportsFailureWithoutThrowing) {
  DriverManager m([](const QString&) {});
  EXPECT_FALSE(m.isAvailable());
  EXPECT_EQ(m.driverCaps(), 1);
  EXPECT_FALSE(m.checkDriverStatus());
  EXPECT_FALSE(m.applyPanelModes(QStringLiteral("a"), 2560, 1600, 120));
  EXPECT_FALSE(m.applyPanelModesAndPlug(QStringLiteral("a"), 2560, 1600, 120));
  EXPECT_FALSE(m.toggleDriver(true));
  EXPECT_FALSE(m.toggleDriver(false));
  EXPECT_FALSE(m.unplugOrphan());
  EXPECT_FALSE(m.renewLease());
  m.unplug();
  m.releaseLease();
}

// ---- the real driver ----

class DriverManagerDriverTest : public DisplayDriverTest {};

TEST_F(DriverManagerDriverTest, StreamStartPlugsTheDevicesMonitor) {
  DriverManager m([](const QString&) {});
  ASSERT_TRUE(m.isAvailable());
  const QByteArray edid = app::buildQelEdid(QStringLiteral("dev"), QStringLiteral("Tablet"), 217, 136);
  m.rememberEdid(QStringLiteral("dev"), edid);
  ASSERT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("dev"), 2560, 1600, 120));
  ASSERT_TRUE(WaitFor([] { return testing_support::VirtualMonitorOnDesktop().has_value(); }, 10000));
  const auto display = *testing_support::VirtualMonitorOnDesktop();
  const QByteArray shown(reinterpret_cast<const char*>(display.edid.data()), qsizetype(display.edid.size()));
  const auto info = app::parseEdid(shown);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->manufacturer, QStringLiteral("QEL"));
  EXPECT_EQ(info->name, QStringLiteral("Tablet"));
  EXPECT_TRUE(m.checkDriverStatus());
  EXPECT_TRUE(m.renewLease());

  DriverManager next([](const QString&) {});
  EXPECT_TRUE(next.unplugOrphan());
  EXPECT_FALSE(next.checkDriverStatus());
  EXPECT_TRUE(WaitFor([] { return !testing_support::VirtualMonitorOnDesktop().has_value(); }, 10000));
  m.releaseLease();
}

// A driver host killed and started again has no monitor: the next stream start (or the
// controller's recovery) declares the device again and plugs, whatever was declared before.
TEST_F(DriverManagerDriverTest, ARestartedHostGetsTheDevicesMonitorAgain) {
  DriverManager m([](const QString&) {});
  const QByteArray edid = app::buildQelEdid(QStringLiteral("dev"), QStringLiteral("Tablet"), 217, 136);
  m.rememberEdid(QStringLiteral("dev"), edid);
  ASSERT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("dev"), 2560, 1600, 120));
  ASSERT_TRUE(m.renewLease());
  ASSERT_TRUE(WaitFor([] { return testing_support::VirtualMonitorOnDesktop().has_value(); }, 10000));

  ::kill(host_, SIGKILL);
  testing_support::WaitExit(host_, 10000);
  host_ = -1;
  EXPECT_FALSE(m.renewLease());
  EXPECT_FALSE(m.checkDriverStatus());
  StartHost();
  ASSERT_TRUE(WaitForReady());
  EXPECT_TRUE(m.renewLease());
  EXPECT_FALSE(m.checkDriverStatus());

  ASSERT_TRUE(m.applyPanelModesAndPlug(QStringLiteral("dev"), 2560, 1600, 120));
  EXPECT_TRUE(m.checkDriverStatus());
  ASSERT_TRUE(WaitFor(
      [] {
        const auto d = testing_support::VirtualMonitorOnDesktop();
        return d && d->mode.width == 2560 && d->mode.height == 1600;
      },
      10000));
  const auto display = *testing_support::VirtualMonitorOnDesktop();
  const auto info = app::parseEdid(QByteArray(reinterpret_cast<const char*>(display.edid.data()),
                                              qsizetype(display.edid.size())));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, QStringLiteral("Tablet"));
  m.unplug();
  m.releaseLease();
}

}  // namespace
