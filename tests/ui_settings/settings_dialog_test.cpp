// The settings dialog on a real controller: every block and row shows and changes what it names,
// the firewall row and its probe age, the paired devices and their hold-to-forget, the drivers'
// state, the version taps and their note, and the developer block.
#include "app/common/ui_language.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/input/touch_settings.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/services/desktop/shell/folder_shell.h"
#include "app/services/settings/startup_registry.h"
#include "app/ui/shell/about/info_dialog.h"
#include "app/ui/shell/about/licenses_dialog.h"
#include "app/ui/shell/report/report_dialog.h"
#include "platform/desktop/autostart.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/dialogs/virtual_touch_dialog.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/shell/settings/settings_rows.h"
#include "tests/ui_settings/settings_fixture.h"

#include <QLabel>

#include <filesystem>
#include <fstream>

namespace settings_test {
namespace {

using app::FirewallStatus;
using app::ui::QelButton;
using app::ui::QelElidedText;
using app::ui::QelSwitch;
using testing_support::runUntil;
using testing_support::spin;

class SettingsDialogTest : public SettingsFixture {
 protected:
  QelSwitch* sw(const char* name) const { return part<QelSwitch>(QString::fromLatin1(name)); }
  QString text(const char* name) const {
    auto* t = part<QelElidedText>(QString::fromLatin1(name));
    return t ? t->text() : QStringLiteral("<none>");
  }
  // Waits for the store's coroutine to finish, then announces the change so that the open dialog
  // lists the device. The key is 32 equal bytes; the tests look only at the id and the name.
  void remember(const char* id, const QString& name) {
    ASSERT_TRUE(QCoro::waitFor(fx.trust->remember(QString::fromLatin1(id), QByteArray(32, 'k'), name)));
    changed();
  }
  // The assertion leaves only this helper, not the test that called it, which is why it returns
  // void.
  void tapVersion(int times) {
    auto* row = part<app::ui::SettingsTapRow>(QStringLiteral("settings-version"));
    ASSERT_NE(row, nullptr);
    for (int i = 0; i < times; ++i) click(row->area());
  }
};

TEST_F(SettingsDialogTest, BlocksInOrderAndThemeAndLanguageChangeAtOnce) {
  open();
  EXPECT_EQ(dialog->blockTitles(),
            (QStringList{"Giao diện", "Khởi động", "Kết nối", "Thiết bị đã ghép", "Driver QEL", "Giới thiệu"}));
  EXPECT_EQ(dialog->header()->findChild<QLabel*>()->text(), QStringLiteral("Cài đặt chung"));
  EXPECT_EQ(dialog->width(), window->width());
  EXPECT_EQ(dialog->card()->width(), app::ui::SettingsDialog::kMaxWidth);
  // Every row is at least 40 high.
  for (auto* row : dialog->body()->findChildren<app::ui::SettingsRow*>())
    if (row->isVisibleTo(dialog)) {
      EXPECT_GE(row->height(), 40) << row->objectName().toStdString();
    }

  // The value picked is the light flag itself: true for the light theme, false for the dark one.
  pick("settings-theme", true);
  EXPECT_TRUE(ui->light());
  EXPECT_TRUE(app::QelColors::light) << "the palette switched";
  // The label's own palette is read as well, because a switched global palette does not prove that
  // widgets already on screen were recoloured.
  EXPECT_EQ(dialog->titleLabel()->palette().color(QPalette::WindowText), app::QelColors::textTitle())
      << "the title in the new palette";
  EXPECT_EQ(part<app::ui::QelDropdown>("settings-theme")->label(), QStringLiteral("Sáng"));
  pick("settings-language", QStringLiteral("en"));
  EXPECT_EQ(ui->language(), QStringLiteral("en"));
  EXPECT_EQ(dialog->blockTitles(),
            (QStringList{"Appearance", "Startup", "Connection", "Paired devices", "QEL drivers", "About"}));
  EXPECT_EQ(dialog->header()->findChild<QLabel*>()->text(), QStringLiteral("Settings"));
  EXPECT_EQ(part<app::ui::QelDropdown>("settings-theme")->label(), QStringLiteral("Light"));
  EXPECT_EQ(part<app::ui::QelDropdown>("settings-language")->label(), QStringLiteral("English"));
  // Going back proves the other direction, and also leaves the static palette dark again.
  pick("settings-theme", false);
  EXPECT_FALSE(ui->light());
  pick("settings-language", QStringLiteral("vi"));
  EXPECT_EQ(dialog->blockTitles().first(), QStringLiteral("Giao diện"));
}

TEST_F(SettingsDialogTest, StartupAndConnectionRowsWriteThroughTheController) {
  open();
  // Both values are picked in turn, so at least one of the picks is a real change whatever the
  // saved action was.
  pick("settings-close-action", static_cast<int>(app::CloseAction::tray));
  EXPECT_EQ(fx.c->closeAction(), app::CloseAction::tray);
  pick("settings-close-action", static_cast<int>(app::CloseAction::exit));
  EXPECT_EQ(fx.c->closeAction(), app::CloseAction::exit);

  struct Case {
    const char* name;
    std::function<bool()> value;
  };
  const std::vector<Case> cases = {
      {"settings-usb", [&] { return fx.c->usbEnabled(); }},
      {"settings-lan", [&] { return fx.c->lanEnabled(); }},
      {"settings-auto-connect", [&] { return fx.c->autoConnect(); }},
      {"settings-auto-screen", [&] { return fx.c->autoStartScreen(); }},
      {"settings-ask-switch", [&] { return fx.c->askBeforeSwitchStream(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QelSwitch* s = sw(c.name);
    ASSERT_NE(s, nullptr);
    // The start value is read, not assumed, so the test holds whatever the defaults are. Two
    // clicks take each setting to its opposite and back.
    const bool before = c.value();
    EXPECT_EQ(s->value(), before) << "shows the owner's value";
    click(s);
    EXPECT_EQ(c.value(), !before);
    EXPECT_EQ(s->value(), !before);
    click(s);
    EXPECT_EQ(c.value(), before);
  }
}

TEST_F(SettingsDialogTest, StartWithTheSystemWritesRemovesAndRewritesTheAutostartEntry) {
  namespace fs = std::filesystem;
  const fs::path entry = *platform::AutostartFolder() / app::StartupRegistry::kEntryFile;
  // Must stay an assertion ahead of the rest: further down this folder is removed with everything
  // in it, and that may only happen inside the test's own home.
  ASSERT_EQ(entry.parent_path().parent_path(), fx.env.home() / ".config") << "the test's own config folder";
  ASSERT_TRUE(fx.start());
  open();
  QelSwitch* s = sw("settings-startup-switch");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->value());
  click(s);
  // The entry is written asynchronously, so the test waits for the controller's value first and
  // then lets the dialog catch up before reading the switch.
  ASSERT_TRUE(runUntil([&] { return fx.c->launchAtStartup(); }));
  spin();
  EXPECT_TRUE(s->value());
  ASSERT_TRUE(fs::exists(entry));
  const auto exec = platform::ReadAutostartExec(app::StartupRegistry::kEntryFile);
  ASSERT_TRUE(exec.has_value());
  // The quote before the argument closes the program's path, so the path is quoted and --minimized
  // stands outside it as an argument of its own.
  EXPECT_TRUE(QString::fromStdString(*exec).endsWith(QStringLiteral("\" --minimized"))) << *exec;
  click(s);
  ASSERT_TRUE(runUntil([&] { return !fx.c->launchAtStartup(); }));
  spin();
  EXPECT_FALSE(s->value());
  EXPECT_FALSE(fs::exists(entry));

  // An entry that cannot be written leaves the switch where it was.
  fs::remove_all(entry.parent_path());
  // A plain file now has the folder's name, so no entry can be created below it. The folder had to
  // be removed first to free that name.
  std::ofstream(entry.parent_path()) << "not a folder";
  click(s);
  // The values stay as they were on a failure, so there is no change to wait for; the log line is
  // the sign that the attempt is over.
  ASSERT_TRUE(runUntil([&] { return fx.hasLog(QStringLiteral("Khởi động khi đăng nhập")); }));
  spin();
  EXPECT_FALSE(fx.c->launchAtStartup());
  EXPECT_FALSE(s->value());
  // The blocking file has to go before the folder can be created again under the same name.
  fs::remove(entry.parent_path());
  close();

  // A stale entry (its program gone) is written again for the running program at the next start.
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=QEL Host\nExec=\"/gone/QEL\" --minimized\n";
  // The setting says on while the entry names a program that is gone. The restart has to notice
  // this from the file, as the setting alone looks right.
  ASSERT_TRUE(fx.prefs->setBool(QStringLiteral("launchAtStartup"), true));
  fx.restart();
  ASSERT_TRUE(fx.start());
  ASSERT_TRUE(runUntil([&] {
    const auto e = platform::ReadAutostartExec(app::StartupRegistry::kEntryFile);
    // An entry that cannot be read yet counts as not done, so the wait goes on until one is there
    // that no longer names the old program.
    return e && e->find("/gone/QEL") == std::string::npos;
  }));
  open();
  EXPECT_TRUE(sw("settings-startup-switch")->value());
}

// The start-up and firewall rows say what they do on this system, in both languages: an autostart
// entry at login and the firewalld service, never Windows' own start-up, firewall or prompt.
TEST_F(SettingsDialogTest, StartupAndFirewallRowsNameWhatServesThemHere) {
  struct Case {
    bool english;
    QString startup, firewall;
  };
  const std::vector<Case> cases = {
      {false, QStringLiteral("Khởi động khi đăng nhập"), QStringLiteral("Tường lửa (firewalld)")},
      {true, QStringLiteral("Start at login"), QStringLiteral("Firewall (firewalld)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english ? "en" : "vi");
    // Set before the dialog opens, so that its rows are built in this language; the dialog is
    // closed and opened anew for the other one.
    app::S::english = c.english;
    open();
    struct Row {
      const char* name;
      QString label;
      QString mentions;  // the tip names what does the work
    };
    for (const Row& r : {Row{"settings-startup-switch", c.startup, QStringLiteral("autostart")},
                         Row{"settings-firewall-status", c.firewall, QStringLiteral("firewalld")}}) {
      SCOPED_TRACE(r.name);
      QWidget* part = dialog->findChild<QWidget*>(QString::fromLatin1(r.name));
      ASSERT_NE(part, nullptr);
      app::ui::SettingsRow* row = nullptr;
      // The named part sits somewhere inside its row, so the walk goes up the parents until one is
      // a SettingsRow. It ends with null if none is.
      for (QWidget* w = part; w && !row; w = w->parentWidget()) row = qobject_cast<app::ui::SettingsRow*>(w);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->label()->text(), r.label);
      const auto tips = row->findChildren<app::ui::QelInfoTip*>();
      ASSERT_EQ(tips.size(), 1);
      const QString tip = tips.first()->info();
      EXPECT_TRUE(tip.contains(r.mentions)) << tip.toStdString();
      for (const QString& word : {QStringLiteral("Windows"), QStringLiteral("UAC"), QStringLiteral("registry")}) {
        EXPECT_FALSE(row->label()->text().contains(word));
        EXPECT_FALSE(tip.contains(word)) << tip.toStdString();
      }
    }
    close();
  }
  // The flag is static, so it goes back to Vietnamese for the tests that compare Vietnamese texts.
  app::S::english = false;
}

TEST_F(SettingsDialogTest, RoleRowFollowsWifiDirectWithTheSavedRole) {
  open();
  // Switches Wi-Fi Direct off if it starts on, so the clicks that follow have a known direction.
  if (fx.c->wifiDirectEnabled()) click(sw("settings-wifi-direct"));
  EXPECT_FALSE(shown("settings-wfd-role-row"));
  click(sw("settings-wifi-direct"));
  ASSERT_TRUE(fx.c->wifiDirectEnabled());
  EXPECT_TRUE(shown("settings-wfd-role-row"));
  pick("settings-wfd-role", QStringLiteral("ago"));
  EXPECT_EQ(fx.c->wifiDirectRole(), QStringLiteral("ago"));
  EXPECT_EQ(part<app::ui::QelDropdown>("settings-wfd-role")->label(), QStringLiteral("Android làm chủ nhóm"));
  click(sw("settings-wifi-direct"));
  EXPECT_FALSE(fx.c->wifiDirectEnabled());
  EXPECT_FALSE(shown("settings-wfd-role-row")) << "gone at once";
  // Off and on again: the row comes back with the role picked before, so hiding it does not reset
  // the choice.
  click(sw("settings-wifi-direct"));
  EXPECT_TRUE(shown("settings-wfd-role-row"));
  EXPECT_EQ(part<app::ui::QelDropdown>("settings-wfd-role")->label(), QStringLiteral("Android làm chủ nhóm"))
      << "the saved role";
}

TEST(FirewallLineTest, StatusTextColourAndButtonForEveryState) {
  testing_support::qtApp();
  testing_support::English english;
  // Starts from the dark palette, as the expected colours depend on it: "Allowed" is white here
  // and black in the light palette at the end.
  app::QelColors::use(false);
  const QColor muted = app::QelColors::textMuted(), body = app::QelColors::textBody();
  struct Case {
    FirewallStatus status;
    bool wide, checking, fixing;
    const char* text;
    QColor colour;
    const char* button;  // null: no button
    bool enabled;
  };
  // The order of precedence shows in the first rows. A repair under way hides even an allowed
  // state. A known state keeps its text while it is probed again and only its button goes dead,
  // whereas an unknown one reads "Checking…".
  const std::vector<Case> cases = {
      {FirewallStatus::allowed, true, false, true, "Allowing…", muted, "Allow", false},
      {FirewallStatus::allowed, false, false, false, "This subnet only", body, "Widen", true},
      {FirewallStatus::allowed, false, true, false, "This subnet only", body, "Widen", false},
      {FirewallStatus::unknown, true, true, false, "Checking…", muted, nullptr, false},
      {FirewallStatus::allowed, true, false, false, "Allowed", QColor(Qt::white), nullptr, false},
      {FirewallStatus::missing, true, false, false, "Not allowed", body, "Allow", true},
      {FirewallStatus::blocked, true, false, false, "Blocking QEL", body, "Allow", true},
      {FirewallStatus::error, true, false, false, "Unknown", muted, nullptr, false},
  };
  // Nothing to read or repair on this system: a final state, not a probe under way.
  EXPECT_EQ(app::ui::firewallLine(FirewallStatus::unknown, true, false, false, true).text, QStringLiteral("Not managed here"));
  // The fifth argument marks a system with nothing to manage. It changes the text of an unknown
  // state only while no probe runs.
  EXPECT_FALSE(app::ui::firewallLine(FirewallStatus::unknown, true, false, false, true).button);
  EXPECT_EQ(app::ui::firewallLine(FirewallStatus::unknown, true, true, false, true).text, QStringLiteral("Checking…"))
      << "probing again";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto line = app::ui::firewallLine(c.status, c.wide, c.checking, c.fixing);
    EXPECT_EQ(line.text, QString::fromUtf8(c.text));
    EXPECT_EQ(line.colour, c.colour);
    EXPECT_EQ(line.button, c.button != nullptr);
    // The label and the enabled flag count only where a button is expected; for the rows without
    // one they are not compared.
    if (c.button) {
      EXPECT_EQ(line.buttonLabel, QString::fromUtf8(c.button));
      EXPECT_EQ(line.buttonEnabled, c.enabled);
    }
  }
  app::QelColors::use(true);
  EXPECT_EQ(app::ui::firewallLine(FirewallStatus::allowed, true, false, false).colour, QColor(Qt::black));
  app::QelColors::use(false);
}

// The probe finds no firewall service to ask, and the row must end in a final text without a
// button instead of staying at "checking".
TEST_F(SettingsDialogTest, WithoutAFirewallToManageTheRowSettles) {
  runner.unavailable();
  open();
  EXPECT_FALSE(guard->checking());
  EXPECT_EQ(text("settings-firewall-status"), QStringLiteral("Không quản lý ở máy này"));
  EXPECT_FALSE(part<QelButton>("settings-firewall-fix")->isVisibleTo(dialog));
}

TEST_F(SettingsDialogTest, FirewallIsProbedOnceForTwoOpeningsWithin30sAndAllowRepairs) {
  // The answer is set before the dialog opens, because opening is what starts the probe.
  runner.answer("0 0 0");
  open();
  EXPECT_EQ(runner.runs(), 1);
  EXPECT_EQ(text("settings-firewall-status"), QStringLiteral("Chưa cho phép"));
  auto* fix = part<QelButton>("settings-firewall-fix");
  ASSERT_TRUE(fix->isVisibleTo(dialog));
  EXPECT_EQ(fix->label(), QStringLiteral("Cho phép"));
  close();

  // 29 s after the probe it is still young enough; 2 s later it is 31 s old, past the limit of 30.
  fx.clock.advance(29'000);
  open();
  EXPECT_EQ(runner.runs(), 1) << "a probe younger than 30 s is reused";
  close();
  fx.clock.advance(2'000);
  open();
  EXPECT_EQ(runner.runs(), 2) << "older than 30 s: probed again";

  // Allow: the repair runs, then a new probe, whose result the row shows.
  runner.answer("3 0 0");
  click(part<QelButton>("settings-firewall-fix"));
  // Two runs are already counted, and the repair and the new probe bring at least two more. The
  // count is part of the wait so that idle flags alone do not end it.
  ASSERT_TRUE(runUntil([&] { return !guard->fixing() && !guard->checking() && runner.runs() >= 4; }));
  spin();
  // The new answer allows the local subnet only, so the button does not go away but now offers to
  // widen the rule.
  EXPECT_EQ(text("settings-firewall-status"), QStringLiteral("Chỉ mạng con này"));
  EXPECT_EQ(part<QelButton>("settings-firewall-fix")->label(), QStringLiteral("Mở rộng"));
}

TEST_F(SettingsDialogTest, PairedDevicesListAndForgetWithTheHoldButton) {
  open();
  EXPECT_TRUE(shown("settings-paired-none"));
  remember("tab-a", QStringLiteral("Tab A"));
  remember("tab-b", QStringLiteral("Tab B"));
  EXPECT_FALSE(shown("settings-paired-none"));
  auto* hold = part<app::ui::QelHoldButton>("forget-tab-a");
  ASSERT_NE(hold, nullptr);
  EXPECT_TRUE(hold->compact());
  EXPECT_EQ(hold->label(), QStringLiteral("Giữ để quên"));
  // The name is set apart from the sentence it is read in.
  EXPECT_EQ(hold->accessibleName(), QStringLiteral("Nhấn giữ 1 giây để quên \u2068Tab A\u2069"));
  auto* rowA = part<app::ui::SettingsRow>("settings-device-tab-a");
  ASSERT_NE(rowA, nullptr);
  EXPECT_EQ(rowA->findChild<QelElidedText*>("state")->text(), QStringLiteral("Ngoại tuyến"));
  EXPECT_NE(part<app::ui::QelHoldButton>("forget-tab-b"), nullptr);

  // A short press forgets nothing.
  QTest::mousePress(hold, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  // 400 ms of the 1000 ms hold, then 500 ms after the release, so a hold that kept running would
  // have nearly ended; both devices must still be there.
  pass(400);
  QTest::mouseRelease(hold, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  pass(500);
  EXPECT_EQ(fx.trust->entries().size(), 2);

  QTest::mousePress(hold, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  pass(1020);
  // The hold only starts the forgetting, which runs asynchronously, so the store is waited for
  // before the dialog is told.
  ASSERT_TRUE(runUntil([&] { return fx.trust->entries().size() == 1; }));
  changed();
  testing_support::settle();
  // Removing the row also removes the button that was pressed, which is why no release is sent
  // after this hold.
  EXPECT_EQ(part<app::ui::QelHoldButton>("forget-tab-a"), nullptr) << "its row is gone";
  EXPECT_NE(part<app::ui::QelHoldButton>("forget-tab-b"), nullptr);
  EXPECT_EQ(fx.trust->entries().first().first, QStringLiteral("tab-b"));
}

TEST_F(SettingsDialogTest, DriverStatusTouchAndRestartRowsFollowTheDriverInfo) {
  open();
  auto* vd = fx.ctx().vdisplay;
  auto* touch = fx.ctx().touch;
  ASSERT_NE(vd, nullptr);
  ASSERT_NE(touch, nullptr);
  // The first flags and `delivery` are the input, written straight into the services; the texts
  // and the last two flags are what the rows must show.
  struct Case {
    const char* what;
    bool vdd, plugged, audio, hid, touchOff;
    const char* delivery;  // what serves touch and pen
    const char* display;
    const char* speaker;
    const char* touchState;
    bool reenable, restartEnabled;
  };
  // In each case the restart button follows `plugged` alone and the enable button follows
  // `touchOff` alone. The last case shows it: with the driver flag off the display reads as not
  // installed, yet restart stays enabled because the display is plugged.
  const std::vector<Case> cases = {
      {"nothing installed", false, false, false, false, false, "", "chưa cài", "chưa cài", "chưa cài", false, false},
      {"installed, display unplugged", true, false, true, true, false, "", "đã cài", "đã cài", "bình thường", false,
       false},
      {"display plugged", true, true, true, true, false, "", "đang chạy", "đã cài", "bình thường", false, true},
      {"a system HID device", true, true, true, true, false, "device", "đang chạy", "đã cài",
       "bình thường — thiết bị HID của hệ thống, gắn với màn tablet", false, true},
      {"the X pointer", true, true, true, true, false, "pointer", "đang chạy", "đã cài",
       "bình thường — chạm và bút là con trỏ X trên màn tablet", false, true},
      {"a system HID device GNOME binds", true, true, true, true, false, "gnome-device", "đang chạy", "đã cài",
       "bình thường — thiết bị HID của hệ thống, GNOME gắn nó với màn tablet", false, true},
      {"mutter's remote desktop", true, true, true, true, false, "remote-desktop", "đang chạy", "đã cài",
       "bình thường — chạm và bút qua phiên điều khiển từ xa của mutter trên màn tablet", false, true},
      {"mutter's remote desktop before the monitor", true, false, true, true, false, "remote-desktop-waiting",
       "đã cài", "đã cài", "chờ màn tablet — chạm và bút sẽ qua phiên điều khiển từ xa của mutter", false, false},
      {"a system HID device nothing binds", true, true, true, true, false, "device-unbound", "đang chạy", "đã cài",
       "thiết bị HID của hệ thống, không gắn với màn nào", false, true},
      {"touch disabled", true, true, true, true, true, "pointer", "đang chạy", "đã cài", "đang tắt trong Windows", true,
       true},
      {"plugged but the driver flag off", false, true, false, true, true, "", "chưa cài", "chưa cài",
       "đang tắt trong Windows", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vd->vddInstalled = c.vdd;
    vd->isDriverOn = c.plugged;
    vd->audioInstalled = c.audio;
    touch->health.installed = c.hid;
    touch->health.delivery = QString::fromUtf8(c.delivery);
    // A single part carries the disabled flag. When it is set, the row says that touch is off,
    // whatever `delivery` holds.
    touch->health.parts = {app::VirtualHidPart{QStringLiteral("HID\\QEL&Col01"), QStringLiteral("touch"), c.touchOff}};
    // The fields were written directly, so the dialog has to be told before its rows are read.
    changed();
    auto* display = part<app::ui::SettingsStatusRow>("settings-driver-display");
    EXPECT_EQ(display->word(), QString::fromUtf8(c.display));
    EXPECT_EQ(display->toolTip(), display->word());
    EXPECT_EQ(part<app::ui::SettingsStatusRow>("settings-driver-speaker")->word(), QString::fromUtf8(c.speaker));
    EXPECT_EQ(part<app::ui::SettingsStatusRow>("settings-driver-webcam")->word(), QStringLiteral("chưa cài"));
    EXPECT_EQ(text("settings-vtouch-state"), QString::fromUtf8(c.touchState));
    EXPECT_EQ(shown("settings-vtouch-enable"), c.reenable);
    auto* restart = part<QelButton>("settings-vdisplay-restart");
    EXPECT_TRUE(restart->isVisibleTo(dialog));
    EXPECT_EQ(restart->isEnabled(), c.restartEnabled);
  }
  // Re-enable opens the virtual touch dialog over this one.
  click(part<QelButton>("settings-vtouch-enable"));
  spin();
  auto* vt = window->findChild<app::ui::VirtualTouchDialog*>();
  ASSERT_NE(vt, nullptr);
  EXPECT_TRUE(vt->isVisible());
  // Only the dialog on top is popped, so the settings below have to survive it.
  app::ui::QelModalRoute::of(vt)->pop();
  testing_support::settle();
  EXPECT_TRUE(dialog->isVisible()) << "the settings stay open";
  vd->isDriverOn = false;
  touch->health = {};
}

TEST_F(SettingsDialogTest, SevenVersionTapsToggleDeveloperModeWithATwoSecondNote) {
  open();
  ASSERT_FALSE(fx.c->devMode());
  EXPECT_FALSE(shown("settings-developer"));
  tapVersion(6);
  EXPECT_FALSE(fx.c->devMode());
  EXPECT_FALSE(shown("settings-note"));
  tapVersion(1);
  EXPECT_TRUE(fx.c->devMode());
  // The seventh tap switches the mode and starts the count again at 0, so the next switch takes
  // another seven.
  EXPECT_EQ(dialog->versionTaps(), 0);
  EXPECT_TRUE(shown("settings-developer"));
  EXPECT_EQ(dialog->blockTitles().last(), QStringLiteral("Nhà phát triển"));
  EXPECT_TRUE(shown("settings-note"));
  EXPECT_EQ(dialog->note(), QStringLiteral("Đã bật chế độ nhà phát triển"));

  // The second note within 2 s replaces the first and stays its full 2 s.
  fx.clock.advance(1'000);
  tapVersion(7);
  EXPECT_FALSE(fx.c->devMode());
  EXPECT_FALSE(shown("settings-developer"));
  EXPECT_EQ(dialog->note(), QStringLiteral("Đã tắt chế độ nhà phát triển"));
  // This is 2.5 s after the first note but 1.5 s after the second. A timer left over from the
  // first would have cleared the note at 2 s.
  fx.clock.advance(1'500);
  spin();
  EXPECT_TRUE(dialog->note().has_value()) << "restarted with the second note";
  // 1.5 s and 0.6 s make 2.1 s since the second note, just past its time.
  fx.clock.advance(600);
  spin();
  EXPECT_FALSE(dialog->note().has_value());
  EXPECT_FALSE(shown("settings-note"));

  // The count does not survive closing the dialog.
  tapVersion(4);
  close();
  open();
  EXPECT_EQ(dialog->versionTaps(), 0);
  // Four taps before closing and four after would make eight, enough for a switch if the count
  // were kept. It is not, so three more are needed to reach seven.
  tapVersion(4);
  EXPECT_FALSE(fx.c->devMode());
  tapVersion(3);
  EXPECT_TRUE(fx.c->devMode());
}

TEST_F(SettingsDialogTest, DeveloperRowsShowAndChangeWhatTheyName) {
  // Switched on ahead of opening, so the developer block is there from the start and no version
  // taps are needed.
  fx.c->setDevMode(true);
  open();
  ASSERT_TRUE(shown("settings-developer"));
  const bool log = fx.c->showLog();
  EXPECT_EQ(sw("settings-show-log")->value(), log);
  click(sw("settings-show-log"));
  EXPECT_EQ(fx.c->showLog(), !log);
  EXPECT_EQ(sw("settings-show-log")->value(), !log);

  auto* vd = fx.ctx().vdisplay;
  // The field is set by hand to reach both looks of the row: muted text with an offer to turn the
  // driver on, then title colour with an offer to turn it off.
  vd->isDriverOn = false;
  changed();
  EXPECT_TRUE(text("settings-driver-text").startsWith(QStringLiteral("Màn ảo: ")));
  EXPECT_EQ(part<QelElidedText>("settings-driver-text")->colour(), app::QelColors::textMuted());
  EXPECT_EQ(part<QelButton>("settings-driver-toggle")->label(), QStringLiteral("Bật driver"));
  vd->isDriverOn = true;
  changed();
  EXPECT_EQ(part<QelElidedText>("settings-driver-text")->colour(), app::QelColors::textTitle());
  EXPECT_EQ(part<QelButton>("settings-driver-toggle")->label(), QStringLiteral("Tắt driver"));
  vd->isDriverOn = false;

  // The switch sits in the block it controls, so turning it off takes the whole block away with
  // it.
  click(sw("settings-dev-mode"));
  EXPECT_FALSE(fx.c->devMode());
  EXPECT_FALSE(shown("settings-developer"));
}

TEST(SettingsTextsTest, DriverStatusWordsAreShownInTheLanguage) {
  testing_support::qtApp();
  struct Case {
    const char* status;
    const char* vi;
    const char* en;
  };
  // Known words change with the language. One the function does not know, such as the error with
  // its number, passes through unchanged in both.
  const std::vector<Case> cases = {
      {"ĐANG BẬT", "đang bật", "on"},
      {"ĐANG TẮT", "đang tắt", "off"},
      {"Đang kiểm tra...", "Đang kiểm tra...", "Checking..."},
      {"LỖI 31", "LỖI 31", "LỖI 31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::ui::shownDriverStatus(QString::fromUtf8(c.status)), QString::fromUtf8(c.vi));
    // English lasts only to the end of this round, so the check above it runs in Vietnamese again
    // for the next word.
    testing_support::English english;
    EXPECT_EQ(app::ui::shownDriverStatus(QString::fromUtf8(c.status)), QString::fromUtf8(c.en));
  }
}

// The update row depends on how the program was installed; the other rows of the block must be
// there without it.
TEST_F(SettingsDialogTest, WithoutAnInstallFlavourTheAboutBlockHasNoUpdateRow) {
  open();
  EXPECT_FALSE(shown("settings-update"));
  EXPECT_TRUE(shown("settings-version"));
  EXPECT_FALSE(text("settings-version-text").isEmpty());
  for (const char* row : {"settings-report", "settings-log-folder", "settings-guide", "settings-licenses"})
    EXPECT_TRUE(shown(QString::fromLatin1(row))) << row;
}

// Stands in for the desktop: it keeps each path it is asked to open and reports success, so no
// file manager starts during the test.
class RecordingFolders : public app::FolderShell {
 public:
  QCoro::Task<app::FolderPick> pickFolder(QString) override { co_return app::FolderPick{}; }
  QCoro::Task<app::FolderOpen> openFolder(QString path) override {
    opened << path;
    co_return app::FolderOpen{true, QString()};
  }
  QStringList opened;
};

TEST_F(SettingsDialogTest, AboutRowsOpenTheReportTheLogFolderTheGuideAndTheLicences) {
  RecordingFolders folders;
  // The controller gets a plain pointer to a local object, so it is set back to null at the end,
  // before that object goes out of scope.
  fx.ctx().deps.folders = &folders;
  open();
  auto tapRow = [&](const char* name) {
    auto* row = part<app::ui::SettingsTapRow>(QString::fromLatin1(name));
    ASSERT_NE(row, nullptr) << name;
    click(row->area());
    spin();
  };
  // Closes the dialog that holds `w` and lets the closing finish, so that a later search in the
  // window does not find the old one.
  auto popTop = [&](QWidget* w) {
    ASSERT_NE(w, nullptr);
    app::ui::QelModalRoute::of(w)->pop();
    testing_support::settle();
  };

  tapRow("settings-report");
  auto* report = window->findChild<app::ui::ReportDialog*>();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->isVisible());
  popTop(report);

  tapRow("settings-log-folder");
  // Opening the folder is asynchronous, unlike the dialogs, which can be looked up right after the
  // tap.
  ASSERT_TRUE(runUntil([&] { return folders.opened.size() == 1; }));

  tapRow("settings-licenses");
  auto* licences = window->findChild<app::ui::LicensesDialog*>();
  ASSERT_NE(licences, nullptr);
  EXPECT_TRUE(licences->isVisible());
  popTop(licences);

  // The quick guide is the information dialog; its report entry opens the report dialog.
  tapRow("settings-guide");
  auto* info = window->findChild<app::ui::InfoDialog*>();
  ASSERT_NE(info, nullptr);
  auto* reportEntry = info->findChild<QWidget*>(QStringLiteral("info-report"));
  ASSERT_NE(reportEntry, nullptr);
  click(reportEntry);
  testing_support::settle();
  // The entry replaces the information dialog instead of stacking on it, so only the report is
  // left over the settings.
  EXPECT_EQ(window->findChild<app::ui::InfoDialog*>(), nullptr) << "the information dialog made way";
  // Searched for again because the first report dialog was closed above; the old pointer must not
  // be used any more.
  report = window->findChild<app::ui::ReportDialog*>();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->isVisible());
  popTop(report);
  EXPECT_TRUE(dialog && dialog->isVisible()) << "the settings stay open underneath";
  fx.ctx().deps.folders = nullptr;
}

}  // namespace
}  // namespace settings_test
