#pragma once
// The "P2P_" control lines that move a session onto Wi-Fi Direct: builders,
// readers and the signed proof of a device's "P2P_READY:".
#include <QByteArray>
#include <QSet>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

namespace app {

inline constexpr char kP2pHello[] = "P2P_HELLO:";
inline constexpr char kP2pNo[] = "P2P_NO:";
inline constexpr char kP2pGo[] = "P2P_GO:";
inline constexpr char kP2pReady[] = "P2P_READY:";
inline constexpr char kP2pPairing[] = "P2P_PAIRING";
inline constexpr char kP2pUp[] = "P2P_UP:";
inline constexpr char kP2pFail[] = "P2P_FAIL:";
inline constexpr char kP2pAvailable[] = "P2P_AVAILABLE";
inline constexpr char kP2pTaken[] = "P2P_TAKEN";

// Largest JSON payload read after a prefix (UTF-8 bytes), and deepest nesting.
inline constexpr qsizetype kP2pMaxPayloadBytes = 16 * 1024;
inline constexpr int kMaxJsonDepth = 16;

// The prefix followed by the compact JSON of the map, keys in insertion order.
QString p2pEncode(const QString& prefix, const nlohmann::ordered_json& map);

// The JSON object after the prefix; none for another prefix, text that is not
// a JSON object, a payload over kP2pMaxPayloadBytes or nested too deep.
std::optional<nlohmann::ordered_json> p2pDecode(const QString& prefix, const QString& line);

// The trimmed text after "P2P_FAIL:"; none for any other line.
std::optional<QString> p2pReason(const QString& line);

// The text forms of the `caps` list; {"ago"} when `caps` is not a list.
QSet<QString> p2pCapsOf(const nlohmann::ordered_json& hello);

// UTF-8 of the nonce followed by the host's raw public key: what a device signs.
QByteArray p2pAuthMessage(const QString& nonce, const QByteArray& hostPublicKey);

// 16 random bytes as 32 lowercase hex digits.
QString p2pNewNonce();

// True when auth is the base64 of a 64-byte Ed25519 signature by devicePk
// (32 bytes) over p2pAuthMessage(nonce, hostPublicKey). Never throws.
bool p2pVerifyAuth(const QString& auth, const QString& nonce, const QByteArray& hostPublicKey,
                   const QByteArray& devicePk);

// Lowercase hex SHA-256 of the key equals the device id.
bool p2pKeyMatchesId(const QByteArray& publicKey, const QString& deviceId);

// A JSON object from UTF-8 text within maxBytes and kMaxJsonDepth; none for
// invalid UTF-8, malformed JSON, anything but an object, or a limit passed.
std::optional<nlohmann::ordered_json> parseJsonObject(const QByteArray& utf8, qsizetype maxBytes);

// The peer remembered per device, stored as a JSON object of device id -> peer address. Text
// that is not such an object (or passes 1 MiB) reads as an empty map.
nlohmann::ordered_json readPeerMap(const std::optional<QString>& stored);
// The device's peer; none when it has none or the entry is not a non-empty text.
std::optional<QString> peerIn(const nlohmann::ordered_json& peers, const QString& deviceId);
// The stored text; text that is not valid UTF-8 is replaced, never thrown.
QString peerMapText(const nlohmann::ordered_json& peers);


// "P2P_HELLO:" from a device. Missing keys read as empty; a key of another
// type (null counts as missing) makes the line unreadable.
struct P2pHello {
  QString id;
  QString pk;      // base64 of the device's Ed25519 public key
  QString wdName;  // the device's Wi-Fi Direct name
  QSet<QString> caps;

  static std::optional<P2pHello> fromJson(const nlohmann::ordered_json& map);
};

// "P2P_READY:" from a device; read like P2pHello.
struct P2pReady {
  QString nonce;
  QString auth;      // base64 of the 64-byte signature
  QString wdName;    // may be empty
  QString clientIp;  // PC-GO: the device's address in the PC's group

  static std::optional<P2pReady> fromJson(const nlohmann::ordered_json& map);
};

// "P2P_GO:" to a device, in the form where the device owns the group (pcGo
// false) or joins the PC's (pcGo true, role "wgo").
struct P2pGo {
  QString nonce;
  bool pcGo = false;
  QString hostWdName;  // pcGo only
  bool hasGroup = false;  // pcGo only
  int staFreq = 0;
  QString hostId;
  QString hostName;
  QString hostPk;

  nlohmann::ordered_json toJson() const;
};

// "P2P_UP:" to a device.
struct P2pUp {
  QString nonce;
  QString ip;
  int port = 0;

  nlohmann::ordered_json toJson() const;
};

}  // namespace app
