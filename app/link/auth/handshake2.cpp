/*
 * Implements the cryptographic steps and message texts of the AUTH2 handshake, leaving the order
 * of messages to its caller. Fields of the hello and the proof are hashed into transcript T, which
 * both roles sign and which also salts the key schedule. Auth2Ephemeral supplies the shared
 * secret, and Auth2Keys mixes it with T and, after code pairing, the CPace key, then derives one
 * key per purpose. The command functions write prefix plus JSON, and the parse functions turn bad
 * fields into empty values that the caller has to check.
 */
#include "app/link/auth/handshake2.h"

#include "app/link/auth/auth2_labels.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace app {

namespace {

using Json = nlohmann::ordered_json;

const unsigned char* u8(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

std::string b64(const QByteArray& b) { return base64Encode(b).toStdString(); }

QString command(const char* prefix, const Json& body) {
  // The replace handler matters for odd text: by default dump throws on invalid UTF-8, while here
  // the bad bytes become replacement characters.
  return QString::fromLatin1(prefix) +
         QString::fromStdString(body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string utf8(const QString& s) { return s.toStdString(); }

// The JSON object after the prefix, or none.
std::optional<Json> objectAfter(const QString& text, const char* prefix) {
  const QLatin1String p(prefix);
  if (!text.startsWith(p)) return std::nullopt;
  const std::string body = text.mid(p.size()).toStdString();
  // With exceptions off, malformed JSON yields a discarded value. Valid JSON that is not an
  // object, such as an array, is refused as well, since the field readers look up keys.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

QString textField(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  // The type test has to come first, because get_ref throws when the value is not a string.
  if (it == obj.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get_ref<const std::string&>());
}

// The length formula gives 24 characters for 16 bytes, 44 for 32 and 88 for 64, padding included.
QByteArray bytesField(const Json& obj, const char* key, int size) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  const std::string& s = it->get_ref<const std::string&>();
  // Base64 of `size` bytes has a fixed length: refuse anything else before decoding.
  if (s.size() != static_cast<size_t>((size + 2) / 3 * 4)) return {};
  const auto decoded = base64Decode(QByteArray::fromStdString(s));
  // The text length alone is not enough: 44 characters can also decode to 31 or 33 bytes,
  // depending on the padding.
  if (!decoded || decoded->size() != size) return {};
  return *decoded;
}

bool trueField(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  // Only the JSON literal true counts; the number 1 and the string "true" read as false.
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

QByteArray auth2Nonce() { return randomBytes(kAuth2NonceBytes); }

// ---- Ephemeral keys ----

Auth2Ephemeral Auth2Ephemeral::generate() { return fromPrivateKey(randomBytes(crypto_scalarmult_curve25519_SCALARBYTES)); }

Auth2Ephemeral Auth2Ephemeral::fromPrivateKey(const QByteArray& privateKey) {
  ensureSodium();
  if (privateKey.size() != crypto_scalarmult_curve25519_SCALARBYTES)
    throw std::invalid_argument("private key must be 32 bytes");
  Auth2Ephemeral e;
  e.privateKey_ = QByteArray(privateKey.constData(), privateKey.size());
  e.publicKey_ = QByteArray(crypto_scalarmult_curve25519_BYTES, Qt::Uninitialized);
  // Writes all 32 bytes of the public key, which is why the buffer above may start uninitialized.
  crypto_scalarmult_curve25519_base(reinterpret_cast<unsigned char*>(e.publicKey_.data()), u8(e.privateKey_));
  return e;
}

Auth2Ephemeral::~Auth2Ephemeral() { wipeBytes(privateKey_); }

std::optional<QByteArray> Auth2Ephemeral::agree(const QByteArray& peerPublicKey) const {
  // Sizes are tested before the call because libsodium takes bare pointers and reads 32 bytes from
  // each.
  if (peerPublicKey.size() != crypto_scalarmult_curve25519_BYTES || privateKey_.isEmpty()) return std::nullopt;
  QByteArray shared(crypto_scalarmult_curve25519_BYTES, '\0');
  // libsodium returns -1 when the result is the zero point.
  if (crypto_scalarmult_curve25519(reinterpret_cast<unsigned char*>(shared.data()), u8(privateKey_),
                                   u8(peerPublicKey)) != 0)
    return std::nullopt;
  // An all-zero secret would not depend on the private key, so it must never enter the key
  // schedule.
  if (sodium_is_zero(u8(shared), static_cast<size_t>(shared.size()))) return std::nullopt;
  return shared;
}

// ---- Transcript and signatures ----

QByteArray auth2Transcript(const Auth2HelloFields& hello, const Auth2ProofFields& proof) {
  // Both sides must list the same fields in this order, or their signatures and keys will not
  // match. Length prefixes keep neighbours apart: "ab" + "c" and "a" + "bc" hash differently. The
  // two flags are included, so a changed known or pair also changes T.
  const QByteArray lv = lvCat({
      QByteArray(kAuth2ProtocolTag),
      QByteArray(1, static_cast<char>(kAuth2Version)),
      hello.hostId.toUtf8(),
      hello.hostName.toUtf8(),
      hello.publicKey,
      hello.ephemeralPublicKey,
      hello.nonce,
      proof.id.toUtf8(),
      proof.name.toUtf8(),
      proof.publicKey,
      proof.ephemeralPublicKey,
      proof.nonce,
      QByteArray(1, proof.known ? '\x01' : '\x00'),
      QByteArray(1, proof.pair ? '\x01' : '\x00'),
  });
  return sha256(lv);
}

QByteArray auth2SignedMessage(const QString& role, const QByteArray& transcript) {
  // The role is part of the signed bytes, so a host signature does not verify as a tablet one over
  // the same T. With a one-letter role and a 32-byte T the message is 10 + 1 + 1 + 32 = 44 bytes.
  return QByteArrayLiteral("QEL-AUTH2|") + role.toUtf8() + '|' + transcript;
}

bool auth2Verify(const QByteArray& publicKey, const QString& role, const QByteArray& transcript,
                 const QByteArray& signature) {
  ensureSodium();
  // The verify call is given no key or signature length, so wrong sizes have to be stopped here.
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  const QByteArray msg = auth2SignedMessage(role, transcript);
  return crypto_sign_verify_detached(u8(signature), u8(msg), static_cast<unsigned long long>(msg.size()),
                                     u8(publicKey)) == 0;
}

// ---- Key schedule ----

const char* auth2Label(Auth2Purpose purpose) {
  // There is no default case, which lets compilers warn when a new purpose lacks a label. The
  // empty text below is reached only by a value outside the enumerators.
  switch (purpose) {
    case Auth2Purpose::ControlHostToTablet: return kAuth2LabelControlHostToTablet;
    case Auth2Purpose::ControlTabletToHost: return kAuth2LabelControlTabletToHost;
    case Auth2Purpose::Screen: return kAuth2LabelScreen;
    case Auth2Purpose::Cursor: return kAuth2LabelCursor;
    case Auth2Purpose::Camera: return kAuth2LabelCamera;
    case Auth2Purpose::Audio: return kAuth2LabelAudio;
    case Auth2Purpose::Mic: return kAuth2LabelMic;
    case Auth2Purpose::FinishedHost: return kAuth2LabelFinishedHost;
    case Auth2Purpose::FinishedTablet: return kAuth2LabelFinishedTablet;
  }
  return "";
}

Auth2Keys Auth2Keys::derive(const QByteArray& sharedSecret, const QByteArray& transcript,
                            const std::optional<QByteArray>& isk) {
  // Without isk the input is the shared secret alone; with it, 32 + 64 = 96 bytes, so the PRK then
  // depends on the pairing code too. Both sides must agree on whether isk is used.
  QByteArray ikm = sharedSecret;
  if (isk) ikm += *isk;
  Auth2Keys k;
  k.prk_ = hkdfExtract(transcript, ikm);
  // Keeps T because finished() needs it later as the text of its HMAC.
  k.transcript_ = QByteArray(transcript.constData(), transcript.size());
  wipeBytes(ikm);
  return k;
}

Auth2Keys::~Auth2Keys() { wipeBytes(prk_); }

QByteArray Auth2Keys::key(Auth2Purpose purpose) const {
  // The label is the only input that differs between purposes, so two purposes with the same label
  // would share a key.
  return hkdfExpand(prk_, QByteArray(kAuth2InfoPrefix) + QByteArray(auth2Label(purpose)));
}

QByteArray Auth2Keys::finished(const QString& role) const {
  // An unknown role returns before any key is derived. Each role has its own finished key, so one
  // side's value cannot be echoed back as the other's.
  Auth2Purpose p;
  if (role == QLatin1String(kAuth2RoleHost))
    p = Auth2Purpose::FinishedHost;
  else if (role == QLatin1String(kAuth2RoleTablet))
    p = Auth2Purpose::FinishedTablet;
  else
    return {};
  QByteArray fk = key(p);
  const QByteArray out = hmacSha256(fk, transcript_);
  wipeBytes(fk);
  return out;
}

// ---- Message texts ----

QString auth2HelloCommand(const Auth2HelloFields& hello) {
  // Json is the ordered variant, so keys are written in the order they are assigned here. The
  // values must be the same ones given to auth2Transcript, or the peer computes another T.
  Json j;
  j["v"] = kAuth2Version;
  j["hostId"] = utf8(hello.hostId);
  j["hostName"] = utf8(hello.hostName);
  j["pk"] = b64(hello.publicKey);
  j["e"] = b64(hello.ephemeralPublicKey);
  j["n"] = b64(hello.nonce);
  return command("AUTH2_HELLO:", j);
}

QString auth2OkCommand(const QByteArray& signature, const QByteArray& finished, bool wired, bool trusted) {
  Json j;
  j["sig"] = b64(signature);
  j["fin"] = b64(finished);
  if (wired) j["wired"] = true;
  // Flags are left out instead of being written as false, and trusted without wired is dropped.
  if (wired && trusted) j["trusted"] = true;
  return command("AUTH2_OK:", j);
}

QString auth2PairCommand(const QByteArray& signature) {
  Json j;
  j["sig"] = b64(signature);
  return command("AUTH2_PAIR:", j);
}

QString auth2PakeACommand(const QByteArray& share, int attempt) {
  Json j;
  j["y"] = b64(share);
  j["try"] = attempt;
  return command("AUTH2_PAKE_A:", j);
}

// Shares its prefix with auth2OkCommand; a reader tells them apart by "paired" and the absent
// "sig".
QString auth2OkPairedCommand(const QByteArray& finished) {
  Json j;
  j["fin"] = b64(finished);
  j["paired"] = true;
  return command("AUTH2_OK:", j);
}

// The number follows the prefix as plain text, not as JSON: 2 attempts left gives "AUTH_RETRY:2".
QString authRetryCommand(int attemptsLeft) { return QStringLiteral("AUTH_RETRY:") + QString::number(attemptsLeft); }

QString authFailCommand(const QString& reason) { return QStringLiteral("AUTH_FAIL:") + reason; }

QString auth2ProofCommand(const Auth2ProofFields& proof, const QByteArray& signature) {
  Json j;
  j["id"] = utf8(proof.id);
  j["name"] = utf8(proof.name);
  j["pk"] = b64(proof.publicKey);
  j["e"] = b64(proof.ephemeralPublicKey);
  j["n"] = b64(proof.nonce);
  j["sig"] = b64(signature);
  // Unlike the optional flags of auth2OkCommand, known and pair are written even when false.
  j["known"] = proof.known;
  j["pair"] = proof.pair;
  return command("AUTH2_PROOF:", j);
}

QString auth2PakeBCommand(const QByteArray& share, const QByteArray& mac) {
  Json j;
  j["y"] = b64(share);
  j["mac"] = b64(mac);
  return command("AUTH2_PAKE_B:", j);
}

QString auth2FinCommand(const QByteArray& finished) {
  Json j;
  j["fin"] = b64(finished);
  return command("AUTH2_FIN:", j);
}

// ---- Reading ----

bool Auth2Proof::complete() const {
  // bytesField leaves a missing or malformed field empty, so comparing sizes is enough to find it.
  // The id and name are not covered and may be empty.
  return fields.publicKey.size() == kAuth2KeyBytes && fields.ephemeralPublicKey.size() == kAuth2KeyBytes &&
         fields.nonce.size() == kAuth2NonceBytes && signature.size() == kAuth2SignatureBytes;
}

// A result means only that the prefix and the JSON object were there. Call complete() before using
// the keys, the nonce or the signature.
std::optional<Auth2Proof> auth2ParseProof(const QString& text) {
  const auto j = objectAfter(text, "AUTH2_PROOF:");
  if (!j) return std::nullopt;
  Auth2Proof p;
  p.fields.id = textField(*j, "id");
  p.fields.name = textField(*j, "name");
  p.fields.publicKey = bytesField(*j, "pk", kAuth2KeyBytes);
  p.fields.ephemeralPublicKey = bytesField(*j, "e", kAuth2KeyBytes);
  p.fields.nonce = bytesField(*j, "n", kAuth2NonceBytes);
  p.signature = bytesField(*j, "sig", kAuth2SignatureBytes);
  p.fields.known = trueField(*j, "known");
  p.fields.pair = trueField(*j, "pair");
  return p;
}

std::optional<Auth2PakeB> auth2ParsePakeB(const QString& text) {
  const auto j = objectAfter(text, "AUTH2_PAKE_B:");
  if (!j) return std::nullopt;
  Auth2PakeB b;
  // A bad share or mac stays empty and does not fail the parse, so complete() decides here as
  // well.
  b.share = bytesField(*j, "y", kAuth2KeyBytes);
  b.mac = bytesField(*j, "mac", kAuth2FinishedBytes);
  return b;
}

std::optional<Auth2Fin> auth2ParseFin(const QString& text) {
  const auto j = objectAfter(text, "AUTH2_FIN:");
  if (!j) return std::nullopt;
  // A missing or malformed "fin" gives a present result with an empty array, so having a result
  // does not mean that a value arrived.
  return Auth2Fin{bytesField(*j, "fin", kAuth2FinishedBytes)};
}

}  // namespace app
