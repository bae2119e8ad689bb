/*
 * Checks how the controller's settings are read from the preference file, changed through setters
 * and written back. Tests put JSON into the file, open a store over it, build a controller on that
 * store and call startLoads() directly, without init(), so no listener or discovery runs. What
 * reached the disk is read through a newly opened store, as a restarted program would see it. A
 * value that cannot be used falls back to its default instead of failing the load.
 */
#include "app/controller/routes/route_upkeep.h"
#include "app/link/session/session_manager.h"
#include "tests/controller/core_fixture.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <functional>

using namespace app;

namespace {

class ControllerPrefsTest : public core_test::CoreFixture {
 protected:
  // A controller over the file as written, its settings loaded (nothing else started).
  DashboardController& loaded(const std::string& json) {
    // The order matters: the store is opened over the finished file, and makeController takes the
    // latest store. Earlier controllers and stores stay alive in the fixture until the test ends.
    writePrefsFile(json);
    openPrefs();
    auto& c = makeController();
    c.context().prefs->startLoads();
    testing_support::spin();  // the encoder's (missing) plugin answers on a later turn
    return c;
  }
  ControllerPrefs& prefsOf(DashboardController& c) { return *c.context().prefs; }
};

// One row of the load table: the file's content and what must hold afterwards. The check also gets
// the store, so a row can tell whether loading wrote a value back.
struct LoadCase {
  const char* name;
  const char* json;
  std::function<void(DashboardController&, ControllerPrefs&, Preferences&)> check;
};

TEST_F(ControllerPrefsTest, LoadsTakeSavedValuesAndTreatAValueOfTheWrongTypeAsAbsent) {
  const LoadCase cases[] = {
      {"nothing saved", "{}",
       [](DashboardController& c, ControllerPrefs& p, Preferences&) {
         // An empty object gives every setting checked here its default; later rows that expect a
         // fallback expect these same values.
         EXPECT_EQ(c.closeAction(), CloseAction::ask);
         EXPECT_TRUE(c.autoConnect());
         EXPECT_FALSE(c.autoStartScreen());
         EXPECT_TRUE(c.askBeforeSwitchStream());
         EXPECT_FALSE(c.devMode());
         EXPECT_FALSE(c.launchAtStartup());
         EXPECT_TRUE(c.knownDevices().isEmpty());
         EXPECT_EQ(p.screen.bitrateMbps, 40);
         EXPECT_EQ(p.screen.quality, "auto");
         EXPECT_EQ(p.screen.qualityPct, 60);
         EXPECT_EQ(c.fpsMode(), FpsMode::adaptive);
         EXPECT_EQ(p.screen.codecPref, "auto");
         EXPECT_EQ(p.screen.bitDepth, 8);
         EXPECT_TRUE(c.usbEnabled() && c.lanEnabled() && c.wifiDirectEnabled());
         EXPECT_EQ(c.wifiDirectRole(), "wgo");
         // This follows from two defaults together, Wi-Fi Direct on and the role "wgo"; the last
         // rows change one of them at a time.
         EXPECT_TRUE(c.context().sessions->pcRunsGroup());
       }},
      {"saved general settings",
       R"({"closeAction":"exit","autoConnect":false,"autoStartScreen":true,"askBeforeSwitchStream":false,
           "devMode":true,"launchAtStartup":true,"knownDevices":["a","b"]})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) {
         // Each value here differs from its default, so a setting that was not read would show.
         EXPECT_EQ(c.closeAction(), CloseAction::exit);
         EXPECT_FALSE(c.autoConnect());
         EXPECT_TRUE(c.autoStartScreen());
         EXPECT_FALSE(c.askBeforeSwitchStream());
         EXPECT_TRUE(c.devMode());
         EXPECT_TRUE(c.launchAtStartup());
         EXPECT_EQ(c.knownDevices(), (QStringList{"a", "b"}));
       }},
      {"closeAction wins over closeToTray", R"({"closeAction":"tray","closeToTray":false})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) { EXPECT_EQ(c.closeAction(), CloseAction::tray); }},
      {"closeAction naming no member", R"({"closeAction":"minimise"})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) { EXPECT_EQ(c.closeAction(), CloseAction::ask); }},
      {"closeToTray alone, false", R"({"closeToTray":false})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) { EXPECT_EQ(c.closeAction(), CloseAction::exit); }},
      {"closeAction of the wrong type falls to closeToTray", R"({"closeAction":2,"closeToTray":true})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) { EXPECT_EQ(c.closeAction(), CloseAction::tray); }},
      {"booleans stored as text or number keep their defaults",
       R"({"autoConnect":"false","autoStartScreen":1,"askBeforeSwitchStream":0,"devMode":"true",
           "launchAtStartup":[],"transport_lan":"no","transport_usb":0})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) {
         // No conversion takes place: autoStartScreen 1 does not become true, and
         // askBeforeSwitchStream 0 does not become false.
         EXPECT_TRUE(c.autoConnect());
         EXPECT_FALSE(c.autoStartScreen());
         EXPECT_TRUE(c.askBeforeSwitchStream());
         EXPECT_FALSE(c.devMode());
         EXPECT_FALSE(c.launchAtStartup());
         EXPECT_TRUE(c.lanEnabled());
         EXPECT_TRUE(c.usbEnabled());
       }},
      {"knownDevices holding a non-text", R"({"knownDevices":["a",7]})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) { EXPECT_TRUE(c.knownDevices().isEmpty()); }},
      {"knownDevices as one text", R"({"knownDevices":"a"})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) { EXPECT_TRUE(c.knownDevices().isEmpty()); }},
      {"bitrate 80 alone", R"({"stream_bitrate_mbps":80})",
       [](DashboardController&, ControllerPrefs& p, Preferences&) {
         // A bitrate saved without a quality is taken as the user's own, so quality becomes
         // "custom" and the percent is derived from the bitrate: 80 gives 100.
         EXPECT_EQ(p.screen.bitrateMbps, 80);
         EXPECT_EQ(p.screen.quality, "custom");
         EXPECT_EQ(p.screen.qualityPct, 100);
       }},
      {"bitrate 50 alone", R"({"stream_bitrate_mbps":50})",
       [](DashboardController&, ControllerPrefs& p, Preferences&) {
         // The derived percent is not proportional to the bitrate: 50/80 of 100 would be 62.5, yet
         // 60 is expected, the same as the default.
         EXPECT_EQ(p.screen.bitrateMbps, 50);
         EXPECT_EQ(p.screen.quality, "custom");
         EXPECT_EQ(p.screen.qualityPct, 60);
       }},
      {"bitrate with its quality saved", R"({"stream_bitrate_mbps":80,"stream_quality":"high","stream_quality_pct":150})",
       [](DashboardController&, ControllerPrefs& p, Preferences&) {
         // With quality and percent saved, nothing is derived: 80 would give "custom" and 100, but
         // "high" and 150 stay, so a percent above 100 is accepted.
         EXPECT_EQ(p.screen.quality, "high");
         EXPECT_EQ(p.screen.qualityPct, 150);
       }},
      {"bitrate and percent stored as text", R"({"stream_bitrate_mbps":"80","stream_quality_pct":"90"})",
       [](DashboardController&, ControllerPrefs& p, Preferences&) {
         // A text bitrate counts as absent, so the step to "custom" does not run either and
         // quality stays "auto".
         EXPECT_EQ(p.screen.bitrateMbps, 40);
         EXPECT_EQ(p.screen.quality, "auto");
         EXPECT_EQ(p.screen.qualityPct, 60);
       }},
      {"bitrate stored as a fraction", R"({"stream_bitrate_mbps":80.5})",
       [](DashboardController&, ControllerPrefs& p, Preferences&) {
         // A fraction is neither cut nor rounded to 80; the whole value is dropped.
         EXPECT_EQ(p.screen.bitrateMbps, 40);
         EXPECT_EQ(p.screen.quality, "auto");
       }},
      {"fps mode 2 loads performance and is saved back as 1", R"({"screen_fps_mode":2})",
       [](DashboardController& c, ControllerPrefs&, Preferences& store) {
         // An index past the known modes loads as performance, and the load corrects the stored
         // number to 1, the index of that mode.
         EXPECT_EQ(c.fpsMode(), FpsMode::performance);
         EXPECT_EQ(store.getInt("screen_fps_mode"), 1);
       }},
      {"fps mode -1 changes nothing", R"({"screen_fps_mode":-1})",
       [](DashboardController& c, ControllerPrefs&, Preferences& store) {
         // A negative index, unlike 2, leaves both the default and the stored number as they were.
         EXPECT_EQ(c.fpsMode(), FpsMode::adaptive);
         EXPECT_EQ(store.getInt("screen_fps_mode"), -1);
       }},
      {"fps mode as text", R"({"screen_fps_mode":"1"})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) { EXPECT_EQ(c.fpsMode(), FpsMode::adaptive); }},
      {"bit depth 12 and an unknown codec", R"({"screen_bit_depth":12,"screen_codec_pref":"vp9"})",
       [](DashboardController&, ControllerPrefs& p, Preferences&) {
         // Both values have the right type but lie outside the accepted ones, so each falls back
         // on its own.
         EXPECT_EQ(p.screen.bitDepth, 8);
         EXPECT_EQ(p.screen.codecPref, "auto");
       }},
      {"bit depth 10 and codec h265", R"({"screen_bit_depth":10,"screen_codec_pref":"h265"})",
       [](DashboardController&, ControllerPrefs& p, Preferences&) {
         EXPECT_EQ(p.screen.bitDepth, 10);
         EXPECT_EQ(p.screen.codecPref, "h265");
       }},
      {"bit depth and codec of the wrong type", R"({"screen_bit_depth":"10","screen_codec_pref":["h265"]})",
       [](DashboardController&, ControllerPrefs& p, Preferences&) {
         // 10 and h265 are accepted in the row above, so here it is the type alone that rejects
         // them.
         EXPECT_EQ(p.screen.bitDepth, 8);
         EXPECT_EQ(p.screen.codecPref, "auto");
       }},
      {"unknown group role keeps wgo", R"({"transport_p2p_role":"pc"})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) {
         // An unknown role is not passed on: the session manager also sees the default, with the
         // PC running the group.
         EXPECT_EQ(c.wifiDirectRole(), "wgo");
         EXPECT_TRUE(c.context().sessions->pcRunsGroup());
       }},
      {"the device runs the group", R"({"transport_p2p_role":"ago"})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) {
         // The role alone moves the group to the device; Wi-Fi Direct is still on by default here.
         EXPECT_EQ(c.wifiDirectRole(), "ago");
         EXPECT_FALSE(c.context().sessions->pcRunsGroup());
       }},
      {"Wi-Fi Direct off", R"({"transport_p2p":false,"transport_usb":false,"transport_lan":false})",
       [](DashboardController& c, ControllerPrefs&, Preferences&) {
         EXPECT_FALSE(c.wifiDirectEnabled());
         EXPECT_FALSE(c.usbEnabled());
         EXPECT_FALSE(c.lanEnabled());
         // The role is still the default "wgo", so it is the switched-off route that keeps the PC
         // from running a group.
         EXPECT_FALSE(c.context().sessions->pcRunsGroup());
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto& c = loaded(row.json);
    // The checks read the route switches, so their load has to be complete first. The assert ends
    // the whole table, not just this row.
    ASSERT_TRUE(c.context().prefs->transportTogglesLoaded().done());
    // The last store is the one loaded() just opened for this row, the same one the controller
    // writes to.
    row.check(c, prefsOf(c), *stores.back());
  }
}

TEST_F(ControllerPrefsTest, ADeviceSeenBeforeTheLoadEndsUpNewestAndSaved) {
  writePrefsFile(R"({"knownDevices":["a","late","b"]})");
  auto& c = makeController();
  // Remembered before startLoads, so the saved list is not known yet and has to be merged in later
  // rather than replace these two.
  prefsOf(c).rememberDevice("late");
  prefsOf(c).rememberDevice("new");
  prefsOf(c).startLoads();
  // The saved a, late, b loses its "late" because that device was seen again, leaving a, b; the
  // two seen in this run follow in the order they came. The end of the list is the newest.
  const QStringList expected{"a", "b", "late", "new"};
  EXPECT_EQ(c.knownDevices(), expected);
  // Read from the file again, which shows that the merged list was saved and not just held in
  // memory.
  EXPECT_EQ(openPrefs().getStringList("knownDevices"), expected);
}

TEST_F(ControllerPrefsTest, SettingsSurviveARestartWithTheirTypes) {
  {
    auto& first = makeController();
    // Loading comes before the setters, so the values set below are changes to loaded settings.
    prefsOf(first).startLoads();
    first.setCloseAction(CloseAction::tray);
    first.setDevMode(true);
    first.setAutoConnect(false);
    first.setAutoStartScreen(true);
    first.setAskBeforeSwitchStream(false);
    first.setFpsMode(FpsMode::performance);
    first.toggleLog();
    prefsOf(first).rememberDevice("tab-1");
    // The block ends only the name; the controller stays in the fixture's list. The fixture's
    // destructor calls dispose() again, so a second call has to be accepted.
    first.dispose();
  }
  // This also becomes the latest store, so the second controller below is built on what the file
  // holds now.
  Preferences& store = openPrefs();
  EXPECT_EQ(store.getString("closeAction"), "tray");
  EXPECT_EQ(store.getBool("devMode"), true);
  EXPECT_EQ(store.getBool("autoConnect"), false);
  EXPECT_EQ(store.getBool("autoStartScreen"), true);
  EXPECT_EQ(store.getBool("askBeforeSwitchStream"), false);
  EXPECT_EQ(store.getInt("screen_fps_mode"), 1);
  EXPECT_EQ(store.getStringList("knownDevices"), QStringList{"tab-1"});
  // The close action can be read from a store alone, without a controller.
  EXPECT_EQ(DashboardController::readCloseAction(store), CloseAction::tray);

  auto& second = makeController();
  prefsOf(second).startLoads();
  EXPECT_EQ(second.closeAction(), CloseAction::tray);
  EXPECT_TRUE(second.devMode());
  EXPECT_FALSE(second.autoConnect());
  EXPECT_TRUE(second.autoStartScreen());
  EXPECT_FALSE(second.askBeforeSwitchStream());
  EXPECT_EQ(second.fpsMode(), FpsMode::performance);
  EXPECT_FALSE(second.showLog());  // not saved
  EXPECT_EQ(second.knownDevices(), QStringList{"tab-1"});

  // Every save replaced the file whole: no temporary file is left beside it.
  int files = 0;
  // Matches any name containing prefs.json, so a leftover such as prefs.json.tmp would raise the
  // count to 2.
  for (const auto& e : std::filesystem::directory_iterator(prefsFile().parent_path()))
    if (e.path().filename().string().find("prefs.json") != std::string::npos) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(ControllerPrefsTest, ASetterOverAStoreThatCannotBeWrittenStillChangesTheSetting) {
  // Must come before makeController, which opens the store over this path.
  std::filesystem::create_directory(prefsFile());  // neither readable as a file nor replaceable
  auto& c = makeController();
  QSignalSpy changed(&c, &DashboardController::changed);
  c.setDevMode(true);
  c.setAutoConnect(false);
  c.setCloseAction(CloseAction::exit);
  prefsOf(c).rememberDevice("tab-1");
  EXPECT_TRUE(c.devMode());
  EXPECT_FALSE(c.autoConnect());
  EXPECT_EQ(c.closeAction(), CloseAction::exit);
  EXPECT_EQ(c.knownDevices(), QStringList{"tab-1"});
  // One signal for each of the three setters, in spite of the failed saves; rememberDevice changes
  // the list without signalling.
  EXPECT_EQ(changed.count(), 3);
}

TEST_F(ControllerPrefsTest, SetFpsModeLogsItsLabelAndSavesTheIndex) {
  auto& c = makeController();
  c.setFpsMode(FpsMode::performance);
  // The newest log line stands first, so first() is the line just written.
  EXPECT_EQ(c.logs().first(), "Chế độ FPS: Hiệu năng");
  EXPECT_EQ(openPrefs().getInt("screen_fps_mode"), 1);
  // The language flag is shared by the whole process. The log line takes its text during the call,
  // so the flag is put back right after it and does not reach other tests.
  S::english = true;
  c.setFpsMode(FpsMode::adaptive);
  S::english = false;
  EXPECT_EQ(c.logs().first(), "Chế độ FPS: Adaptive");
  // Adaptive is saved as 0 and performance as 1; a new store is opened for each check to read the
  // file afresh.
  EXPECT_EQ(openPrefs().getInt("screen_fps_mode"), 0);
  EXPECT_EQ(c.fpsMode(), FpsMode::adaptive);
}

TEST_F(ControllerPrefsTest, TheHostVersionShowsTheBuildNumberWhenThereIsOne) {
  // A fourth part is taken as the build number and moves into brackets; with three parts or an
  // empty text the version is returned unchanged.
  EXPECT_EQ(ControllerPrefs::hostVersionText("2.4.1.317"), "2.4.1 (317)");
  EXPECT_EQ(ControllerPrefs::hostVersionText("2.4.1"), "2.4.1");
  EXPECT_EQ(ControllerPrefs::hostVersionText(""), "");

  // The application version belongs to the whole process, so the earlier value is kept and put
  // back.
  const QString before = QCoreApplication::applicationVersion();
  QCoreApplication::setApplicationVersion("0.1.0.7");
  auto& c = makeController();
  prefsOf(c).startLoads();
  // Restored before the check: the controller has taken the version by the end of startLoads and
  // does not look it up again when asked.
  QCoreApplication::setApplicationVersion(before);
  EXPECT_EQ(c.hostVersion(), "0.1.0 (7)");
}

}  // namespace
