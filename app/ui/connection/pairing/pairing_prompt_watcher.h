#pragma once
// An invisible wrapper around the connection card that lives as long as the main screen. It keeps
// the Bluetooth pairing-request poller running and opens the Wi-Fi Direct host dialog once per
// new request, and it turns the controller's pairing prompt into the pairing-code dialog: it raises the main window,
// opens one dialog per prompt (a newer prompt replaces the dialog shown, never stacks), closes it
// when the prompt ends, and shows it again when the user closed it while the prompt is pending.
// While a connection window is open the window shows the prompt itself. A device asking for a
// stream another device holds gets the stream switch question (one at a time, replaced by a newer
// request, closed when its request ends); a device whose app is too old gets its notice once. A
// device that connects while the main window is hidden or minimised is announced by a desktop
// notification.
#include "app/ui/connection/pairing/pairing_code_panel.h"

#include "app/link/session/stream_switch_gate.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace app {

class DashboardController;
class PairRequests;

namespace ui {
class DismissSignal;
}

class PairPrompter : public QWidget {
  Q_OBJECT
 public:
  // connectionWindowOpen tells whether a connection window is open (none: never).
  PairPrompter(DashboardController* controller, QWidget* child, std::function<bool()> connectionWindowOpen = {},
               QWidget* parent = nullptr);
  ~PairPrompter() override;

  // True while a pairing-code dialog opened here is showing.
  static bool pairCodeDialogOpen() { return dialogOpen_; }

  // Tells one prompt from another: a new prompt, or the same device's prompt with a new deadline.
  static QString promptId(const PairingPrompt& prompt);

  // The connection window opened or closed.
  void onWindowOpenChanged();

  // The dialog shown, or null.
  QWidget* dialog() const { return dialog_; }
  // The stream switch question being shown, if any.
  const std::optional<StreamSwitchPrompt>& switchShown() const { return switchShown_; }
  // True while the outdated-device notice opened here is showing.
  bool outdatedShowing() const { return outdatedShowing_; }

  // Shows a desktop notification (title, body, silent); the desktop's service by default.
  using Notify = std::function<bool(const QString&, const QString&, bool)>;
  void setNotify(Notify notify) { notify_ = std::move(notify); }

  // Opens the Wi-Fi Direct host dialog for a device id (the dialog over this screen by default).
  using OpenWifiDirect = std::function<void(const QString& deviceId)>;
  void setOpenWifiDirect(OpenWifiDirect open) { openWifiDirect_ = std::move(open); }
  // Keys (id + "#" + req) of the requests nothing more is opened for.
  const QSet<QString>& handledRequests() const { return handled_; }

 private:
  void onPairingPrompt();
  void onRequests();
  void onDeviceConnected();
  void onSwitchPrompt();
  void onOutdated();
  void raiseWindow();
  QCoro::Task<> runSwitchDialog(QPointer<ui::DismissSignal> dismiss, StreamSwitchPrompt prompt);
  QCoro::Task<> runOutdatedDialog(QString name);

  static inline bool dialogOpen_ = false;

  QPointer<DashboardController> controller_;
  std::function<bool()> windowOpen_;
  QString shownId_;
  std::shared_ptr<CloseNotifier> shownClose_;
  QPointer<QWidget> dialog_;
  std::optional<PairingPrompt> lastPrompt_;
  std::optional<int> lastConnectedSeq_;
  std::optional<StreamSwitchPrompt> switchShown_;
  QPointer<ui::DismissSignal> switchDismiss_;
  bool outdatedShowing_ = false;
  Notify notify_;
  OpenWifiDirect openWifiDirect_;
  QPointer<PairRequests> requests_;
  QSet<QString> handled_;
  bool started_ = false;
};

}  // namespace app
