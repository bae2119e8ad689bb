/*
 * Builds the settings dialog and keeps its controls in step with the controller, the UI settings,
 * the firewall guard and the updater, which hold the real values. build() makes the widgets, many
 * of them blank, and refresh() then fills them; a language or theme change runs both again, while
 * the other change signals go to the refresh methods alone. A control's callback writes to its
 * service, and the resulting value returns to the screen through a refresh. Slow work such as a
 * firewall fix is spawned as a task and not awaited. The services are held by reference and must
 * outlive the dialog.
 */
#include "app/ui/shell/settings/settings_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/services/settings/ui_settings.h"
#include "app/services/update/app_updater.h"
#include "app/ui/kit/buttons/hold_button.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/dialogs/virtual_touch_dialog.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/shell/about/info_dialog.h"
#include "app/ui/shell/about/licenses_dialog.h"
#include "app/ui/shell/report/log_folder.h"
#include "app/ui/shell/report/report_dialog.h"
#include "app/ui/shell/settings/settings_rows.h"
#include "app/ui/shell/update/update_views.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

constexpr int kBlockGap = 20;

// Read at each call and not kept as a constant, because the theme flag can change while the
// program runs.
QColor strongColour() { return app::QelColors::light ? QColor(Qt::black) : QColor(Qt::white); }

// Picks the text at the moment of the call, so a label keeps the language it was made in. This is
// why a language change has to go through build().
QString tr2(const char* vi, const char* en) { return app::tr(QString::fromUtf8(vi), QString::fromUtf8(en)); }

// A trailing view of an icon, or of a text.
QWidget* iconView(const QString& glyph, int side = 16) { return new SettingsIcon(glyph, side); }

}  // namespace

// Depends on its arguments and the current theme and language. A running fix outranks the rest,
// then comes the narrow case, and the plain status is read last. For example, allowed with wide
// false gives "This subnet only" and a Widen button, while allowed with wide true gives "Allowed"
// and no button.
FirewallLine firewallLine(FirewallStatus status, bool wide, bool checking, bool fixing, bool unmanaged) {
  FirewallLine line;
  const QColor muted = app::QelColors::textMuted();
  const QColor body = app::QelColors::textBody();
  const bool narrow = status == FirewallStatus::allowed && !wide;
  if (fixing) {
    line.text = tr2("Đang cho phép…", "Allowing…");
    line.colour = muted;
  } else if (narrow) {
    line.text = tr2("Chỉ mạng con này", "This subnet only");
    line.colour = body;
  } else {
    switch (status) {
      case FirewallStatus::unknown:
        // Settled: nothing here to read or repair, so no probe will ever say more.
        line.text = unmanaged && !checking ? tr2("Không quản lý ở máy này", "Not managed here")
                                           : tr2("Đang kiểm…", "Checking…");
        line.colour = muted;
        break;
      case FirewallStatus::allowed:
        line.text = tr2("Đã cho phép", "Allowed");
        line.colour = strongColour();
        break;
      case FirewallStatus::missing:
        line.text = tr2("Chưa cho phép", "Not allowed");
        line.colour = body;
        break;
      case FirewallStatus::blocked:
        line.text = tr2("Đang chặn QEL", "Blocking QEL");
        line.colour = body;
        break;
      case FirewallStatus::error:
        line.text = tr2("Không kiểm được", "Unknown");
        line.colour = muted;
        break;
    }
  }
  // Kept visible during a fix whatever the status is, so the row holds its layout; buttonEnabled
  // takes the action away instead. Outside a fix, unknown and error offer no button.
  line.button = fixing || narrow || status == FirewallStatus::missing || status == FirewallStatus::blocked;
  // narrow does not depend on fixing, so while the status holds, a widening under way keeps the
  // label Widen and does not jump to Allow.
  line.buttonLabel = narrow ? tr2("Mở rộng", "Widen") : tr2("Cho phép", "Allow");
  line.buttonEnabled = !checking && !fixing;
  return line;
}

// Installed is tested first, so a driver reported as running but not installed still reads as not
// installed. The words are lowered here because they stand as a state beside a label, not as a
// title.
DriverState driverState(bool installed, bool running) {
  if (!installed) return {tr2("Chưa cài", "Not installed").toLower(), app::QelColors::textMuted()};
  if (!running) return {tr2("Đã cài", "Installed").toLower(), app::QelColors::textBody()};
  return {tr2("Đang chạy", "Running").toLower(), strongColour()};
}

// The controller's status is matched character for character against fixed Vietnamese texts. If
// the wording changes there and not here, the Vietnamese shows in English mode too, since an
// unknown text is returned as it came.
QString shownDriverStatus(const QString& status) {
  if (status == QString::fromUtf8("ĐANG BẬT")) return tr2("đang bật", "on");
  if (status == QString::fromUtf8("ĐANG TẮT")) return tr2("đang tắt", "off");
  if (status == QString::fromUtf8("Đang kiểm tra...")) return tr2("Đang kiểm tra...", "Checking...");
  return status;
}

// ---- dialog ----

SettingsDialog::SettingsDialog(DashboardController& controller, SettingsServices services, QWidget* parent)
    : ModalDialogFrame(QStringLiteral("gear"), tr2("Cài đặt chung", "Settings"), new QWidget, kMaxWidth, parent),
      controller_(controller),
      ui_(services.ui ? *services.ui : UiSettings::instance()),
      firewall_(services.firewall ? *services.firewall : FirewallGuard::instance()),
      updater_(services.updater ? *services.updater : AppUpdater::instance()) {
  setObjectName(QStringLiteral("settings-dialog"));
  // build() adds its content to this layout, so the layout must exist before the first call.
  auto* fill = new QVBoxLayout(body());
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);
  build();

  // A language or theme change shows at once: every text and colour is made again.
  connect(&ui_, &UiSettings::changed, this, [this] {
    setTitle(tr2("Cài đặt chung", "Settings"));
    build();
    update();
  });
  // Connected after build(), since these slots write to widgets that build() makes, and before the
  // two requests below, so that a change they signal is not missed.
  connect(&controller_, &DashboardController::changed, this, &SettingsDialog::refresh);
  connect(&firewall_, &FirewallGuard::changed, this, &SettingsDialog::refreshFirewall);
  connect(&updater_, &AppUpdater::changed, this, &SettingsDialog::refreshUpdate);

  // Neither request is awaited: the dialog opens with the values known now and is corrected by the
  // change signals.
  app::spawn(controller_.refreshDriverInfo());
  app::spawn(firewall_.check(kFirewallMaxAgeMs));
}

SettingsDialog::~SettingsDialog() = default;

// The card's rectangle is mapped into the dialog's coordinates, because the event's position is
// given in those. An ignored press travels on to the parent widget.
void SettingsDialog::mousePressEvent(QMouseEvent* e) {
  // A press on the card stays on it; only the barrier closes.
  if (QRect(card()->mapTo(this, QPoint(0, 0)), card()->size()).contains(e->position().toPoint())) {
    e->accept();
    return;
  }
  e->ignore();
}

// isHidden() tells whether a block was hidden explicitly, so the titles are right even before the
// dialog is on screen, when isVisible() would be false for each block. The developer block drops
// out this way while developer mode is off.
QStringList SettingsDialog::blockTitles() const {
  QStringList out;
  if (!content_) return out;
  for (auto* block : content_->findChildren<SettingsBlock*>(Qt::FindDirectChildrenOnly))
    if (!block->isHidden()) out << block->title();
  return out;
}

// Runs once from the constructor and again at each UI settings change. The block methods overwrite
// the member pointers to the controls, so a control's pointer copied elsewhere before a rebuild
// would still refer to the old content.
void SettingsDialog::build() {
  if (content_) {
    // Out of the body at once, deleted later: the change may come from one of its controls.
    QWidget* old = content_;
    old->hide();
    // Losing its parent also takes the old content out of the body's layout, so the new content
    // does not have to share the space with it until the event loop deletes it.
    old->setParent(nullptr);
    old->deleteLater();
  }
  // The old rows stay alive until the deferred delete runs, so their guarded pointers are not null
  // yet. Left in the map, they would be taken for current rows by refreshPaired() and moved into
  // the new card with their old colours and language.
  pairedRows_.clear();
  auto* content = new QWidget;
  content_ = content;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kBlockGap);
  // The list's order is the order on screen. A braced list is evaluated from left to right, so the
  // blocks are also made in this order.
  for (SettingsBlock* block : {appearanceBlock(), startupBlock(), connectionBlock(), pairedBlock(), driverBlock(),
                               aboutBlock(), developerBlock()}) {
    block->setParent(content);
    column->addWidget(block);
  }
  body()->layout()->addWidget(content);
  // The blocks leave many switches off and texts empty; this puts in the real values before
  // control returns to the event loop and the next paint.
  refresh();
}

SettingsBlock* SettingsDialog::appearanceBlock() {
  auto* block = new SettingsBlock(tr2("Giao diện", "Appearance"));
  block->setObjectName(QStringLiteral("settings-appearance"));
  // The option values are the ones light() returns, false for dark and true for light, so the
  // callback can hand the picked value straight back.
  theme_ = new QelDropdownPill(ui_.light(), {{false, tr2("Tối", "Dark")}, {true, tr2("Sáng", "Light")}},
                               [this](const QVariant& v) { ui_.setLight(v.toBool()); });
  theme_->setObjectName(QStringLiteral("settings-theme"));
  block->add(new SettingsRow(tr2("Chủ đề", "Theme"), theme_));
  // The language names stay out of tr2(), so each one is readable to a user who does not know the
  // language now in force.
  language_ = new QelDropdownPill(ui_.language(),
                                  {{QStringLiteral("vi"), QString::fromUtf8("Tiếng Việt")},
                                   {QStringLiteral("en"), QStringLiteral("English")}},
                                  [this](const QVariant& v) { ui_.setLanguage(v.toString()); });
  language_->setObjectName(QStringLiteral("settings-language"));
  block->add(new SettingsRow(tr2("Ngôn ngữ", "Language"), language_));
  return block;
}

SettingsBlock* SettingsDialog::startupBlock() {
  auto* block = new SettingsBlock(tr2("Khởi động", "Startup"));
  block->setObjectName(QStringLiteral("settings-startup"));
  // The task is not awaited. The next refresh sets the switch from launchAtStartup() again, so it
  // falls back if the controller did not take the change.
  startup_ = new QelSwitch(controller_.launchAtStartup(),
                           [this](bool on) { app::spawn(controller_.setLaunchAtStartup(on)); });
  startup_->setObjectName(QStringLiteral("settings-startup-switch"));
  block->add(new SettingsRow(
      tr2("Khởi động khi đăng nhập", "Start at login"), startup_,
      tr2("Mỗi lần bạn đăng nhập, desktop mở QEL thu nhỏ (mục tự khởi động qel-host.desktop trong thư mục "
          "autostart của bạn). Tắt đi thì mục đó bị xoá.",
          "Each time you log in, the desktop starts QEL minimised (the autostart entry qel-host.desktop in your "
          "autostart folder). Turning it off removes that entry.")));
  // The enum travels as an int inside the QVariant. The start value, the options and the
  // setValue() call in refresh() must use the same cast, or the current choice would not match an
  // option.
  closeAction_ = new QelDropdownPill(static_cast<int>(controller_.closeAction()),
                                     {{static_cast<int>(CloseAction::ask), tr2("Hỏi", "Ask")},
                                      {static_cast<int>(CloseAction::tray), tr2("Xuống khay", "Minimize to tray")},
                                      {static_cast<int>(CloseAction::exit), tr2("Thoát", "Exit")}},
                                     [this](const QVariant& v) {
                                       controller_.setCloseAction(static_cast<CloseAction>(v.toInt()));
                                     });
  closeAction_->setObjectName(QStringLiteral("settings-close-action"));
  block->add(new SettingsRow(tr2("Khi đóng cửa sổ", "When closing the window"), closeAction_));
  return block;
}

SettingsBlock* SettingsDialog::connectionBlock() {
  auto* block = new SettingsBlock(tr2("Kết nối", "Connection"));
  block->setObjectName(QStringLiteral("settings-connection"));
  // The reference to the pointer lets the helper fill the member that refresh() later writes to;
  // each switch starts off and gets its real state from there. The helper captures block by
  // reference and must not be kept beyond this method, whereas onChanged is moved into the switch
  // and lives on with it.
  auto addSwitch = [&](QelSwitch*& into, const char* key, const QString& label, std::function<void(bool)> onChanged) {
    into = new QelSwitch(false, std::move(onChanged));
    into->setObjectName(QString::fromLatin1(key));
    block->add(new SettingsRow(label, into));
  };
  addSwitch(usb_, "settings-usb", tr2("USB (cáp)", "USB (cable)"), [this](bool on) { controller_.setUsbEnabled(on); });
  addSwitch(lan_, "settings-lan", QStringLiteral("Wi-Fi"), [this](bool on) { controller_.setLanEnabled(on); });
  addSwitch(wifiDirect_, "settings-wifi-direct", QStringLiteral("Wi-Fi Direct"),
            [this](bool on) { controller_.setWifiDirectEnabled(on); });
  // The two role codes go to the controller unchanged and must be the ones wifiDirectRole()
  // returns, or the pill has no option for the current value.
  role_ = new QelDropdownPill(controller_.wifiDirectRole(),
                              {{QStringLiteral("wgo"), tr2("PC làm chủ nhóm", "PC hosts")},
                               {QStringLiteral("ago"), tr2("Android làm chủ nhóm", "Android hosts")}},
                              [this](const QVariant& v) { controller_.setWifiDirectRole(v.toString()); });
  role_->setObjectName(QStringLiteral("settings-wfd-role"));
  // Kept as a member because refresh() hides the whole row, not just the pill, while Wi-Fi Direct
  // is off.
  roleRow_ = new SettingsRow(tr2("Vai Wi-Fi Direct", "Wi-Fi Direct role"), role_,
                             tr2("PC làm chủ nhóm: nhiều máy Android nối cùng lúc qua Wi-Fi Direct.",
                                 "PC hosts: several Android devices can join over Wi-Fi Direct."),
                             true);
  roleRow_->setObjectName(QStringLiteral("settings-wfd-role-row"));
  block->add(roleRow_);
  addSwitch(autoConnect_, "settings-auto-connect", tr2("Tự động kết nối", "Auto-connect"),
            [this](bool on) { controller_.setAutoConnect(on); });
  addSwitch(autoScreen_, "settings-auto-screen", tr2("Tự bật stream màn hình", "Auto-start screen stream"),
            [this](bool on) { controller_.setAutoStartScreen(on); });
  addSwitch(askSwitch_, "settings-ask-switch", tr2("Hỏi trước khi chuyển luồng", "Ask before switching stream"),
            [this](bool on) { controller_.setAskBeforeSwitchStream(on); });

  // The firewall: status text and, when it can help, Allow or Widen.
  auto* trailing = new QWidget;
  auto* line = new QHBoxLayout(trailing);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  // The text and the pill beside it start blank. refreshFirewall() sets text, colour, label,
  // visibility and action together from one FirewallLine, so they cannot describe different
  // states.
  firewallStatus_ = settingsText(QString(), 12, app::QelColors::textMuted());
  firewallStatus_->setObjectName(QStringLiteral("settings-firewall-status"));
  firewallStatus_->setAlignment(Qt::AlignRight);
  firewallStatus_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  firewallFix_ = settingsPill(QString(), {});
  firewallFix_->setObjectName(QStringLiteral("settings-firewall-fix"));
  line->addWidget(firewallStatus_);
  line->addWidget(firewallFix_);
  auto* fw = new SettingsRow(
      tr2("Tường lửa (firewalld)", "Firewall (firewalld)"), trailing,
      tr2("Tablet nối VÀO máy tính qua Wi-Fi, Wi-Fi Direct hoặc cáp USB, nên tường lửa phải cho QEL nhận kết nối. "
          "\"Cho phép\" mở các cổng của QEL (không cổng nào khác) trong các vùng (zone) firewalld đang dùng, và cần "
          "quyền quản trị: hệ thống sẽ hỏi mật khẩu. Máy không chạy firewalld thì không có gì phải mở.",
          "The tablet connects TO this PC over Wi-Fi, Wi-Fi Direct or the USB cable, so the firewall must let QEL "
          "accept connections. \"Allow\" opens QEL's ports (and no others) in the firewalld zones in use and needs "
          "administrator rights: the system asks for your password. Without firewalld there is nothing to open."));
  fw->setObjectName(QStringLiteral("settings-firewall"));
  block->add(fw);
  return block;
}

SettingsBlock* SettingsDialog::pairedBlock() {
  paired_ = new SettingsBlock(
      tr2("Thiết bị đã ghép", "Paired devices"),
      tr2("Thiết bị đã ghép nối không dây không cần mã. Nối qua cáp USB là tự ghép luôn (không cần mã). Quên = lần "
          "nối sau phải ghép lại: cắm cáp, hoặc gõ mã ghép hiện trên điện thoại / tablet.",
          "Paired devices connect wirelessly without a code. Connecting over a USB cable pairs automatically (no "
          "code). Forget = the next connection must pair again: plug in the cable, or type the code shown on the "
          "phone / tablet."));
  paired_->setObjectName(QStringLiteral("settings-paired"));
  auto* none = new SettingsRow(settingsText(tr2("Chưa có thiết bị nào", "No devices yet"), 13,
                                            app::QelColors::textMuted()),
                               nullptr);
  none->setObjectName(QStringLiteral("settings-paired-none"));
  pairedEmpty_ = none;
  // This row goes in first and is hidden, not removed, when there are devices. refreshPaired()
  // relies on that and counts the device rows from position 1.
  paired_->add(none);
  return paired_;
}

SettingsBlock* SettingsDialog::driverBlock() {
  auto* block = new SettingsBlock(tr2("Driver QEL", "QEL drivers"));
  block->setObjectName(QStringLiteral("settings-drivers"));
  auto* grid = new QWidget;
  grid->setObjectName(QStringLiteral("settings-driver-grid"));
  auto* cells = new QGridLayout(grid);
  cells->setContentsMargins(0, 2, 0, 2);
  cells->setHorizontalSpacing(0);
  cells->setVerticalSpacing(0);
  const QString labels[4] = {tr2("Màn hình ảo", "Virtual display"), tr2("Loa ảo", "Virtual speaker"),
                             tr2("Micro ảo", "Virtual mic"), tr2("Webcam ảo", "Virtual webcam")};
  const char* keys[4] = {"settings-driver-display", "settings-driver-speaker", "settings-driver-mic",
                         "settings-driver-webcam"};
  // Two columns filled row by row: index 2, the mic, lands at row 1, column 0. refresh() addresses
  // the same four rows by number, so a new order here must be made there too.
  for (int i = 0; i < 4; ++i) {
    statusRows_[i] = new SettingsStatusRow(labels[i]);
    statusRows_[i]->setObjectName(QString::fromLatin1(keys[i]));
    cells->addWidget(statusRows_[i], i / 2, i % 2);
  }
  cells->setColumnStretch(0, 1);
  cells->setColumnStretch(1, 1);
  block->add(grid);

  // Virtual touch.
  auto* touchTrailing = new QWidget;
  auto* touchLine = new QHBoxLayout(touchTrailing);
  touchLine->setContentsMargins(0, 0, 0, 0);
  touchLine->setSpacing(8);
  // Starts empty. refresh() picks the text and colour, and shows the button beside it only when
  // the device is installed but its touch is switched off.
  touchState_ = settingsText(QString(), 12, app::QelColors::textBody());
  touchState_->setObjectName(QStringLiteral("settings-vtouch-state"));
  touchState_->setAlignment(Qt::AlignRight);
  touchState_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  touchEnable_ = settingsPill(tr2("Bật lại", "Re-enable"), [this] {
    app::spawn(showVirtualTouchDialog(QPointer<QWidget>(this), controller_));
  });
  touchEnable_->setObjectName(QStringLiteral("settings-vtouch-enable"));
  touchLine->addWidget(touchState_);
  touchLine->addWidget(touchEnable_);
  auto* touch = new SettingsRow(
      tr2("Cảm ứng ảo", "Virtual touch"), touchTrailing,
      tr2("Thiết bị cảm ứng / bút ảo nhận chạm và bút từ tablet. Bị tắt trong Device Manager thì chạm từ tablet "
          "không vào được Windows (chỉ còn chạm giữ = chuột phải). Bật lại cần quyền quản trị (UAC).",
          "The virtual touch / pen device receives touch and pen from the tablet. If it is disabled in Device "
          "Manager, tablet touch does not reach Windows (only long-press = right-click works). Re-enabling needs "
          "administrator permission (UAC)."));
  touch->setObjectName(QStringLiteral("settings-vtouch"));
  block->add(touch);

  // Restart of the virtual display.
  auto* restartTrailing = new QWidget;
  auto* restartLine = new QHBoxLayout(restartTrailing);
  restartLine->setContentsMargins(0, 0, 0, 0);
  restartLine->setSpacing(6);
  // Has no action yet: refresh() gives it one only while the virtual display is plugged and no
  // restart is running.
  restart_ = settingsPill(tr2("Khởi động lại", "Restart"), {}, StockIcon{0xE531});
  restart_->setObjectName(QStringLiteral("settings-vdisplay-restart"));
  // Takes the pill's place during a restart. refresh() shows exactly one of the two, so they can
  // share one line.
  auto* busy = new QWidget;
  busy->setObjectName(QStringLiteral("settings-vdisplay-restarting"));
  auto* busyLine = new QHBoxLayout(busy);
  busyLine->setContentsMargins(0, 0, 0, 0);
  busyLine->setSpacing(6);
  auto* spinner = new app::QelSpinner(app::QelColors::textBody(), true);
  spinner->setFixedSize(13, 13);
  busyLine->addWidget(spinner);
  auto* busyText = settingsText(tr2("Đang khởi động lại…", "Restarting…"), 12, app::QelColors::textBody());
  busyText->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  busyLine->addWidget(busyText);
  restarting_ = busy;
  restartLine->addWidget(restart_);
  restartLine->addWidget(busy);
  auto* restartRow = new SettingsRow(
      tr2("Màn ảo", "Virtual display"), restartTrailing,
      tr2("Màn ảo chỉ chạy khi đang stream màn hình — nút Khởi động lại sáng khi màn ảo đang chạy.",
          "The virtual display runs only while streaming — Restart is available while it runs."));
  restartRow->setObjectName(QStringLiteral("settings-vdisplay"));
  block->add(restartRow);
  return block;
}

SettingsBlock* SettingsDialog::aboutBlock() {
  auto* block = new SettingsBlock(tr2("Giới thiệu", "About"));
  block->setObjectName(QStringLiteral("settings-about"));
  version_ = new QelElidedText(QString(), app::QelType::mono(12, app::QelColors::textBody()).font(),
                               app::QelColors::textBody());
  version_->setObjectName(QStringLiteral("settings-version-text"));
  version_->setAlignment(Qt::AlignRight);
  // Looks like a plain information row, but tapVersion() counts the taps on it to switch developer
  // mode.
  auto* version = new SettingsTapRow(tr2("Phiên bản", "Version"), [this] { tapVersion(); }, version_);
  version->setObjectName(QStringLiteral("settings-version"));
  block->add(version);

  auto* update = new UpdateRow(updater_, controller_);
  update->setObjectName(QStringLiteral("settings-update"));
  updateRow_ = update;
  block->add(update);

  // The note's row is there from the start and hidden while note_ is empty, so showing a note does
  // not change the structure of the block.
  noteText_ = settingsText(QString(), 12, app::QelColors::textMuted(), 400, 2);
  auto* note = new SettingsRow(noteText_, nullptr);
  note->setObjectName(QStringLiteral("settings-note"));
  block->add(note);

  // A plain pointer copy, so that the function returned below can hold the controller without
  // holding this dialog.
  DashboardController* controller = &controller_;
  // Works in two stages. Calling it, while this dialog is alive, looks up the window. The function
  // it returns holds just that guarded pointer and the controller, so it can run later; the
  // controller must still exist by then.
  auto reportOpener = [this, controller] {
    // The report dialog opens over the window, also when this dialog has closed meanwhile.
    QPointer<QWidget> where(window());
    return [where, controller] { app::spawn(showQelReportDialog(where, *controller)); };
  };
  // Both stages run within the tap: the window is looked up and the report dialog is opened at
  // once.
  auto* report = new SettingsTapRow(tr2("Báo lỗi", "Report a problem"), [reportOpener] { reportOpener()(); },
                                    iconView(QStringLiteral("bug"), 16));
  report->setObjectName(QStringLiteral("settings-report"));
  block->add(report);
  auto* logs = new SettingsTapRow(tr2("Thư mục nhật ký", "Log folder"),
                                  [this] { app::spawn(openLogFolderFrom(window(), &controller_)); },
                                  iconView(QStringLiteral("folder-open")));
  logs->setObjectName(QStringLiteral("settings-log-folder"));
  block->add(logs);
  auto* guide = new SettingsTapRow(tr2("Hướng dẫn nhanh", "Quick guide"),
                                   [this, reportOpener] {
                                     // Just the first stage runs here. The guide gets the second
                                     // as a callback, which does not touch this dialog and so
                                     // stays usable after it has gone.
                                     app::spawn(showQelInfoDialog(QPointer<QWidget>(this), reportOpener()));
                                   },
                                   iconView(QStringLiteral("chev-r")));
  guide->setObjectName(QStringLiteral("settings-guide"));
  block->add(guide);
  auto* licenses = new SettingsTapRow(tr2("Giấy phép bên thứ ba", "Third-party licenses"),
                                      [this] { app::spawn(showQelLicensesDialog(QPointer<QWidget>(this))); },
                                      iconView(QStringLiteral("chev-r")));
  licenses->setObjectName(QStringLiteral("settings-licenses"));
  block->add(licenses);
  return block;
}

// Built in either mode and hidden by refresh() while developer mode is off, so refresh() can write
// to these controls without first checking that they exist.
SettingsBlock* SettingsDialog::developerBlock() {
  developer_ = new SettingsBlock(tr2("Nhà phát triển", "Developer"));
  developer_->setObjectName(QStringLiteral("settings-developer"));
  // The switch's new position is dropped, because toggleLog() takes none; refresh() sets the
  // switch from showLog() again.
  showLog_ = new QelSwitch(false, [this](bool) { controller_.toggleLog(); });
  showLog_->setObjectName(QStringLiteral("settings-show-log"));
  developer_->add(new SettingsRow(tr2("Hiện log dev", "Show dev log"), showLog_));
  driverText_ = settingsText(QString(), 13, app::QelColors::textTitle());
  driverText_->setObjectName(QStringLiteral("settings-driver-text"));
  // One pill serves both directions: refresh() words it as disable or enable according to
  // isDriverOn().
  driverToggle_ = settingsPill(QString(), [this] { app::spawn(controller_.toggleDriver()); });
  driverToggle_->setObjectName(QStringLiteral("settings-driver-toggle"));
  auto* toggleRow = new SettingsRow(driverText_, driverToggle_);
  toggleRow->setObjectName(QStringLiteral("settings-driver-row"));
  developer_->add(toggleRow);
  devMode_ = new QelSwitch(false, [this](bool on) { controller_.setDevMode(on); });
  devMode_->setObjectName(QStringLiteral("settings-dev-mode"));
  developer_->add(new SettingsRow(tr2("Chế độ nhà phát triển", "Developer mode"), devMode_));
  return developer_;
}

// Writes the current state to the controls and can be repeated freely. It stops once the
// controller is disposed, because a late signal or the note's timer may still call it while the
// dialog exists.
void SettingsDialog::refresh() {
  if (!content_ || controller_.isDisposed()) return;
  theme_->setValue(ui_.light());
  language_->setValue(ui_.language());
  startup_->setValue(controller_.launchAtStartup());
  closeAction_->setValue(static_cast<int>(controller_.closeAction()));
  usb_->setValue(controller_.usbEnabled());
  lan_->setValue(controller_.lanEnabled());
  wifiDirect_->setValue(controller_.wifiDirectEnabled());
  roleRow_->setVisible(controller_.wifiDirectEnabled());
  role_->setValue(controller_.wifiDirectRole());
  autoConnect_->setValue(controller_.autoConnect());
  autoScreen_->setValue(controller_.autoStartScreen());
  askSwitch_->setValue(controller_.askBeforeSwitchStream());
  refreshFirewall();
  refreshPaired();

  // One copy serves the rest of the method, so the driver rows, the touch line and the restart
  // pill agree with each other.
  const DriverInfo info = controller_.driverInfo();
  statusRows_[0]->setState(info.vddInstalled, info.vddPlugged);
  // Speaker and mic share one installed flag but have a running flag each. With the audio driver
  // installed and just the mic active, the two rows get (true, false) and (true, true).
  statusRows_[1]->setState(info.audioInstalled, info.speakerActive);
  statusRows_[2]->setState(info.audioInstalled, info.micActive);
  statusRows_[3]->setState(info.vcamInstalled, info.vcamActive);
  // The order matters: hidTouchOff is read only for an installed device, and the delivery way only
  // for one that is installed and not switched off.
  if (!info.hidInstalled) {
    touchState_->setText(tr2("chưa cài", "not installed"));
    touchState_->setColour(app::QelColors::textMuted());
  } else if (info.hidTouchOff) {
    touchState_->setText(tr2("đang tắt trong Windows", "disabled in Windows"));
    touchState_->setColour(app::QelColors::accentRed());
  } else {
    // Which of the system's ways serves touch and pen.
    const QString delivery = controller_.virtualHidHealth().delivery;
    // Stays true unless the way found is still waiting for the tablet's monitor or is bound to
    // none. It decides the colour below: body text when touch is served, muted when it is not.
    bool serving = true;
    if (delivery == QLatin1String("device")) {
      touchState_->setText(tr2("bình thường — thiết bị HID của hệ thống, gắn với màn tablet",
                               "normal — a system HID device bound to the tablet's monitor"));
    } else if (delivery == QLatin1String("pointer")) {
      touchState_->setText(tr2("bình thường — chạm và bút là con trỏ X trên màn tablet",
                               "normal — touch and pen drive the X pointer on the tablet's monitor"));
    } else if (delivery == QLatin1String("gnome-device")) {
      touchState_->setText(tr2("bình thường — thiết bị HID của hệ thống, GNOME gắn nó với màn tablet",
                               "normal — a system HID device that GNOME binds to the tablet's monitor"));
    } else if (delivery == QLatin1String("remote-desktop")) {
      touchState_->setText(tr2("bình thường — chạm và bút qua phiên điều khiển từ xa của mutter trên màn tablet",
                               "normal — touch and pen reach the tablet's monitor through mutter's remote-desktop session"));
    } else if (delivery == QLatin1String("remote-desktop-waiting")) {
      touchState_->setText(tr2("chờ màn tablet — chạm và bút sẽ qua phiên điều khiển từ xa của mutter",
                               "waiting for the tablet's monitor — touch and pen will go through mutter's remote-desktop session"));
      serving = false;
    } else if (delivery == QLatin1String("device-unbound")) {
      touchState_->setText(tr2("thiết bị HID của hệ thống, không gắn với màn nào",
                               "a system HID device bound to no monitor"));
      serving = false;
    } else {
      // A way not listed above, an empty name included, reads as normal and keeps the serving
      // colour. A new way that does not serve touch needs a branch of its own.
      touchState_->setText(tr2("bình thường", "normal"));
    }
    touchState_->setColour(serving ? app::QelColors::textBody() : app::QelColors::textMuted());
  }
  touchEnable_->setVisible(info.hidInstalled && info.hidTouchOff);
  const bool restarting = controller_.restartingVirtualDisplay();
  restart_->setVisible(!restarting);
  restarting_->setVisible(restarting);
  // An empty function takes the action away. The plug state counts as well as the restart flag,
  // since an unplugged display has nothing to restart.
  restart_->setOnTap(info.vddPlugged && !restarting
                         ? std::function<void()>([this] { app::spawn(controller_.restartVirtualDisplay()); })
                         : std::function<void()>());

  const QString version = controller_.hostVersion();
  // The version can still be empty here; the ellipsis keeps the right side of the row from being
  // blank until a later refresh.
  version_->setText(version.isEmpty() ? QStringLiteral("…") : version);
  refreshUpdate();
  // note_ belongs to the dialog and not to the block, so a note on screen survives a rebuild, in
  // the language it was made in.
  noteText_->setText(note_.value_or(QString()));
  // The widget around the text is switched, not the text alone, so that no blank space stays
  // behind when there is no note.
  noteText_->parentWidget()->setVisible(note_.has_value());

  const bool dev = controller_.devMode();
  developer_->setVisible(dev);
  showLog_->setValue(controller_.showLog());
  driverText_->setText(tr2("Màn ảo: ", "Virtual display: ") + shownDriverStatus(controller_.driverStatusText()));
  driverText_->setColour(info.vddPlugged ? app::QelColors::textTitle() : app::QelColors::textMuted());
  driverToggle_->setLabel(controller_.isDriverOn() ? tr2("Tắt driver", "Disable driver")
                                                   : tr2("Bật driver", "Enable driver"));
  devMode_->setValue(dev);
  // Comes last, once the visibility of the rows is settled. update() just marks a card for
  // painting, so these calls and those in refreshUpdate() merge into one paint.
  for (auto* card : content_->findChildren<SettingsCard*>()) card->update();
}

// Serves the guard's own signal and is also a step of refresh(). It reads the guard alone, so it
// needs no check on the controller.
void SettingsDialog::refreshFirewall() {
  if (!content_) return;
  const FirewallLine line = firewallLine(firewall_.status(), firewall_.wide(), firewall_.checking(), firewall_.fixing(),
                                         firewall_.unmanaged());
  firewallStatus_->setText(line.text);
  firewallStatus_->setColour(line.colour);
  firewallFix_->setVisible(line.button);
  firewallFix_->setLabel(line.buttonLabel);
  // With no handler during a check or a fix, a second tap cannot start another fix.
  firewallFix_->setOnTap(line.buttonEnabled ? std::function<void()>([this] { app::spawn(firewall_.fix()); })
                                            : std::function<void()>());
}

// Called by the updater's signal as well as by refresh(). On the signal path nothing else repaints
// the cards after the row is shown or hidden, so it is done here.
void SettingsDialog::refreshUpdate() {
  if (!updateRow_) return;
  updateRow_->setVisible(updater_.enabled());
  if (content_)
    for (auto* card : content_->findChildren<SettingsCard*>()) card->update();
}

// Matches the rows to the device list by id, reusing what it can. With rows for A and B and a new
// list of B and C, B's row is updated, C gets a new one, A's is left over and deleted, and the
// card ends as the hidden empty line, B at 1 and C at 2.
void SettingsDialog::refreshPaired() {
  const QList<PairedDevice> devices = controller_.pairedDevices();
  QVBoxLayout* rows = paired_->card()->rows();
  pairedEmpty_->setVisible(devices.isEmpty());
  // Collects the rows in use after this pass. A reused row moves over from pairedRows_, so what
  // remains there belongs to devices that have left the list.
  std::map<QString, QPointer<SettingsRow>> next;
  for (const PairedDevice& d : devices) {
    if (next.count(d.id)) continue;
    QPointer<SettingsRow> row;
    const auto it = pairedRows_.find(d.id);
    // The pointer is tested too, because a row may have been deleted while its entry stayed in the
    // map; such a device gets a new row.
    if (it != pairedRows_.end() && it->second) {
      row = it->second;
      pairedRows_.erase(it);
    }
    const QString state = d.connected ? tr2("Đang kết nối", "Connected") : tr2("Ngoại tuyến", "Offline");
    // The name may be in a right-to-left script; isolating it keeps it from disturbing the order
    // of the sentence around it.
    const QString spoken = tr2("Nhấn giữ 1 giây để quên ", "Press and hold 1 second to forget ") + app::isolated(d.name);
    // An existing row is updated in place. Making it anew at each refresh would destroy the hold
    // button under a user who is pressing it, and the hold would never complete.
    if (!row) {
      auto* left = new QWidget;
      auto* lines = new QVBoxLayout(left);
      lines->setContentsMargins(0, 0, 0, 0);
      lines->setSpacing(1);
      auto* name = settingsText(d.name, 13, app::QelColors::textTitle());
      name->setObjectName(QStringLiteral("name"));
      auto* status = settingsText(state, 11, app::QelColors::textMuted());
      status->setObjectName(QStringLiteral("state"));
      lines->addWidget(name);
      lines->addWidget(status);
      left->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      // Copied for the callback: d refers into the local device list, which is gone by the time
      // the button fires.
      const QString id = d.id;
      // The 1000 ms must agree with the one second named in the spoken text.
      auto* hold = new QelHoldButton(tr2("Giữ để quên", "Hold to forget"),
                                     [this, id] { app::spawn(controller_.forgetDevice(id)); }, spoken, 1000, true);
      hold->setObjectName(QStringLiteral("forget-") + d.id);
      row = new SettingsRow(left, hold);
      row->setObjectName(QStringLiteral("settings-device-") + d.id);
    } else {
      // The labels are found by the object names given when the row was made. If those names
      // change in one place only, the row keeps its old text and no error shows.
      if (auto* name = row->findChild<QelElidedText*>(QStringLiteral("name"))) name->setText(d.name);
      if (auto* status = row->findChild<QelElidedText*>(QStringLiteral("state"))) status->setText(state);
      if (auto* hold = qobject_cast<QelHoldButton*>(row->trailing())) hold->setAccessibleName(spoken);
    }
    next[d.id] = row;
  }
  // Rows of devices no longer listed go; the one whose hold just fired is deleted later.
  for (auto& [id, row] : pairedRows_) {
    if (!row) continue;
    // Leftover rows leave the layout before the ordering below, which works by position: a row
    // still in it would push the others one place down.
    rows->removeWidget(row);
    row->hide();
    row->setParent(nullptr);
    row->deleteLater();
  }
  // The rows in the controller's order, after the empty line.
  int at = 1;
  for (const PairedDevice& d : devices) {
    const auto it = next.find(d.id);
    if (it == next.end() || !it->second) continue;
    SettingsRow* row = it->second;
    // A row already in its place is not touched, so an unchanged list causes no layout work. A new
    // row has index -1 and so goes through the insert.
    if (rows->indexOf(row) != at) {
      rows->removeWidget(row);
      rows->insertWidget(at, row);
    }
    row->show();
    ++at;
  }
  // Replaces the old map, which drops the entries of the rows just sent for deletion.
  pairedRows_ = std::move(next);
}

// The tap that brings the count to kDevTaps flips developer mode, on or off alike, and the count
// starts again from zero. Time does not reset it, so slow taps add up as well.
void SettingsDialog::tapVersion() {
  if (++taps_ < kDevTaps) return;
  taps_ = 0;
  // Worked out once and used for both the setting and the note, so the text matches the mode that
  // was asked for.
  const bool on = !controller_.devMode();
  controller_.setDevMode(on);
  showNote(on ? tr2("Đã bật chế độ nhà phát triển", "Developer mode enabled")
              : tr2("Đã tắt chế độ nhà phát triển", "Developer mode disabled"));
}

// Shows one note at a time: a new text replaces the one on screen and gets the full kNoteMs for
// itself.
void SettingsDialog::showNote(const QString& text) {
  // The earlier note's timer is dropped first; left running, it would clear the new note too soon.
  noteTimer_.reset();
  note_ = text;
  // The handle goes with the dialog, so the note is only cleared while it is shown.
  noteTimer_ = controller_.clock().schedule(kNoteMs, false, [this] {
    note_.reset();
    refresh();
  });
  refresh();
}

// Opens nothing without a context or once the controller is disposed. The dialog keeps a reference
// to the controller, which must therefore live for as long as the dialog does.
QCoro::Task<void> showQelSettingsDialog(QPointer<QWidget> context, DashboardController& controller) {
  if (!context || controller.isDisposed()) co_return;
  auto* dialog = new SettingsDialog(controller);
  // Named before it is awaited, for the same reason as the task in initUpdater().
  auto shown = QelModalRoute::showAndWait(context->window(), dialog, true);
  co_await std::move(shown);
}

}  // namespace app::ui
