#pragma once
// AUTH2: messages, transcript, signatures and the session key schedule.
#include "app/link/codec/crypto_util.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace app {

inline constexpr int kAuth2Version = 2;
inline constexpr const char kAuth2ProtocolTag[] = "QEL-AUTH2";
inline constexpr const char kAuth2RoleHost[] = "H";
inline constexpr const char kAuth2RoleTablet[] = "T";

inline constexpr int kAuth2KeyBytes = 32;        // Ed25519 / X25519 public keys, session keys
inline constexpr int kAuth2NonceBytes = 16;
inline constexpr int kAuth2SignatureBytes = 64;
inline constexpr int kAuth2FinishedBytes = 32;
inline constexpr int kAuth2IskBytes = 64;

// 16 bytes from the secure random source.
QByteArray auth2Nonce();

// What the host sent in its hello.
struct Auth2HelloFields {
  QString hostId;
  QString hostName;
  QByteArray publicKey;           // Ed25519, 32 bytes
  QByteArray ephemeralPublicKey;  // X25519, 32 bytes
  QByteArray nonce;               // 16 bytes
};

// The device's half of the transcript, from its proof.
struct Auth2ProofFields {
  QString id;                     // "id" as received
  QString name;                   // "name" as received, empty when missing
  QByteArray publicKey;           // "pk"
  QByteArray ephemeralPublicKey;  // "e"
  QByteArray nonce;               // "n"
  bool known = false;             // "known" is the JSON value true
  bool pair = false;              // "pair" is the JSON value true
};

// One X25519 key pair for one handshake. The private key is wiped on destruction.
class Auth2Ephemeral {
 public:
  static Auth2Ephemeral generate();
  // From a given 32-byte private key (clamped as X25519 prescribes).
  static Auth2Ephemeral fromPrivateKey(const QByteArray& privateKey);

  Auth2Ephemeral(const Auth2Ephemeral& other) = default;
  Auth2Ephemeral& operator=(const Auth2Ephemeral& other) = default;
  ~Auth2Ephemeral();

  const QByteArray& publicKey() const { return publicKey_; }
  // The 32-byte shared secret; none when the peer key is not 32 bytes or the
  // secret is all zero bytes.
  std::optional<QByteArray> agree(const QByteArray& peerPublicKey) const;

 private:
  Auth2Ephemeral() = default;
  QByteArray privateKey_;
  QByteArray publicKey_;
};

// T: SHA-256 of the length-value concatenation of the 14 transcript fields.
QByteArray auth2Transcript(const Auth2HelloFields& hello, const Auth2ProofFields& proof);
// The bytes to sign: "QEL-AUTH2|" + role + "|" followed by T.
QByteArray auth2SignedMessage(const QString& role, const QByteArray& transcript);
// Ed25519 verification of a role's signature; false on any wrong size.
bool auth2Verify(const QByteArray& publicKey, const QString& role, const QByteArray& transcript,
                 const QByteArray& signature);

enum class Auth2Purpose {
  ControlHostToTablet,
  ControlTabletToHost,
  Screen,
  Cursor,
  Camera,
  Audio,
  Mic,
  FinishedHost,
  FinishedTablet,
};

// The label text of a purpose (see auth2_labels.h).
const char* auth2Label(Auth2Purpose purpose);

// Key schedule of one session: holds PRK and T only, derives every key on request.
class Auth2Keys {
 public:
  // PRK = HMAC-SHA-256(key T, shared || isk). isk, when given, is the 64-byte CPace key.
  static Auth2Keys derive(const QByteArray& sharedSecret, const QByteArray& transcript,
                          const std::optional<QByteArray>& isk = std::nullopt);

  Auth2Keys(const Auth2Keys& other) = default;
  Auth2Keys& operator=(const Auth2Keys& other) = default;
  ~Auth2Keys();

  QByteArray controlHostToTablet() const { return key(Auth2Purpose::ControlHostToTablet); }
  QByteArray controlTabletToHost() const { return key(Auth2Purpose::ControlTabletToHost); }
  QByteArray screen() const { return key(Auth2Purpose::Screen); }
  QByteArray cursor() const { return key(Auth2Purpose::Cursor); }
  QByteArray camera() const { return key(Auth2Purpose::Camera); }
  QByteArray audio() const { return key(Auth2Purpose::Audio); }
  QByteArray mic() const { return key(Auth2Purpose::Mic); }
  // HMAC-SHA-256 of T under the role's finished key; role "H" or "T" (anything
  // else gives an empty array).
  QByteArray finished(const QString& role) const;

  // HKDF-Expand(PRK, "QEL2 " + label, 32).
  QByteArray key(Auth2Purpose purpose) const;

  const QByteArray& transcript() const { return transcript_; }

 private:
  Auth2Keys() = default;
  QByteArray prk_;
  QByteArray transcript_;
};

// ---- Message texts (compact JSON, keys in this order, bytes in base64) ----

// "AUTH2_HELLO:" {"v":2,"hostId","hostName","pk","e","n"}
QString auth2HelloCommand(const Auth2HelloFields& hello);
// "AUTH2_OK:" {"sig","fin"[,"wired":true][,"trusted":true]}; trusted is written only on a wired link.
QString auth2OkCommand(const QByteArray& signature, const QByteArray& finished, bool wired, bool trusted);
// "AUTH2_PAIR:" {"sig"}
QString auth2PairCommand(const QByteArray& signature);
// "AUTH2_PAKE_A:" {"y","try"}
QString auth2PakeACommand(const QByteArray& share, int attempt);
// "AUTH2_OK:" {"fin","paired":true}
QString auth2OkPairedCommand(const QByteArray& finished);
// "AUTH_RETRY:" + attempts left in decimal
QString authRetryCommand(int attemptsLeft);
// "AUTH_FAIL:" + reason
QString authFailCommand(const QString& reason);

// Device messages (the companion's side; used by tests and tools).
// "AUTH2_PROOF:" {"id","name","pk","e","n","sig","known","pair"}
QString auth2ProofCommand(const Auth2ProofFields& proof, const QByteArray& signature);
// "AUTH2_PAKE_B:" {"y","mac"}
QString auth2PakeBCommand(const QByteArray& share, const QByteArray& mac);
// "AUTH2_FIN:" {"fin"}
QString auth2FinCommand(const QByteArray& finished);
inline constexpr const char kAuthCancelCommand[] = "AUTH_CANCEL";

// ---- Reading the device's messages ----
// Each gives none unless the text is the prefix followed by a JSON object.
// Byte fields are empty when missing, not text, not strict base64 or not of
// the exact size; text fields are empty when missing or not text.

struct Auth2Proof {
  Auth2ProofFields fields;
  QByteArray signature;  // "sig", 64 bytes
  // All of "pk", "e", "n" and "sig" are present with their sizes.
  bool complete() const;
};
std::optional<Auth2Proof> auth2ParseProof(const QString& command);

struct Auth2PakeB {
  QByteArray share;  // "y", 32 bytes
  QByteArray mac;    // "mac", 32 bytes
  bool complete() const { return share.size() == kAuth2KeyBytes && mac.size() == kAuth2FinishedBytes; }
};
std::optional<Auth2PakeB> auth2ParsePakeB(const QString& command);

struct Auth2Fin {
  QByteArray finished;  // "fin", 32 bytes
};
std::optional<Auth2Fin> auth2ParseFin(const QString& command);

}  // namespace app
