/*
 * Wraps each operation of the Wi-Fi Direct plugin in a coroutine that sends one named method and
 * turns the loosely typed reply into a plain value. Most requests go through call(), which throws
 * on failure; hotspotOn() goes to the channel directly so that it can answer false instead.
 * connectPeer() and wgoStart() first await the hotspot check, which may emit hotspotBlocking() but
 * does not stop them. The last peer's id lives in the preferences, apart from the channel, and
 * store failures there are swallowed.
 */
#include "app/services/links/wifi_direct_client.h"

#include "app/common/channel_call.h"
#include "app/common/store/preferences.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace app {
namespace {

// Holds the one process-wide client; the local static is built on first use, so it does not depend
// on the order of static initialisation.
std::unique_ptr<WifiDirectClient>& slot() {
  static std::unique_ptr<WifiDirectClient> client;
  return client;
}

// Highest Wi-Fi channel frequency we take as real (MHz).
constexpr qint64 kMaxFreqMhz = 100000;

engine::EncodableMap args(const char* key, engine::EncodableValue value) {
  engine::EncodableMap map;
  map.emplace(engine::EncodableValue(key), std::move(value));
  return map;
}

// The reply map with its text keys only; empty for anything else.
WdMap textKeyed(const engine::EncodableValue& value) {
  // Keys are variant values, not plain strings, so each one is tested; entries with another key
  // type are dropped and the values are copied as they are.
  WdMap out;
  if (const auto* map = replyMap(value)) {
    for (const auto& [k, v] : *map) {
      if (k.get_if<std::string>()) out.emplace(k, v);
    }
  }
  return out;
}

}  // namespace

WifiDirectClient::WifiDirectClient(engine::BinaryMessenger* messenger, Preferences& prefs, QObject* parent)
    : QObject(parent), channel_(std::make_shared<engine::AppChannel>(messenger, kChannel)), prefs_(prefs) {}

WifiDirectClient::~WifiDirectClient() = default;

void WifiDirectClient::createInstance(engine::BinaryMessenger* messenger, Preferences& prefs) {
  // A second call changes nothing: the first messenger and preferences stay in use.
  if (!slot()) slot() = std::make_unique<WifiDirectClient>(messenger, prefs);
}

WifiDirectClient& WifiDirectClient::instance() {
  if (!slot()) throw std::logic_error("WifiDirectClient used before createInstance");
  return *slot();
}

QCoro::Task<engine::EncodableValue> WifiDirectClient::call(std::string method, engine::EncodableValue arguments) {
  // The coroutine shares ownership of the channel, so it outlives the wait even if the client is
  // destroyed.
  auto channel = channel_;
  co_return co_await callChannelOrThrow(*channel, std::move(method), std::move(arguments));
}

QCoro::Task<void> WifiDirectClient::scanPeers() { co_await call("scan_peers"); }

QCoro::Task<void> WifiDirectClient::stopScan() { co_await call("stop_scan"); }

QCoro::Task<QList<WdMap>> WifiDirectClient::peerList() {
  const engine::EncodableValue reply = co_await call("peer_list");
  QList<WdMap> peers;
  if (const auto* list = reply.get_if<engine::EncodableList>()) {
    for (const auto& entry : *list) {
      // Entries that are not maps are skipped, so the result can be shorter than the reply's list.
      if (replyMap(entry)) peers.append(textKeyed(entry));
    }
  }
  co_return peers;
}

QCoro::Task<bool> WifiDirectClient::connectPeer(QString id) {
  co_await warnIfHotspot();
  const engine::EncodableValue reply = co_await call("connect_peer", args("id", textValue(id)));
  co_return reply.IsNull() || replyFlag(reply);
}

// Sends no hotspot warning, unlike connectPeer().
QCoro::Task<bool> WifiDirectClient::rejoinPeer(QString id, qint64 windowMs) {
  engine::EncodableMap arguments = args("id", textValue(id));
  // The window travels as a 32-bit integer, so the clamp comes before the cast: -5 becomes 0 and
  // 3,000,000,000 becomes 2,147,483,647.
  const qint64 window = std::clamp<qint64>(windowMs, 0, INT32_MAX);
  arguments.emplace(engine::EncodableValue("windowMs"), engine::EncodableValue(static_cast<int32_t>(window)));
  const engine::EncodableValue reply = co_await call("rejoin_peer", std::move(arguments));
  co_return replyFlag(reply);
}

QCoro::Task<void> WifiDirectClient::disconnectPeer() { co_await call("disconnect_peer"); }

QCoro::Task<WdMap> WifiDirectClient::clientStatus() {
  const engine::EncodableValue reply = co_await call("client_status");
  co_return textKeyed(reply);
}

QCoro::Task<bool> WifiDirectClient::hotspotOn() {
  auto channel = channel_;
  // The non-throwing call matters here: connectPeer() and wgoStart() await this check, and a
  // failed query must not keep them from going ahead.
  const ChannelReply reply = co_await callChannel(*channel, "hotspot_on");
  co_return reply.ok() && replyFlag(reply.value);
}

QCoro::Task<int> WifiDirectClient::staFreqMhz() {
  const engine::EncodableValue reply = co_await call("wlan_freq");
  const auto mhz = replyInt(reply);
  // The range test also keeps the narrowing to int exact. Example: 5180 passes through, while -1
  // and 100001 become 0.
  co_return (mhz && *mhz >= 0 && *mhz <= kMaxFreqMhz) ? static_cast<int>(*mhz) : 0;
}

QCoro::Task<bool> WifiDirectClient::wgoStart() {
  co_await warnIfHotspot();
  const engine::EncodableValue reply = co_await call("wgo_start");
  co_return replyFlag(reply);
}

QCoro::Task<void> WifiDirectClient::wgoStop() { co_await call("wgo_stop"); }

QCoro::Task<WdMap> WifiDirectClient::wgoStatus() {
  const engine::EncodableValue reply = co_await call("wgo_status");
  co_return textKeyed(reply);
}

QCoro::Task<void> WifiDirectClient::wgoExpect(QString name) {
  co_await call("wgo_expect", args("name", textValue(name)));
}

QCoro::Task<int> WifiDirectClient::wgoDrop(QString name) {
  const engine::EncodableValue reply = co_await call("wgo_drop", args("name", textValue(name)));
  const auto n = replyInt(reply);
  // Checked before the cast, as a 64-bit count above INT_MAX would not survive it.
  co_return (n && *n >= 0 && *n <= INT_MAX) ? static_cast<int>(*n) : 0;
}

QCoro::Task<void> WifiDirectClient::wgoForget(QString name) {
  co_await call("wgo_forget", args("name", textValue(name)));
}

std::optional<QString> WifiDirectClient::lastPeer() const {
  try {
    auto id = prefs_.getString(QString::fromLatin1(kLastPeerKey));
    // A stored empty id reads the same as no id, so callers need not test for it.
    if (id && !id->isEmpty()) return id;
  } catch (...) {
  }
  return std::nullopt;
}

void WifiDirectClient::rememberPeer(const QString& id) {
  try {
    prefs_.setString(QString::fromLatin1(kLastPeerKey), id);
  } catch (...) {
  }
}

void WifiDirectClient::forgetPeer() {
  try {
    prefs_.remove(QString::fromLatin1(kLastPeerKey));
  } catch (...) {
  }
}

QCoro::Task<void> WifiDirectClient::warnIfHotspot() {
  const bool on = co_await hotspotOn();
  // Goes out before the caller sends its own request, because callers await this method first. A
  // failed query counts as off and emits nothing.
  if (on) Q_EMIT hotspotBlocking();
}

}  // namespace app
