/*
 * Translates between the Bluetooth status map and typed pairing requests, and builds the JSON
 * states sent the other way. Incoming text passes through parseWdRequest(), which rejects a
 * request as a whole or fills gaps with defaults, and wdRequestsOf() then drops blocked ids.
 * Outgoing states are ordered JSON objects made by the ble_state functions and turned into a
 * string by text(). Nothing here keeps state between calls.
 */
#include "app/ui/connection/wifi_direct/wd_pairing_request.h"

#include "app/common/channel_call.h"
#include "app/common/ui_language.h"
#include "app/link/wfd/p2p_upgrade_messages.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

QString textForm(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  // Invalid UTF-8 is replaced during the dump; the default handler would throw.
  return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The member as text; fallback when missing or null.
QString textOr(const Json& j, const char* key, const QString& fallback = {}) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return textForm(*it);
}

bool flag(const Json& j, const char* key) {
  const auto it = j.find(key);
  // The string "true" and the number 1 both read as false.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

std::optional<WdPairingRequest> parseWdRequest(const QString& text) {
  // The size here counts UTF-16 units, and UTF-8 never needs fewer bytes than that, so this
  // refuses oversized text before converting it. The byte limit itself is passed to the parser.
  if (text.isEmpty() || text.size() > kWdRequestMaxBytes) return std::nullopt;
  const auto j = parseJsonObject(text.toUtf8(), kWdRequestMaxBytes);
  if (!j) return std::nullopt;
  WdPairingRequest r;
  r.id = textOr(*j, "id");
  if (r.id.isEmpty()) return std::nullopt;
  if (const auto caps = j->find("caps"); caps != j->end()) {
    // Unlike the text members, a null here is not taken as missing: "caps": null rejects the whole
    // request, while "name": null gives "?".
    if (!caps->is_array()) return std::nullopt;
    for (const auto& c : *caps) r.caps << textForm(c);
  }
  r.name = textOr(*j, "name", QStringLiteral("?"));
  r.pk = textOr(*j, "pk");
  r.wdName = textOr(*j, "wdName");
  r.pair = flag(*j, "pair");
  r.req = textOr(*j, "req");
  r.auth = textOr(*j, "auth");
  r.nonce = textOr(*j, "nonce");
  r.joined = flag(*j, "joined");
  r.joinFail = textOr(*j, "joinFail");
  r.clientIp = textOr(*j, "clientIp");
  return r;
}

QList<WdPairingRequest> wdRequestsOf(const engine::EncodableMap& status, const QSet<QString>& blockedIds) {
  QList<WdPairingRequest> kept;
  for (const QString& text : mapTextList(status, "clientReqs")) {
    auto r = parseWdRequest(text);
    if (r && !blockedIds.contains(r->id)) kept.append(std::move(*r));
  }
  // Also reached when the list held only blocked ids, so the single request is checked against
  // them again.
  if (kept.isEmpty()) {
    auto r = parseWdRequest(mapText(status, "clientReq"));
    if (r && !blockedIds.contains(r->id)) kept.append(std::move(*r));
  }
  return kept;
}

QString wdBleStatusLine(const engine::EncodableMap& status) {
  const QString error = mapText(status, "error");
  if (!error.isEmpty()) return QStringLiteral("❌ ") + error;
  if (mapFlag(status, "advertising"))
    return S::t(QStringLiteral("✓ Advertising — chờ Android ghép"), QStringLiteral("✓ Advertising — waiting for Android to pair"));
  return S::t(QStringLiteral("⏳ Đang khởi động…"), QStringLiteral("⏳ Starting…"));
}

bool wdErrorFails(const QString& error) {
  // Matches parts of words, so "Failed" and "failure" count too.
  for (const char* word : {"fail", "error"})
    if (error.contains(QLatin1String(word), Qt::CaseInsensitive)) return true;
  return error.contains(QStringLiteral("lỗi"), Qt::CaseInsensitive);
}

namespace ble_state {

// An explicit object, since a default-constructed value would be written as null instead of {}.
Json cleared() { return Json::object(); }

Json comparing(const QString& nonce, const QString& target, qint64 expiresAtMs, int staFreqMhz, bool trusted,
               bool pcGo) {
  Json j = Json::object();
  j["comparing"] = true;
  j["nonce"] = utf8(nonce);
  j["target"] = utf8(target);
  j["expiresAt"] = expiresAtMs;
  // A frequency of 0 or less leaves the key out instead of sending the number; the optional
  // trusted and role keys are likewise absent when they do not apply.
  if (staFreqMhz > 0) j["staFreq"] = staFreqMhz;
  if (trusted) j["trusted"] = true;
  if (pcGo) j["role"] = "wgo";
  return j;
}

Json approvedTabletGroup(const QString& target, const QString& nonce) {
  Json j = Json::object();
  j["approved"] = true;
  j["phase"] = "approved";
  j["target"] = utf8(target);
  j["nonce"] = utf8(nonce);
  return j;
}

Json approvedPcGroup(const QString& target, const QString& nonce, const QString& hostWdName, bool hasGroup,
                     int staFreqMhz) {
  // Extends the tablet-group state, so a key added there appears here as well, ahead of role.
  Json j = approvedTabletGroup(target, nonce);
  j["role"] = "wgo";
  j["hostWdName"] = utf8(hostWdName);
  j["hasGroup"] = hasGroup;
  if (staFreqMhz > 0) j["staFreq"] = staFreqMhz;
  return j;
}

Json linkReady(bool pcGo, const QString& hostIp, int port, const QString& target, const QString& nonce) {
  Json j = Json::object();
  // Carries approved like the two states above but no phase; wdHostIp and port are what it adds.
  j["approved"] = true;
  if (pcGo) j["role"] = "wgo";
  j["wdHostIp"] = utf8(hostIp);
  j["port"] = port;
  j["target"] = utf8(target);
  j["nonce"] = utf8(nonce);
  return j;
}

Json failed(const QString& target, const QString& nonce, const QString& reason) {
  Json j = Json::object();
  j["failed"] = true;
  j["target"] = utf8(target);
  j["nonce"] = utf8(nonce);
  j["reason"] = utf8(reason);
  return j;
}

QString text(const Json& state) {
  // Written on one line without spaces. The ordered type keeps insertion order, so the order of
  // the assignments in the builders is the order in the text.
  return QString::fromStdString(state.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace ble_state

}  // namespace app
