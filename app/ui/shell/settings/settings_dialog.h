#pragma once
// The settings dialog: every standing choice of the host in blocks of rows, each control showing
// its owner's current value (the controller, the interface settings, the firewall guard, the
// updater) and writing through the owner's operations. It keeps no copy of any setting.
//
// Lifetime: the dialog lives in its modal route; the controller and the services outlive it.
// Widgets of the body are made again only when the language or theme changes; a change of the
// controller or the firewall updates them in place, so an open drop-down stays open.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/common/clock.h"
#include "app/services/system/firewall_guard.h"
#include "app/ui/shell/modal_dialog_frame.h"

namespace app {
class AppUpdater;
class DashboardController;
class UiSettings;
}  // namespace app

namespace app::ui {

class QelButton;
class QelDropdownPill;
class QelElidedText;
class QelSwitch;
class SettingsBlock;
class SettingsRow;
class SettingsStatusRow;

// The firewall row's status text and its colour for the guard's state.
struct FirewallLine {
  QString text;
  QColor colour;
  // The small Allow / Widen button: shown, its label, enabled.
  bool button = false;
  QString buttonLabel;
  bool buttonEnabled = false;
};
// unmanaged: the last probe found no firewall to read or repair (the guard's unmanaged()).
FirewallLine firewallLine(FirewallStatus status, bool wide, bool checking, bool fixing, bool unmanaged = false);

// The state word of a driver status row and its colour.
struct DriverState {
  QString word;
  QColor colour;
};
DriverState driverState(bool installed, bool running);

// The virtual display state of the developer row, in the interface's language.
QString shownDriverStatus(const QString& status);

// What the dialog reads besides the controller; null: the process's own.
struct SettingsServices {
  UiSettings* ui = nullptr;
  FirewallGuard* firewall = nullptr;
  AppUpdater* updater = nullptr;
};

class SettingsDialog : public ModalDialogFrame {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 400;
  static constexpr int kDevTaps = 7;
  static constexpr qint64 kNoteMs = 2'000;
  static constexpr qint64 kFirewallMaxAgeMs = 30'000;

  explicit SettingsDialog(DashboardController& controller, SettingsServices services = {}, QWidget* parent = nullptr);
  ~SettingsDialog() override;

  int versionTaps() const { return taps_; }
  std::optional<QString> note() const { return note_; }
  // One tap on the version row.
  void tapVersion();

  // The block titles in the order shown.
  QStringList blockTitles() const;
  // The widget of the body with this object name, or null.
  template <typename W = QWidget>
  W* part(const QString& name) const {
    return body()->findChild<W*>(name);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void build();
  void refresh();
  void refreshFirewall();
  void refreshUpdate();
  void refreshPaired();
  void showNote(const QString& text);

  SettingsBlock* appearanceBlock();
  SettingsBlock* startupBlock();
  SettingsBlock* connectionBlock();
  SettingsBlock* pairedBlock();
  SettingsBlock* driverBlock();
  SettingsBlock* aboutBlock();
  SettingsBlock* developerBlock();

  DashboardController& controller_;
  UiSettings& ui_;
  FirewallGuard& firewall_;
  AppUpdater& updater_;
  QPointer<QWidget> content_;

  int taps_ = 0;
  std::optional<QString> note_;
  std::unique_ptr<TimerHandle> noteTimer_;

  // Parts updated in place (made again with the content).
  QelDropdownPill* theme_ = nullptr;
  QelDropdownPill* language_ = nullptr;
  QelSwitch* startup_ = nullptr;
  QelDropdownPill* closeAction_ = nullptr;
  QelSwitch* usb_ = nullptr;
  QelSwitch* lan_ = nullptr;
  QelSwitch* wifiDirect_ = nullptr;
  SettingsRow* roleRow_ = nullptr;
  QelDropdownPill* role_ = nullptr;
  QelSwitch* autoConnect_ = nullptr;
  QelSwitch* autoScreen_ = nullptr;
  QelSwitch* askSwitch_ = nullptr;
  QelElidedText* firewallStatus_ = nullptr;
  QelButton* firewallFix_ = nullptr;
  SettingsBlock* paired_ = nullptr;
  QWidget* pairedEmpty_ = nullptr;
  std::map<QString, QPointer<SettingsRow>> pairedRows_;
  SettingsStatusRow* statusRows_[4] = {};
  QelElidedText* touchState_ = nullptr;
  QelButton* touchEnable_ = nullptr;
  QelButton* restart_ = nullptr;
  QWidget* restarting_ = nullptr;
  QelElidedText* version_ = nullptr;
  QWidget* updateRow_ = nullptr;
  QelElidedText* noteText_ = nullptr;
  SettingsBlock* developer_ = nullptr;
  QelSwitch* showLog_ = nullptr;
  QelElidedText* driverText_ = nullptr;
  QelButton* driverToggle_ = nullptr;
  QelSwitch* devMode_ = nullptr;
};

// Opens the dialog over context's window (a click on the barrier closes it); completes once it
// has closed. A null context opens nothing.
QCoro::Task<void> showQelSettingsDialog(QPointer<QWidget> context, DashboardController& controller);

}  // namespace app::ui
