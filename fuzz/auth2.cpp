// The device's AUTH2 messages: what a reader gives back is within the sizes, reads
// back from the matching builder, and nothing comes from text with another prefix.
#include "app/link/codec/crypto_util.h"
#include "app/link/auth/handshake2.h"
#include "app/link/auth/session_auth_messages.h"
#include "fuzz/fuzz_support.h"

namespace {

bool emptyOrSized(const QByteArray& b, int size) { return b.isEmpty() || b.size() == size; }

QByteArray take(FuzzedDataProvider& in, int size) {
  return fuzz::bytes(in.ConsumeBytesAsString(size)).leftJustified(size, '\0');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::ensureSodium();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString line = fuzz::text(data, size);

  if (const auto proof = app::auth2ParseProof(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("AUTH2_PROOF:")));
    const auto& f = proof->fields;
    FUZZ_CHECK(emptyOrSized(f.publicKey, app::kAuth2KeyBytes) && emptyOrSized(f.ephemeralPublicKey, app::kAuth2KeyBytes));
    FUZZ_CHECK(emptyOrSized(f.nonce, app::kAuth2NonceBytes) && emptyOrSized(proof->signature, app::kAuth2SignatureBytes));
    if (proof->complete()) {
      const auto again = app::auth2ParseProof(app::auth2ProofCommand(f, proof->signature));
      FUZZ_CHECK(again && again->complete());
      FUZZ_CHECK(again->fields.id == f.id && again->fields.name == f.name && again->fields.publicKey == f.publicKey &&
                 again->fields.ephemeralPublicKey == f.ephemeralPublicKey && again->fields.nonce == f.nonce &&
                 again->fields.known == f.known && again->fields.pair == f.pair && again->signature == proof->signature);
    }
  } else {
    FUZZ_CHECK(!line.startsWith(QLatin1String("AUTH2_PROOF:")) || !app::authDecode(QStringLiteral("AUTH2_PROOF:"), line));
  }
  if (const auto b = app::auth2ParsePakeB(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("AUTH2_PAKE_B:")));
    FUZZ_CHECK(emptyOrSized(b->share, app::kAuth2KeyBytes) && emptyOrSized(b->mac, app::kAuth2FinishedBytes));
    if (b->complete()) {
      const auto again = app::auth2ParsePakeB(app::auth2PakeBCommand(b->share, b->mac));
      FUZZ_CHECK(again && again->share == b->share && again->mac == b->mac);
    }
  }
  if (const auto fin = app::auth2ParseFin(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("AUTH2_FIN:")));
    FUZZ_CHECK(emptyOrSized(fin->finished, app::kAuth2FinishedBytes));
    if (!fin->finished.isEmpty()) {
      const auto again = app::auth2ParseFin(app::auth2FinCommand(fin->finished));
      FUZZ_CHECK(again && again->finished == fin->finished);
    }
  }

  // The generic reader: an object after the prefix, byte fields of the exact size.
  const qsizetype colon = line.indexOf(QLatin1Char(':'));
  if (colon >= 0) {
    const QString prefix = line.left(colon + 1);
    if (const auto object = app::authDecode(prefix, line)) {
      FUZZ_CHECK(object->is_object());
      for (const auto& [key, value] : object->items()) {
        for (const int n : {16, 32, 64}) {
          if (const auto b = app::authBytes(*object, key.c_str(), n)) {
            FUZZ_CHECK(b->size() == n);
            // Only the one canonical text of those bytes is read.
            FUZZ_CHECK(value.is_string() && value.get<std::string>() == b->toBase64().toStdString());
          }
        }
      }
    }
  }
  FUZZ_CHECK(app::isAuthCommand(line) ==
             (line.startsWith(QLatin1String("AUTH_")) || line.startsWith(QLatin1String("AUTH2_"))));

  // Built from the bytes: every builder's message reads back to what went in.
  FuzzedDataProvider in(data, size);
  app::Auth2ProofFields f;
  f.id = fuzz::text(in.ConsumeRandomLengthString(40));
  f.name = fuzz::text(in.ConsumeRandomLengthString(40));
  f.publicKey = take(in, app::kAuth2KeyBytes);
  f.ephemeralPublicKey = take(in, app::kAuth2KeyBytes);
  f.nonce = take(in, app::kAuth2NonceBytes);
  f.known = in.ConsumeBool();
  f.pair = in.ConsumeBool();
  const QByteArray sig = take(in, app::kAuth2SignatureBytes);
  const auto proof = app::auth2ParseProof(app::auth2ProofCommand(f, sig));
  FUZZ_CHECK(proof && proof->complete());
  FUZZ_CHECK(proof->fields.id == f.id && proof->fields.name == f.name && proof->fields.publicKey == f.publicKey &&
             proof->fields.ephemeralPublicKey == f.ephemeralPublicKey && proof->fields.nonce == f.nonce &&
             proof->fields.known == f.known && proof->fields.pair == f.pair && proof->signature == sig);
  const auto pake = app::auth2ParsePakeB(app::auth2PakeBCommand(f.publicKey, f.ephemeralPublicKey));
  FUZZ_CHECK(pake && pake->complete() && pake->share == f.publicKey && pake->mac == f.ephemeralPublicKey);

  app::Auth2HelloFields hello{f.id, f.name, f.publicKey, f.ephemeralPublicKey, f.nonce};
  const auto helloJson = app::authDecode(QStringLiteral("AUTH2_HELLO:"), app::auth2HelloCommand(hello));
  FUZZ_CHECK(helloJson.has_value());
  FUZZ_CHECK(app::authBytes(*helloJson, "pk", app::kAuth2KeyBytes) == f.publicKey);
  FUZZ_CHECK(app::authBytes(*helloJson, "e", app::kAuth2KeyBytes) == f.ephemeralPublicKey);
  FUZZ_CHECK(app::authBytes(*helloJson, "n", app::kAuth2NonceBytes) == f.nonce);
  return 0;
}
