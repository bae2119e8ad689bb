#pragma once
// The tray flyout: the compact device panel the one window shows next to the tray icon while it
// is in its flyout form. Header with the state chip, the Wi-Fi Direct and USB route tiles, one
// card per connected tablet with its four stream buttons, rows for paired and new tablets nearby,
// the USB retry row, the add row and the footer with Quit. It measures its content's natural
// height and reports it to the shell, which sizes the window to it.
//
// Lifetime: made by TrayFlyoutLayer while the window is in flyout form; the controller and the
// shell outlive it (the layer drops the flyout before either goes). Every widget is retained:
// on each notification the rows are updated in place and matched to their devices by id, so a
// row keeps its hover state (and a card its running animations) when others come and go.
#include "app/link/session/session_manager.h"
#include "app/services/links/pair_requests.h"
#include "app/ui/connection/model/conn_model.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace app {
class DashboardController;
class QelAnimatedColor;
class TimerHandle;
}  // namespace app

namespace app::ui {

class HostWindowShell;
enum class TrayIconState;

namespace flyout {
class MeasureHeight;
class PillButton;
class ToggleTile;
class ChipView;
class DeviceCard;
class DeviceRow;
class SectionTitle;
class UsbRetryRow;
class FooterLine;
}  // namespace flyout

// What the flyout's buttons open in the main window; each is run through
// HostWindowShell::openMain with the main navigator's context.
struct TrayFlyoutActions {
  std::function<void(QPointer<QWidget>)> settings, qr;
  std::function<void(QPointer<QWidget>, QString deviceId, bool connect)> device;
};

struct TrayFlyoutGroups {
  QList<ConnDevice> connected;
  QList<ConnDevice> mine;   // paired and seen, at most kMaxMine
  QList<ConnDevice> fresh;  // not paired, at most kMaxFresh
};

struct TrayFlyoutModel {
  static constexpr int kMaxMine = 3;
  static constexpr int kMaxFresh = 2;

  // The model's devices in its order, cut into the flyout's three groups.
  static TrayFlyoutGroups groups(const DashboardController& controller, const QList<PairRequest>& requests);
  static TrayFlyoutGroups groups(const ConnFacts& facts, const QList<PairRequest>& requests);
  // Gives the function to the device, or takes it away when the device holds it.
  static void toggle(DashboardController& controller, StreamFunction function, const QString& deviceId);
  // "Chờ kết nối" / "Waiting", "Đã nối" / "Connected", "Đang phát" / "Streaming",
  // "Chờ gõ mã" / "Enter code".
  static QString chipLabel(TrayIconState state);
};

class TrayFlyout : public QWidget {
  Q_OBJECT
 public:
  // How long a direct connect hides the row's quick button at most.
  static constexpr qint64 kConnectMs = 20'000;
  static constexpr int kMargin = 16;

  TrayFlyout(DashboardController& controller, HostWindowShell& shell, TrayFlyoutActions actions,
             QWidget* parent = nullptr);
  ~TrayFlyout() override;

  // The device a direct connect was asked for, until its session exists or 20 s pass.
  std::optional<QString> connecting() const { return connecting_; }
  // The content's natural height last reported to the shell.
  std::optional<double> reportedHeight() const;
  // Builds every row again from the controller now (what a notification does).
  void refresh();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;
  void showEvent(QShowEvent* e) override;

 private:
  void build();
  void onVm();
  void connectHere(const ConnDevice& device);
  void openDevice(const QString& deviceId, bool connect = false);
  void syncCards(const QList<ConnDevice>& devices);
  void syncRows(QWidget* box, QVBoxLayout* lay, QHash<QString, flyout::DeviceRow*>& rows,
                const QList<ConnDevice>& devices);
  QList<PairRequest> requests() const;
  QString statusOf(const ConnDevice& device) const;

  QPointer<DashboardController> controller_;
  HostWindowShell& shell_;
  TrayFlyoutActions actions_;
  std::optional<QString> connecting_;
  std::unique_ptr<TimerHandle> connectTimer_;
  // The controller as read once for the refresh under way.
  std::optional<ConnFacts> facts_;
  bool focusAsked_ = false;
  // The fill, gliding to the new theme's colour.
  std::unique_ptr<QelAnimatedColor> fill_;

  flyout::MeasureHeight* measure_ = nullptr;
  QWidget* content_ = nullptr;
  flyout::ChipView* chip_ = nullptr;
  flyout::ToggleTile* wifiTile_ = nullptr;
  flyout::ToggleTile* usbTile_ = nullptr;
  QWidget* connectedSection_ = nullptr;
  flyout::SectionTitle* connectedTitle_ = nullptr;
  QVBoxLayout* cardsLay_ = nullptr;
  QHash<QString, flyout::DeviceCard*> cards_;
  QWidget* mineSection_ = nullptr;
  QVBoxLayout* mineLay_ = nullptr;
  QHash<QString, flyout::DeviceRow*> mineRows_;
  QWidget* freshSection_ = nullptr;
  QVBoxLayout* freshLay_ = nullptr;
  QHash<QString, flyout::DeviceRow*> freshRows_;
  QWidget* usbSection_ = nullptr;
  flyout::UsbRetryRow* usbRow_ = nullptr;
  flyout::PillButton* usbPill_ = nullptr;
  QLabel* noticeLine_ = nullptr;
  flyout::FooterLine* footer_ = nullptr;
};

}  // namespace app::ui
