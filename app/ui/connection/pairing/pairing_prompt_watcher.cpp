/*
 * Turns the controller's state into dialogs and notices: a code entry dialog, a stream switch
 * question, an outdated device notice, the Wi-Fi Direct dialog and a notification for a new
 * connection. One handler on the controller's change signal runs the checks in turn, and each
 * compares the current state with what it last showed or handled, so repeated signals do no harm.
 * Every dialog can outlive its prompt or the prompter, so callbacks and coroutines hold guarded
 * pointers and confirm that they still belong to the current dialog before they touch shared
 * state.
 */
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"

#include "app/common/async.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/desktop/shell/local_notifications.h"
#include "app/services/links/pair_requests.h"
#include "app/ui/connection/wifi_direct/wifi_direct_host_dialog.h"
#include "app/ui/shell/dialogs/stream_switch_dialog.h"

#include <QTimer>
#include <QVBoxLayout>

namespace app {

PairPrompter::PairPrompter(DashboardController* controller, QWidget* child, std::function<bool()> connectionWindowOpen,
                           QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      windowOpen_(std::move(connectionWindowOpen)),
      notify_(&LocalNotifications::show) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  if (child) lay->addWidget(child);
  // Takes a connection already reported as seen, so only a later sequence number raises a
  // notification.
  if (const auto toast = controller->deviceConnected()) lastConnectedSeq_ = toast->seq;
  openWifiDirect_ = [this](const QString& id) { showWifiDirectHostDialog(this, controller_.data(), id); };
  // The Bluetooth requests are polled while the prompter lives.
  requests_ = controller->pairRequests();
  if (requests_) {
    requests_->start();
    connect(requests_, &PairRequests::requestsChanged, this, &PairPrompter::onRequests);
  }
  // A request still listed is looked at again when a Wi-Fi Direct dialog has closed.
  connect(&WifiDirectHostDialog::openNotifier(), &BoolNotifier::changed, this, [this](bool open) {
    if (!open) QTimer::singleShot(0, this, &PairPrompter::onRequests);
  });
  // The controller signals every change; only a change of the prompt or a new connection counts.
  connect(controller, &DashboardController::changed, this, [this] {
    // onDeviceConnected() uses controller_ without a check of its own, so this test has to come
    // first.
    if (!controller_) return;
    onDeviceConnected();
    onRequests();  // the Wi-Fi Direct route may have been switched on
    onOutdated();
    if (!started_) return;
    onSwitchPrompt();
    if (!controller_) return;
    auto now = controller_->pairingPrompt();
    // Unrelated controller changes end here, so they neither raise the window nor reopen a dialog.
    if (now == lastPrompt_) return;
    lastPrompt_ = std::move(now);
    onPairingPrompt();
  });
  // Prompts already pending are shown from the event loop, after the constructor has returned.
  // Until started_ is set, the change handler leaves pairing and switch prompts to this first
  // pass.
  QTimer::singleShot(0, this, [this] {
    started_ = true;
    if (controller_) lastPrompt_ = controller_->pairingPrompt();
    onPairingPrompt();
    onSwitchPrompt();
  });
}

// Both signals are taken out of their members before they are set. Guarded pointers to this object
// are still valid in the destructor body, so a callback that runs at once must find the members
// empty and do nothing.
PairPrompter::~PairPrompter() {
  if (requests_) requests_->stop();
  // The dialog goes with its prompter; a prompter made in its place shows a pending prompt again.
  if (auto notifier = std::exchange(shownClose_, nullptr)) {
    dialogOpen_ = false;
    notifier->set(true);
  }
  if (auto dismiss = std::exchange(switchDismiss_, nullptr)) dismiss->set(true);
}

// The deadline is part of the identity: device "ab" with deadline 5000 gives "ab@5000", and a new
// pairing of the same device with deadline 9000 counts as another prompt.
QString PairPrompter::promptId(const PairingPrompt& prompt) {
  return prompt.deviceId + QLatin1Char('@') + QString::number(prompt.deadlineMs);
}

// While the connection window is open no dialog is made here; once it is not, a prompt still
// pending gets its dialog.
void PairPrompter::onWindowOpenChanged() {
  if (!windowOpen_ || !windowOpen_()) onPairingPrompt();
}

void PairPrompter::onPairingPrompt() {
  if (!controller_) return;
  const std::optional<PairingPrompt> prompt = controller_->pairingPrompt();
  if (!prompt) {
    if (shownClose_) {
      dialogOpen_ = false;
      auto notifier = std::exchange(shownClose_, nullptr);
      shownId_.clear();
      dialog_ = nullptr;
      notifier->set(true);
    }
    return;
  }
  const QString id = promptId(*prompt);
  // Other changes to the same prompt leave the open dialog alone, so typed digits are not lost.
  if (shownClose_ && id == shownId_) return;

  // Comes before the connection window check, so the window is brought forward for a new prompt in
  // either case.
  raiseWindow(false);
  if (windowOpen_ && windowOpen_()) return;

  auto notifier = std::make_shared<CloseNotifier>();
  // The older dialog is told to close before the fields below are filled, so its clean-up cannot
  // wipe the new dialog's state.
  if (shownClose_) shownClose_->set(true);
  shownClose_ = notifier;
  shownId_ = id;
  dialogOpen_ = true;

  QPointer<DashboardController> c = controller_;
  PairCodeDialogArgs args;
  args.closeSignal = notifier;
  args.expiresAtMs = prompt->deadlineMs;
  args.onBlock = [c] {
    if (c) c->blockPairing();
  };
  args.onCancel = [c] {
    if (c) c->cancelPairing();
  };
  args.onSubmit = [c](QString code) -> QCoro::Task<PairEntryResult> {
    // The default result has the outcome failed with no attempts left over.
    if (!c) co_return PairEntryResult{};
    co_return co_await submitPairCode(c.data(), std::move(code));
  };
  args.name = prompt->deviceName;
  args.deviceId = prompt->deviceId;
  args.routeName = pairRouteName(prompt->kind);
  // A callable that does nothing, rather than an unset one, keeps the dialog from falling back to
  // onCancel, which would cancel the pairing on expiry.
  args.onExpired = [] {};
  args.clock = &controller_->clock();
  QPointer<PairPrompter> self(this);
  std::weak_ptr<CloseNotifier> mine = notifier;
  args.onGone = [self, mine] {
    if (!self) return;
    auto n = mine.lock();
    if (!n || n != self->shownClose_) return;  // an older dialog
    dialogOpen_ = false;
    self->shownClose_.reset();
    self->shownId_.clear();
    self->dialog_ = nullptr;
    if (n->value()) return;  // closed because its prompt ended
    QTimer::singleShot(0, self, [self] {
      if (self && self->controller_ && self->controller_->pairingPrompt()) self->onPairingPrompt();
    });
  };
  dialog_ = showPairCodeEntryDialog(this, std::move(args));
}

void PairPrompter::onSwitchPrompt() {
  if (!controller_) return;
  const std::optional<StreamSwitchPrompt> prompt = controller_->streamSwitchPrompt();
  if (prompt && switchShown_ && ui::sameSwitchRequest(*prompt, *switchShown_)) {
    // The same request; its holder may have moved, which the open question shows.
    if (prompt->holderId != switchShown_->holderId || prompt->holderName != switchShown_->holderName) {
      switchShown_ = prompt;
      if (switchDismiss_) switchDismiss_->updatePrompt(*prompt);
    }
    return;
  }
  // The member is emptied before the signal is set, so the waiting runSwitchDialog() sees that it
  // is no longer current and leaves the next question's state alone.
  if (auto shown = std::exchange(switchDismiss_, nullptr)) {
    switchShown_.reset();
    shown->set(true);
    shown->deleteLater();
  }
  switchShown_.reset();
  if (!prompt) return;
  auto* dismiss = new ui::DismissSignal(this);
  switchDismiss_ = dismiss;
  switchShown_ = prompt;
  raiseWindow(true);
  spawn(runSwitchDialog(dismiss, *prompt));
}

QCoro::Task<> PairPrompter::runSwitchDialog(QPointer<ui::DismissSignal> dismiss, StreamSwitchPrompt prompt) {
  QPointer<PairPrompter> self(this);
  QPointer<DashboardController> c = controller_;
  if (!c) co_return;
  // Made before the wait: no temporary lives across it.
  auto shown = ui::showStreamSwitchDialog(this, dismiss, ui::streamSwitchAnswer(c, prompt), prompt, &c->clock());
  co_await std::move(shown);
  // Gone, or an older question whose request ended (its signal was set and forgotten).
  if (!self || !dismiss || self->switchDismiss_ != dismiss) co_return;
  self->switchDismiss_ = nullptr;
  self->switchShown_.reset();
  dismiss->deleteLater();
  // The question closed while its request may still stand; if the controller still has one, it is
  // asked again.
  QTimer::singleShot(0, self, [self] {
    if (self && self->controller_ && self->controller_->streamSwitchPrompt()) self->onSwitchPrompt();
  });
}

void PairPrompter::onOutdated() {
  if (!controller_ || outdatedShowing_) return;
  const std::optional<QString> name = controller_->outdatedDevicePrompt();
  if (!name) return;
  outdatedShowing_ = true;
  spawn(runOutdatedDialog(*name));
}

QCoro::Task<> PairPrompter::runOutdatedDialog(QString name) {
  QPointer<PairPrompter> self(this);
  auto shown = ui::showOutdatedDeviceDialog(this, name);
  co_await std::move(shown);
  if (!self) co_return;
  // Must be cleared before onOutdated() is called below, which returns at once while it is set.
  self->outdatedShowing_ = false;
  if (!self->controller_) co_return;
  // Another device's notice that came while this one showed is shown next, not dropped.
  const std::optional<QString> now = self->controller_->outdatedDevicePrompt();
  // If "A" was shown and the controller now holds "B", B is opened and nothing is dismissed, since
  // a dismissal here would drop B unseen.
  if (now && *now != name) {
    self->onOutdated();
    co_return;
  }
  self->controller_->dismissOutdatedPrompt();
}

void PairPrompter::onRequests() {
  if (!requests_) return;
  const QList<PairRequest>& list = requests_->requests();
  QSet<QString> current;
  for (const PairRequest& r : list) current.insert(r.key());
  // Forgets requests that have left the list, so one that comes back later can open the dialog
  // again. It runs before the early return, so the set is trimmed even while Wi-Fi Direct is off.
  handled_.intersect(current);
  if (!controller_ || !controller_->wifiDirectEnabled() || WifiDirectHostDialog::isOpen()) return;
  QSet<QString> blocked;
  for (const BlockedDevice& b : controller_->blockedDevices()) blocked.insert(b.id);
  // Requests from blocked devices count as handled, so unblocking a device does not open a dialog
  // for a request that was already listed.
  for (const PairRequest& r : list)
    if (r.pair && blocked.contains(r.id)) handled_.insert(r.key());
  for (const PairRequest& r : list) {
    if (!r.pair || handled_.contains(r.key())) continue;
    // Marked before the dialog opens, so a nested call cannot open it twice. One request is opened
    // per pass: with A and B listed, A opens now and B when A's dialog has closed.
    handled_.insert(r.key());
    if (openWifiDirect_) openWifiDirect_(r.id);
    return;
  }
}

void PairPrompter::onDeviceConnected() {
  const auto toast = controller_->deviceConnected();
  if (!toast || toast->seq == lastConnectedSeq_) return;
  // Recorded even when the window is visible, so minimizing it later does not announce an old
  // connection.
  lastConnectedSeq_ = toast->seq;
  const QWidget* w = window();
  if (w && w->isVisible() && !w->isMinimized()) return;
  if (notify_) notify_(QStringLiteral("QEL"), toast->text, true);  // a failure is ignored
}

void PairPrompter::raiseWindow(bool keepFlyout) {
  // A raise_ callable replaces the default steps entirely; keepFlyout matters only to it.
  if (raise_) {
    raise_(keepFlyout);
    return;
  }
  QWidget* w = window();
  if (!w) return;
  if (w->isMinimized()) w->showNormal();
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace app
