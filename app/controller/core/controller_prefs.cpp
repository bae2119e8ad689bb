#include "app/controller/core/controller_prefs.h"

#include "app/common/store/preferences.h"

namespace app {

ControllerPrefs::ControllerPrefs(ControllerContext& ctx, CloseAction action) : closeAction(action), ctx_(ctx) {}

void ControllerPrefs::startLoads() { togglesLoaded_.finish(); }

void ControllerPrefs::savePref(const std::function<bool(Preferences&)>& action) {
  if (ctx_.deps.prefs) (void)action(*ctx_.deps.prefs);
}

void ControllerPrefs::rememberDevice(const QString& deviceId) {
  if (!knownDevices_.isEmpty() && knownDevices_.last() == deviceId) return;
  knownDevices_.removeAll(deviceId);
  knownDevices_.append(deviceId);
  while (knownDevices_.size() > kMaxKnownDevices) knownDevices_.removeFirst();
  const QStringList list = knownDevices_;
  savePref([list](Preferences& p) { return p.setStringList(QStringLiteral("knownDevices"), list); });
}

void ControllerPrefs::forgetKnownDevice(const QString& deviceId) {
  if (knownDevices_.removeAll(deviceId) == 0) return;
  const QStringList list = knownDevices_;
  savePref([list](Preferences& p) { return p.setStringList(QStringLiteral("knownDevices"), list); });
}

CloseAction DashboardController::readCloseAction(Preferences& store) {
  if (auto action = parseCloseAction(store.getString(QStringLiteral("closeAction")))) return *action;
  const auto toTray = store.getBool(QStringLiteral("closeToTray"));
  if (!toTray) return CloseAction::ask;
  return *toTray ? CloseAction::tray : CloseAction::exit;
}

CloseAction DashboardController::closeAction() const { return prefs_->closeAction; }
void DashboardController::setCloseAction(CloseAction action) {
  prefs_->closeAction = action;
  notify();
  const QString name = closeActionName(action);
  prefs_->savePref([name](Preferences& p) { return p.setString(QStringLiteral("closeAction"), name); });
}
bool DashboardController::devMode() const { return prefs_->devMode; }
void DashboardController::setDevMode(bool on) {
  prefs_->devMode = on;
  notify();
  prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("devMode"), on); });
}
bool DashboardController::showLog() const { return prefs_->showLog; }
void DashboardController::toggleLog() {
  prefs_->showLog = !prefs_->showLog;
  notify();
}
bool DashboardController::autoConnect() const { return prefs_->autoConnect; }
void DashboardController::setAutoConnect(bool on) {
  prefs_->autoConnect = on;
  notify();
  prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("autoConnect"), on); });
}
bool DashboardController::autoStartScreen() const { return prefs_->autoStartScreen; }
void DashboardController::setAutoStartScreen(bool on) {
  prefs_->autoStartScreen = on;
  notify();
  prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("autoStartScreen"), on); });
}
bool DashboardController::askBeforeSwitchStream() const { return ctx_.switchGate->askBeforeSwitch(); }
void DashboardController::setAskBeforeSwitchStream(bool on) {
  ctx_.switchGate->setAskBeforeSwitch(on);
  notify();
  prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("askBeforeSwitchStream"), on); });
}
QString DashboardController::hostVersion() const { return prefs_->hostVersion; }

}  // namespace app
