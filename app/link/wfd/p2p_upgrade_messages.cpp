/*
 * Turns P2P_ control lines into typed messages and back, and checks the proof a device sends with
 * its ready line. An incoming line passes through p2pDecode, which strips the prefix and bounds
 * the payload, and then through a fromJson reader that checks member types. Outgoing messages go
 * the other way, from toJson to p2pEncode. The stored peer map shares the same bounded JSON parser
 * under a larger size limit. Malformed input comes back as none, false or a default rather than as
 * an exception, and no state is kept between calls.
 */
#include "app/link/wfd/p2p_upgrade_messages.h"

#include "app/link/codec/crypto_util.h"

#include <QStringView>

#include <sodium.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// Nesting depth of the JSON text, counted outside strings; stops early past the limit.
bool depthWithin(const QByteArray& text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  // Scanning bytes is enough, since UTF-8 never uses the codes of quotes, backslashes or brackets
  // inside a multi-byte character. With a limit of 16 the 17th open bracket fails. Mismatched
  // brackets are left to the parser.
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

QString text(const Json& v) { return QString::fromStdString(v.get<std::string>()); }

// A text member: absent or null -> empty; another type -> none.
std::optional<QString> textMember(const Json& map, const char* key) {
  // Callers must keep the two empty results apart: an empty string means nothing was sent, while
  // none means the whole message is to be rejected.
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return QString();
  if (!it->is_string()) return std::nullopt;
  return text(*it);
}

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

QString p2pEncode(const QString& prefix, const nlohmann::ordered_json& map) {
  return prefix + QString::fromStdString(map.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<nlohmann::ordered_json> parseJsonObject(const QByteArray& utf8Text, qsizetype maxBytes) {
  // The cheap checks come first, so the parser only sees text of bounded size and nesting.
  if (utf8Text.size() > maxBytes) return std::nullopt;
  if (!isValidUtf8(utf8Text)) return std::nullopt;
  if (!depthWithin(utf8Text, kMaxJsonDepth)) return std::nullopt;
  // The final false turns exceptions off; a syntax error gives a discarded value instead.
  Json parsed = Json::parse(utf8Text.constBegin(), utf8Text.constEnd(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

nlohmann::ordered_json readPeerMap(const std::optional<QString>& stored) {
  constexpr qsizetype kMaxPeerMapBytes = 1024 * 1024;
  if (stored && !stored->isEmpty()) {
    if (auto map = parseJsonObject(stored->toUtf8(), kMaxPeerMapBytes)) return *map;
  }
  return Json::object();
}

std::optional<QString> peerIn(const nlohmann::ordered_json& peers, const QString& deviceId) {
  const auto it = peers.find(deviceId.toStdString());
  if (it == peers.end() || !it->is_string()) return std::nullopt;
  const QString peer = QString::fromStdString(it->get<std::string>());
  if (peer.isEmpty()) return std::nullopt;
  return peer;
}

QString peerMapText(const nlohmann::ordered_json& peers) {
  return QString::fromStdString(peers.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<nlohmann::ordered_json> p2pDecode(const QString& prefix, const QString& line) {
  if (!line.startsWith(prefix)) return std::nullopt;
  const QStringView payload = QStringView(line).mid(prefix.size());
  // Three UTF-8 bytes at most per UTF-16 unit: a cheap bound before converting.
  if (payload.size() > kP2pMaxPayloadBytes) return std::nullopt;
  // A lone surrogate would be silently replaced during conversion, so it is refused here. The byte
  // limit is then applied again: 6000 three-byte characters pass the check above but make 18000
  // bytes, over 16384.
  if (!payload.isValidUtf16()) return std::nullopt;
  return parseJsonObject(payload.toUtf8(), kP2pMaxPayloadBytes);
}

std::optional<QString> p2pReason(const QString& line) {
  const QString prefix = QString::fromLatin1(kP2pFail);
  if (!line.startsWith(prefix)) return std::nullopt;
  // A bare prefix gives an empty reason, not none.
  return line.mid(prefix.size()).trimmed();
}

QSet<QString> p2pCapsOf(const nlohmann::ordered_json& hello) {
  if (!hello.is_object()) return {QStringLiteral("ago")};
  const auto it = hello.find("caps");
  // An empty list is still a list and yields an empty set, without the "ago" default. A number 5
  // and a string "5" become the same entry.
  if (it == hello.end() || !it->is_array()) return {QStringLiteral("ago")};
  QSet<QString> caps;
  for (const auto& item : *it) {
    caps.insert(item.is_string() ? text(item)
                                 : QString::fromStdString(item.dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  return caps;
}

QByteArray p2pAuthMessage(const QString& nonce, const QByteArray& hostPublicKey) {
  // There is no separator, so both sides must join the parts in this order; after a nonce from
  // p2pNewNonce the key starts at byte 32.
  return nonce.toUtf8() + hostPublicKey;
}

QString p2pNewNonce() { return toHex(randomBytes(16)); }

bool p2pVerifyAuth(const QString& auth, const QString& nonce, const QByteArray& hostPublicKey,
                   const QByteArray& devicePk) {
  // libsodium takes bare pointers and reads fixed lengths, so both sizes must be checked before
  // the call.
  if (devicePk.size() != crypto_sign_PUBLICKEYBYTES) return false;
  const auto sig = base64Decode(QStringView(auth));
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  ensureSodium();
  const QByteArray msg = p2pAuthMessage(nonce, hostPublicKey);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->constData()),
                                     reinterpret_cast<const unsigned char*>(msg.constData()),
                                     static_cast<unsigned long long>(msg.size()),
                                     reinterpret_cast<const unsigned char*>(devicePk.constData())) == 0;
}

bool p2pKeyMatchesId(const QByteArray& publicKey, const QString& deviceId) {
  // The comparison is case-sensitive, so an id in uppercase hex does not match.
  return !publicKey.isEmpty() && toHex(sha256(publicKey)) == deviceId;
}


std::optional<P2pHello> P2pHello::fromJson(const nlohmann::ordered_json& map) {
  if (!map.is_object()) return std::nullopt;
  const auto id = textMember(map, "id");
  const auto pk = textMember(map, "pk");
  const auto wdName = textMember(map, "wdName");
  if (!id || !pk || !wdName) return std::nullopt;
  // Values are matched to fields by position; swapping two of the strings would still compile.
  return P2pHello{*id, *pk, *wdName, p2pCapsOf(map)};
}

std::optional<P2pReady> P2pReady::fromJson(const nlohmann::ordered_json& map) {
  if (!map.is_object()) return std::nullopt;
  const auto nonce = textMember(map, "nonce");
  const auto auth = textMember(map, "auth");
  const auto wdName = textMember(map, "wdName");
  const auto clientIp = textMember(map, "clientIp");
  if (!nonce || !auth || !wdName || !clientIp) return std::nullopt;
  return P2pReady{*nonce, *auth, *wdName, *clientIp};
}

nlohmann::ordered_json P2pGo::toJson() const {
  Json j = Json::object();
  j["nonce"] = utf8(nonce);
  if (pcGo) {
    j["role"] = "wgo";
    j["hostWdName"] = utf8(hostWdName);
    j["hasGroup"] = hasGroup;
  }
  j["staFreq"] = staFreq;
  j["hostId"] = utf8(hostId);
  j["hostName"] = utf8(hostName);
  j["hostPk"] = utf8(hostPk);
  return j;
}

nlohmann::ordered_json P2pUp::toJson() const {
  Json j = Json::object();
  j["nonce"] = utf8(nonce);
  j["ip"] = utf8(ip);
  j["port"] = port;
  return j;
}

}  // namespace app
