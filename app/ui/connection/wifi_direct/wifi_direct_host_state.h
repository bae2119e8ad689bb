#pragma once
// The state of the Wi-Fi Direct host dialog: it polls the Bluetooth plugin for the tablets'
// pairing requests, approves one (a trusted tablet by its signature over the dialog's nonce, any
// other by the six-digit code the user types), brings the Wi-Fi Direct link up in the chosen
// group role and tells the tablet the PC's address over Bluetooth (`BlePairingState`).
//
// Lifetime: owned by the dialog's view. Every coroutine it starts keeps a copy of its alive flag
// and stops after an await once the flag is down; dispose (also run by the destructor) lowers it
// and ends every pending sleep at once, so no poll outlives the dialog. Timers are members and
// end with it. The services in the environment outlive the dialog.
#include "app/common/channel_call.h"
#include "app/common/clock.h"
#include "app/common/shared_wait.h"
#include "app/ui/connection/pairing/pairing_code_panel.h"
#include "app/ui/connection/wifi_direct/wd_pairing_request.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace engine {
class BinaryMessenger;
}

namespace app {

class BleClient;
class DashboardController;
class DeviceIdentity;
class WdTrustStore;
class WifiDirectClient;

// What the dialog works with. of() takes the controller's own services.
struct WifiDirectHostEnv {
  // Watched: the dialog may outlive it at exit.
  QPointer<DashboardController> controller;
  WifiDirectClient* wifiDirect = nullptr;
  BleClient* ble = nullptr;
  // The two calls made straight on the Wi-Fi Direct channel ("leave_link", "scan_peers").
  engine::BinaryMessenger* messenger = nullptr;
  WdTrustStore* trust = nullptr;
  DeviceIdentity* identity = nullptr;
  Clock* clock = nullptr;
  // The main program's log.
  std::function<void(const QString&)> nativeLog;
  // Asks every other Wi-Fi Direct session to go back to Wi-Fi; true when one was asked.
  std::function<bool(const QString& keepId)> releaseWifiDirect;
  // A device seen in the PC-run group under its Wi-Fi Direct name.
  std::function<void(const QString& deviceId, const QString& clientName)> noteWgoClient;

  static WifiDirectHostEnv of(DashboardController& controller);
  // The clients, the messenger and the clock are there.
  bool usable() const;
};

enum class WdPhase { idle, authing, connecting, connected, failed };
// "", "authing", "connecting", "connected", "failed".
QString wdPhaseName(WdPhase phase);

// The PC-run group's preparation.
struct WgoPrep {
  QString err;
  bool hasGroup = false;
  bool ok = false;
};

class WifiDirectHostDialogState : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kPollMs = 500;
  static constexpr int kMaxPolls = 600;
  static constexpr qint64 kCompareMs = 60'000;
  static constexpr qint64 kTrustWaitMs = 8'000;
  static constexpr qint64 kGoneWhileConnectingMs = 30'000;
  static constexpr qint64 kCleanupMs = 30'000;
  static constexpr qint64 kCloseAfterUpMs = 1'500;
  static constexpr qint64 kCloseAfterFailMs = 120'000;
  static constexpr int kCodeTries = 5;
  // The link procedures poll at 150 ms.
  static constexpr qint64 kStepMs = 150;
  static constexpr int kSearchPolls = 200;
  static constexpr int kLinkPolls = 1350;
  static constexpr int kGoStartReads = 60;
  static constexpr int kAdvertiseReads = 40;
  static constexpr int kJoinPolls = 500;
  static constexpr qint64 kReleaseWaitMs = 800;
  static constexpr qint64 kLeaveWaitMs = 500;

  // What the state asks of its view: where the code dialog opens, closing the dialog, and
  // taking the keyboard back when the code dialog has gone.
  struct View {
    std::function<QWidget*()> context;
    std::function<void()> close;
    std::function<void()> codeClosed;
  };

  WifiDirectHostDialogState(WifiDirectHostEnv env, std::optional<QString> requestedId, QObject* parent = nullptr);
  ~WifiDirectHostDialogState() override;

  void setView(View view) { view_ = std::move(view); }
  // Starts the polling loop; only the first call counts.
  void start();
  // The dialog's route has closed (by any hand): the dialog no longer counts as shown.
  void onClosed();
  // Ends the dialog: polls stop, timers are cancelled, the tablet's state is cleared when the
  // link was being brought up or is up. Only the first call counts.
  void dispose();

  // A click on a pending request (or its Retry); the request is looked up again by its key, so
  // a request that has gone meanwhile starts nothing.
  void pickRequest(const QString& key);
  void authAndConnect(const WdPairingRequest& request);
  void retryFromPc();
  void cancelCompare();
  void closeSelf();
  void toggleDetails();

  bool running() const { return running_; }
  bool shown() const { return *alive_ && shown_; }
  int polls() const { return polls_; }
  WdPhase phase() const { return phase_; }
  const QString& reason() const { return reason_; }
  const QString& status() const { return status_; }
  bool advertising() const { return advertising_; }
  bool detailsExpanded() const { return showDetails_; }
  const QList<WdPairingRequest>& pending() const { return pending_; }
  const std::optional<QString>& target() const { return target_; }
  const QString& targetName() const { return targetName_; }
  bool codeOpen() const { return codeOpen_; }
  QWidget* codeDialog() const { return codeDialog_; }
  const QString& nonce() const { return nonce_; }
  bool trusted() const { return trusted_; }
  bool pcGo() const { return pcGo_; }
  const QString& wdName() const { return wdName_; }
  DashboardController* controller() const { return env_.controller.data(); }
  Clock& clock() const { return *env_.clock; }

  // A request read from the tablet's JSON text, and the Bluetooth side's status line.
  static std::optional<WdPairingRequest> parseReq(const QString& text) { return parseWdRequest(text); }
  static QString fmtDebug(const engine::EncodableMap& status) { return wdBleStatusLine(status); }
  // 8 random bytes as 16 lowercase hex digits.
  static QString randomNonce();

 Q_SIGNALS:
  // Something the view shows changed.
  void changed();

 private:
  using Alive = std::shared_ptr<bool>;

  QCoro::Task<> run();
  void ingestClientReqs(const engine::EncodableMap& status);
  QCoro::Task<> authAndConnectTask(WdPairingRequest request);
  void openCodeDialog(qint64 expiresAtMs);
  QCoro::Task<PairEntryResult> submitCode(QString code);
  void onCodeDialogGone();
  QCoro::Task<> blockThenCancel(QString id, QString name);
  QCoro::Task<> verifyTrustAuth(QString auth);
  QCoro::Task<> doConnect();
  QCoro::Task<> autoWd(QString nonce);
  QCoro::Task<> autoWgo(QString nonce);
  QCoro::Task<WgoPrep> prepWgo(QString wdName, QString nonce);
  QCoro::Task<> abortWd();
  QCoro::Task<> reportUp(QString nonce, QString hostIp);
  void fail(const QString& reason);
  void startCleanupTimer();
  void startPrep(const QString& nonce);
  QCoro::Task<engine::EncodableValue> callWifiDirect(std::string method);
  QCoro::Task<bool> pause(qint64 ms);

  // The attempt of this nonce is still the one under way, with its dialog shown.
  bool current(const QString& nonce) const { return shown() && target_ && nonce_ == nonce; }
  // An attempt is being approved or brought up (a starting one counts).
  bool busy() const { return starting_ || phase_ == WdPhase::authing || phase_ == WdPhase::connecting; }
  const WdPairingRequest* pendingOf(const QString& id) const;
  void setPhase(WdPhase phase);
  void setStatus(const QString& status);
  void mark(const QString& text) const;
  void sendState(const ble_state::Json& state);
  QCoro::Task<> sendStateNow(ble_state::Json state);
  // Runs a step without waiting for it; a failure it throws is logged.
  void detach(QCoro::Task<> task) const;
  QSet<QString> blockedIds() const;

  WifiDirectHostEnv env_;
  std::optional<QString> requestedId_;
  View view_;
  Alive alive_ = std::make_shared<bool>(true);
  SleepGroup sleeps_;
  bool started_ = false;
  bool disposed_ = false;
  bool shown_ = true;
  int polls_ = 0;

  // In the order the dialog's state lists them.
  bool running_ = true;
  bool requestedTaken_ = false;
  QSet<QString> handled_;
  bool advertising_ = false;
  QString status_;
  bool showDetails_ = false;
  QList<WdPairingRequest> pending_;
  WdPhase phase_ = WdPhase::idle;
  QString reason_;
  bool codeOpen_ = false;
  QString nonce_;
  QByteArray peerPk_;
  bool trusted_ = false;
  bool sigSeen_ = false;
  ble_state::Json bleState_ = ble_state::Json::object();
  std::optional<QString> target_;
  QString targetName_;
  QString wdName_;
  bool pcGo_ = false;
  bool scanStarted_ = false;
  std::shared_ptr<CloseNotifier> codeClose_;
  qint64 watchStartMs_ = 0;
  bool watchRunning_ = false;
  std::unique_ptr<TimerHandle> trustTimer_;
  std::unique_ptr<TimerHandle> phaseTimer_;
  std::unique_ptr<TimerHandle> closeTimer_;
  std::optional<qint64> goneSince_;
  struct PendingPrep {
    SharedWait done;
    WgoPrep result;
  };
  std::shared_ptr<PendingPrep> prep_;
  std::optional<QString> peerId_;

  // A new attempt is between its start and the "authing" phase (it waits for the trust list).
  bool starting_ = false;
  // The code dialog of the attempt: tries left and whether a code was taken.
  int codeTriesLeft_ = 0;
  bool codeAccepted_ = false;
  QPointer<QWidget> codeDialog_;
};

}  // namespace app
