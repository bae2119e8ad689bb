#pragma once
// What the Wi-Fi Direct host dialog reads from the Bluetooth plugin's status (the tablets'
// pairing requests) and what it publishes back to the tablet (`BlePairingState`, a JSON text).
#include "engine/value.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace app {

// One tablet's pairing request, as it wrote it over Bluetooth. Missing texts are empty, other
// JSON values are taken in their text form ("req": 5 reads "5").
struct WdPairingRequest {
  QString id;  // never empty
  QString name = QStringLiteral("?");
  QString pk;  // base64 of the tablet's Ed25519 public key
  QString wdName;
  bool pair = false;  // only for the JSON boolean true
  QString req;
  QString auth;  // base64 signature of a trusted tablet
  QString nonce;
  QStringList caps;
  bool joined = false;  // only for the JSON boolean true
  QString joinFail;
  QString clientIp;

  QString key() const { return id + QLatin1Char('#') + req; }
  bool operator==(const WdPairingRequest&) const = default;
};

// Largest request text read (UTF-8 bytes); a longer one is dropped like a malformed one.
inline constexpr qsizetype kWdRequestMaxBytes = 64 * 1024;

// None for empty text, text that is not a JSON object, an object without a non-empty "id", or
// one whose "caps" is present but not a list.
std::optional<WdPairingRequest> parseWdRequest(const QString& text);

// The requests of a status map: every "clientReqs" element that parses, in order; when none does,
// "clientReq". Requests of a blocked device id are left out.
QList<WdPairingRequest> wdRequestsOf(const engine::EncodableMap& status, const QSet<QString>& blockedIds);

// The status line of the Bluetooth side: its error, advertising, or starting.
QString wdBleStatusLine(const engine::EncodableMap& status);

// True when a Wi-Fi Direct error text reads as a failure: it holds "fail", "error" or "lỗi"
// (any case), whichever language the interface speaks.
bool wdErrorFails(const QString& error);

// `BlePairingState` variants, keys in the order the tablet reads them.
namespace ble_state {
using Json = nlohmann::ordered_json;
Json cleared();
Json comparing(const QString& nonce, const QString& target, qint64 expiresAtMs, int staFreqMhz, bool trusted,
               bool pcGo);
Json approvedTabletGroup(const QString& target, const QString& nonce);
Json approvedPcGroup(const QString& target, const QString& nonce, const QString& hostWdName, bool hasGroup,
                     int staFreqMhz);
Json linkReady(bool pcGo, const QString& hostIp, int port, const QString& target, const QString& nonce);
Json failed(const QString& target, const QString& nonce, const QString& reason);
// The compact JSON text.
QString text(const Json& state);
}  // namespace ble_state

}  // namespace app
