// The user's operations on devices: disconnect, forget, block, pairing codes, device lists.
#include "app/controller/dashboard_controller.h"

#include "app/common/channel_call.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/devices/device_links.h"
#include "app/link/auth/device_identity.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/controller/wfd/wifi_direct_upkeep.h"
#include "app/link/wfd/p2p_upgrade_host.h"
#include "app/services/links/wifi_direct_client.h"

namespace app {
namespace {

// Time left between sending the goodbye and closing the link, so that the message can go out
// first.
constexpr qint64 kByeDelayMs = 150;

}  // namespace

// Says goodbye, closes the current link and, for a Wi-Fi Direct session, also takes down that
// route. Without a current link it does nothing, so a device in its reconnect wait is not
// affected.
QCoro::Task<void> DashboardController::disconnectDevice(QString deviceId) {
  auto it = ctx_.linkOf.find(deviceId);
  if (it == ctx_.linkOf.end()) co_return;
  // A strong copy, since the map entry may be gone after the waits below and the iterator with it.
  const DeviceLinkPtr link = it->second;
  auto guard = ctx_.lifetime.guard();
  ctx_.addLog(QStringLiteral("Ngắt kết nối ") + logSafe(link->displayName()) + QStringLiteral("..."));
  ctx_.send(deviceId, QStringLiteral("BYE:user"));
  co_await sleepOn(ctx_.clock, kByeDelayMs);
  if (!guard || ctx_.disposed) co_return;
  bool overWifiDirect = false;
  // The session's kind is read before the close, while the session is still there to be asked.
  for (const SessionInfo& s : sessions_->sessions()) {
    if (s.id == deviceId) overWifiDirect = s.kind == TransportKind::wifiDirect;
  }
  co_await link->close();
  if (!guard || ctx_.disposed) co_return;
  // A device listed as a client of the PC's own group is dropped alone, leaving the group to the
  // others. Otherwise the Wi-Fi Direct connection itself is given up.
  if (overWifiDirect && ctx_.p2p && ctx_.p2p->wgoClientName(deviceId)) {
    co_await ctx_.p2p->dropWgoClient(deviceId);
  } else if (overWifiDirect && ctx_.wfd) {
    co_await ctx_.wfd->forgetWifiDirect(QStringLiteral("host ngắt chủ ý"));
  }
  // The disconnected event of the link starts the session's reconnect wait.
}

QCoro::Task<void> DashboardController::forgetDevice(QString deviceId) {
  auto guard = ctx_.lifetime.guard();
  WdTrustStore* trust = ctx_.deps.trust;
  // Read before the trust entry is removed, as the name is looked up there. The id stands in for a
  // missing or blank name.
  QString name = trust ? trust->nameOf(deviceId) : QString();
  if (name.trimmed().isEmpty()) name = deviceId;
  ctx_.addLog(QStringLiteral("Quên thiết bị ") + logSafe(name));
  if (trust) {
    const bool forgotten = co_await trust->forget(deviceId);
    if (!guard || ctx_.disposed) co_return;
    // If the list could not be saved, everything stops here, so the device stays known and its
    // session stays up, in line with the trust that is still stored.
    if (!forgotten) {
      const QString safe = logSafe(name);
      ctx_.addLog(QStringLiteral("Không quên được ") + safe + QStringLiteral(": không lưu được danh sách tin cậy"));
      showNotice(app::tr(QStringLiteral("Không quên được “") + safe +
                             QStringLiteral("” — không lưu được danh sách thiết bị tin cậy. Hãy thử lại."),
                         QStringLiteral("Could not forget “") + safe +
                             QStringLiteral("” — the trusted device list could not be saved. Please try again.")),
                 NoticeQueue::kDefaultDurMs, true);
      co_return;
    }
  }
  prefs_->forgetKnownDevice(deviceId);
  std::optional<QString> peerId;
  if (ctx_.p2p) {
    peerId = co_await ctx_.p2p->forgetDevice(deviceId);
    if (!guard || ctx_.disposed) co_return;
  }
  // Looked up only now, because the link may have changed during the waits above.
  const auto link = ctx_.linkOf.find(deviceId);
  if (link != ctx_.linkOf.end()) {
    bool overUsb = false;
    bool registered = false;
    for (const SessionInfo& s : sessions_->sessions()) {
      if (s.id != deviceId) continue;
      registered = true;
      overUsb = s.kind == TransportKind::usb;
    }
    // A session over the USB cable stays.
    if (registered && !overUsb) ctx_.auth->reject(link->second.get());
  }
  if (peerId && !peerId->isEmpty() && ctx_.wfd && ctx_.deps.wifiDirect) {
    // The PC still in the forgotten device's group leaves it.
    WifiDirectClient* wd = ctx_.deps.wifiDirect;
    // A failed status query must not undo the forgetting, so errors are swallowed and the views
    // are still notified at the end.
    try {
      const WdMap status = co_await wd->clientStatus();
      if (!guard || ctx_.disposed) co_return;
      // Either the last peer or the one in the current status may name the forgotten device's
      // group, so one match is enough.
      if (wd->lastPeer() == *peerId || mapText(status, "peerId") == *peerId) {
        co_await ctx_.wfd->forgetWifiDirect(QStringLiteral("quên thiết bị"));
        if (!guard || ctx_.disposed) co_return;
      }
    } catch (...) {
      if (!guard || ctx_.disposed) co_return;
    }
  }
  notify();
}

QCoro::Task<void> DashboardController::blockDevice(QString deviceId, QString name) {
  if (deviceId.isEmpty()) co_return;
  auto guard = ctx_.lifetime.guard();
  const QString shown = logSafe(name.isEmpty() ? deviceId : name);
  ctx_.addLog(QStringLiteral("Chặn thiết bị ") + shown);
  const auto& prompt = ctx_.auth->prompt();
  // A device with an open pairing prompt is blocked through the authentication host, which owns
  // that prompt. Any other device goes straight to the block list.
  if (prompt && prompt->deviceId == deviceId) {
    co_await ctx_.auth->blockPairing();
  } else if (ctx_.deps.blocked) {
    co_await ctx_.deps.blocked->block(deviceId, name);
  }
  if (!guard || ctx_.disposed) co_return;
  // Only a block that is stored counts.
  if (!ctx_.deps.blocked || !ctx_.deps.blocked->isBlocked(deviceId)) {
    ctx_.addLog(QStringLiteral("Không chặn được ") + shown + QStringLiteral(": không lưu được danh sách chặn"));
    showNotice(app::tr(QStringLiteral("Không chặn được “") + shown +
                           QStringLiteral("” — không lưu được danh sách chặn. Hãy thử lại."),
                       QStringLiteral("Could not block “") + shown +
                           QStringLiteral("” — the block list could not be saved. Please try again.")),
               NoticeQueue::kDefaultDurMs, true);
    co_return;
  }
  // A block revokes the device: its running session ends now, on every route.
  links_->endSessionNow(deviceId);
}

QCoro::Task<void> DashboardController::unblockDevice(QString deviceId) {
  ctx_.addLog(QStringLiteral("Bỏ chặn thiết bị ") + logSafe(deviceId));
  if (ctx_.deps.blocked) co_await ctx_.deps.blocked->unblock(deviceId);
}

QCoro::Task<PairSubmitResult> DashboardController::submitPairingCode(QString code) {
  co_return co_await ctx_.auth->submitCode(code);
}

void DashboardController::cancelPairing() { ctx_.auth->cancelPairing(); }

// Starts the coroutine without waiting, since this call returns nothing; blockDevice awaits the
// same operation because it checks the result.
void DashboardController::blockPairing() { ctx_.spawn(ctx_.auth->blockPairing()); }

void DashboardController::primePairingCode(const QString& deviceId, const QString& code) {
  ctx_.auth->primeCode(deviceId, code);
}

std::optional<PairingPrompt> DashboardController::pairingPrompt() const { return ctx_.auth->prompt(); }

void DashboardController::dismissOutdatedPrompt() {
  links_->outdatedDevicePrompt.reset();
  notify();
}

QList<PairedDevice> DashboardController::pairedDevices() const {
  QList<PairedDevice> out;
  if (!ctx_.deps.trust) return out;
  for (const auto& [id, name] : ctx_.deps.trust->entries()) {
    PairedDevice d;
    d.id = id;
    // A blank name is replaced by the first 8 characters of the id, so "3f9a1c7be2" is listed as
    // "3f9a1c7b".
    d.name = name.trimmed().isEmpty() ? id.left(8) : name;
    // Follows the current link, so a paired device in its reconnect wait is listed as not
    // connected.
    d.connected = ctx_.linkOf.count(id) != 0;
    out.append(d);
  }
  return out;
}

QList<DiscoveredDevice> DashboardController::discoveredDevices() const { return ctx_.discovery->devices(); }

QList<BlockedDevice> DashboardController::blockedDevices() const {
  return ctx_.deps.blocked ? ctx_.deps.blocked->devices() : QList<BlockedDevice>{};
}

QString DashboardController::qrPayload() const {
  const QString address = localIp();
  // Without a local address there is nothing to connect to, so the payload is empty and callers
  // must handle that.
  if (address.isEmpty()) return {};
  const QString hostName = ctx_.deps.identity ? ctx_.deps.identity->name() : DeviceIdentity::systemHostName();
  // Four fields split by '|': tag, address, control port, host name. The free-form host name comes
  // last, so a '|' inside it does not shift the fields before it.
  return QStringLiteral("QEL1|") + address + QLatin1Char('|') + QString::number(activeControlPort()) +
         QLatin1Char('|') + hostName;
}

void DashboardController::requestConnectDevice(const QString& deviceId, const QString& address) {
  ctx_.addLog(QStringLiteral("Gửi yêu cầu nối tới ") + logSafe(deviceId) + QStringLiteral(" (") + logSafe(address) +
              QStringLiteral(") ") + QStringLiteral("(ưu tiên)"));
  // The address comes first here, the reverse of this method's own parameters. Both are strings,
  // so the compiler would not notice a swap.
  ctx_.discovery->sendConnectRequest(address, deviceId);
}

}  // namespace app
