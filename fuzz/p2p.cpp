// The Wi-Fi Direct upgrade lines ("P2P_..."): the payload limits, readers of the
// device's hello and ready, round trips through the encoder, and the signed proof.
#include "app/link/codec/crypto_util.h"
#include "app/link/wfd/p2p_upgrade_messages.h"
#include "fuzz/fuzz_support.h"

#include <sodium.h>

#include <cmath>

namespace {

// Nesting depth: a scalar is 0, an empty array or object 1, and [[1]] is 2.
int depthOf(const nlohmann::ordered_json& j) {
  int inner = 0;
  if (j.is_structured()) {
    for (const auto& item : j) inner = std::max(inner, depthOf(item));
    return inner + 1;
  }
  return 0;
}

}  // namespace

// Runs once before the first input, so libsodium is ready for the signing calls below.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::ensureSodium();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString line = fuzz::text(data, size);
  // The prefix comes from the line itself, up to and including its first colon, so the decoder
  // meets arbitrary prefixes. A line without a colon is tried against the hello prefix.
  const qsizetype colon = line.indexOf(QLatin1Char(':'));
  const QString prefix = colon >= 0 ? line.left(colon + 1) : QString::fromLatin1(app::kP2pHello);

  if (const auto j = app::p2pDecode(prefix, line)) {
    FUZZ_CHECK(line.startsWith(prefix) && j->is_object());
    // The limit is in UTF-8 bytes, which can exceed the length of the QString.
    FUZZ_CHECK(line.mid(prefix.size()).toUtf8().size() <= app::kP2pMaxPayloadBytes);
    FUZZ_CHECK(depthOf(*j) <= app::kMaxJsonDepth);
    const QString again = app::p2pEncode(prefix, *j);
    // Numbers beyond a double have no JSON form to go back to.
    if (fuzz::finiteJson(*j) && again.mid(prefix.size()).toUtf8().size() <= app::kP2pMaxPayloadBytes) {
      // Encoding may lengthen a payload, so one that now passes the limit is not expected to
      // decode again.
      FUZZ_CHECK(app::p2pDecode(prefix, again) == j);
    }
    if (const auto hello = app::P2pHello::fromJson(*j)) {
      // Capabilities that are missing or not an array must read as the set holding just "ago".
      if (!j->contains("caps") || !(*j)["caps"].is_array()) FUZZ_CHECK(hello->caps == QSet<QString>{"ago"});
    }
    // The result is ignored; the call only has to return on any object.
    app::P2pReady::fromJson(*j);
  }
  // This reader gets the bytes themselves, as a QString cannot carry malformed UTF-8 to the check.
  const QByteArray raw = fuzz::bytes(data, size);
  if (const auto j = app::parseJsonObject(raw, 4096)) {
    FUZZ_CHECK(raw.size() <= 4096 && app::isValidUtf8(raw) && depthOf(*j) <= app::kMaxJsonDepth);
  }
  if (const auto reason = app::p2pReason(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("P2P_FAIL:")) && *reason == reason->trimmed());
  }

  FuzzedDataProvider in(data, size);
  fuzz::checkLogSafe(fuzz::text(in.ConsumeRandomLengthString(200)), in.ConsumeIntegralInRange<int>(1, 80));

  // Built lines read back as built.
  app::P2pGo go;
  // These strings serve again below: the nonce is signed, and the others are passed to the
  // verifier as arbitrary text.
  go.nonce = fuzz::text(in.ConsumeRandomLengthString(40));
  go.pcGo = in.ConsumeBool();
  go.hostWdName = fuzz::text(in.ConsumeRandomLengthString(40));
  go.hasGroup = in.ConsumeBool();
  go.staFreq = in.ConsumeIntegral<int>();
  go.hostId = fuzz::text(in.ConsumeRandomLengthString(40));
  go.hostName = fuzz::text(in.ConsumeRandomLengthString(40));
  go.hostPk = fuzz::text(in.ConsumeRandomLengthString(60));
  const auto goBack = app::p2pDecode(QString::fromLatin1(app::kP2pGo), app::p2pEncode(app::kP2pGo, go.toJson()));
  FUZZ_CHECK(goBack == go.toJson());

  // The proof of a ready line: a genuine signature verifies, a changed one does not.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], seed[crypto_sign_SEEDBYTES] = {};
  const std::string seedBytes = in.ConsumeBytesAsString(sizeof seed);
  // Near the end of the input fewer bytes than a full seed may come back. Only those are copied
  // and the rest stays zero, so the same input gives the same key pair.
  memcpy(seed, seedBytes.data(), seedBytes.size());
  crypto_sign_seed_keypair(pk, sk, seed);
  const QByteArray devicePk(reinterpret_cast<const char*>(pk), sizeof pk);
  const QByteArray hostPk = fuzz::bytes(in.ConsumeBytesAsString(32));
  const QString nonce = go.nonce;
  const QByteArray message = app::p2pAuthMessage(nonce, hostPk);
  // The signed message is the nonce in UTF-8 followed directly by the host key, with no separator
  // or length between them.
  FUZZ_CHECK(message == nonce.toUtf8() + hostPk);
  QByteArray sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.constData()), message.size(), sk);
  FUZZ_CHECK(app::p2pVerifyAuth(app::base64Encode(sig), nonce, hostPk, devicePk));
  const int flip = in.ConsumeIntegralInRange<int>(0, crypto_sign_BYTES - 1);
  // XOR with 1 changes the chosen byte whatever its value, so the signature is never left as it
  // was.
  sig[flip] = char(sig[flip] ^ 0x01);
  FUZZ_CHECK(!app::p2pVerifyAuth(app::base64Encode(sig), nonce, hostPk, devicePk));
  // A device key one byte short of 32 must be refused whatever the signature text.
  FUZZ_CHECK(!app::p2pVerifyAuth(go.hostPk, nonce, hostPk, devicePk.left(31)));
  app::p2pVerifyAuth(go.hostName, go.hostId, hostPk, devicePk);  // any text: no throw
  // The id that matches a key is the hex SHA-256 of its raw bytes.
  FUZZ_CHECK(app::p2pKeyMatchesId(devicePk, app::toHex(app::sha256(devicePk))));
  return 0;
}
