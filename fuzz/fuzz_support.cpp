/*
 * Gives the fuzz targets a silent Qt application, an independent check of sanitised log text, the
 * device's end of sealed frames and a search for non-finite JSON numbers. Both sealing functions
 * share one helper and differ only in the associated data, while opening expects the
 * host-to-device direction. A frame is a 24-byte nonce followed by the ciphertext and its tag. Key
 * lengths are not checked here, so callers must pass the 32 bytes libsodium reads.
 */
#include "fuzz/fuzz_support.h"

#include "app/link/codec/crypto_util.h"
#include "app/link/codec/secure_frame.h"
#include "app/link/transport/transport.h"

#include <sodium.h>

#include <QCoreApplication>

namespace fuzz {

void initQt() {
  // QCoreApplication keeps referring to argc and argv for as long as it lives, so they are static
  // rather than locals.
  static int argc = 1;
  static char name[] = "qel-fuzz";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return;
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  new QCoreApplication(argc, argv);  // lives for the whole process
}

namespace {

// Surrogates are not covered by these categories, so the caller has to test for them separately.
bool unsafe(char32_t code) {
  const auto cat = QChar::category(code);
  return cat == QChar::Other_Control || cat == QChar::Other_Format || cat == QChar::Separator_Line ||
         cat == QChar::Separator_Paragraph;
}

}  // namespace

void checkLogSafe(const QString& in, qsizetype maxChars) {
  const QString out = app::logSafe(in, maxChars);
  // The extra character leaves room for the mark that shows a cut.
  FUZZ_CHECK(out.size() <= maxChars + 1);
  bool allSafe = true;
  for (qsizetype i = 0; i < in.size(); ++i) {
    const QChar c = in.at(i);
    // A pair is judged as one code point, since a character such as U+E0001 shows its format
    // category only when both halves are joined.
    if (c.isHighSurrogate() && i + 1 < in.size() && in.at(i + 1).isLowSurrogate()) {
      allSafe = allSafe && !unsafe(QChar::surrogateToUcs4(c, in.at(i + 1)));
      ++i;
    } else {
      allSafe = allSafe && !c.isSurrogate() && !unsafe(c.unicode());
    }
  }
  qsizetype from = 0;  // out, less a cut mark, is a subsequence of in
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out.at(i);
    if (c.isHighSurrogate()) {
      FUZZ_CHECK(i + 1 < out.size() && out.at(i + 1).isLowSurrogate());
      FUZZ_CHECK(!unsafe(QChar::surrogateToUcs4(c, out.at(i + 1))));
    } else if (c.isLowSurrogate()) {
      // The branch above does not skip the second half of a pair, so it arrives here on the next
      // turn and must follow its first half.
      FUZZ_CHECK(i > 0 && out.at(i - 1).isHighSurrogate());
    } else {
      FUZZ_CHECK(!unsafe(c.unicode()));
    }
    // A final ellipsis counts as the cut mark only if the input has none left to match; otherwise
    // it is matched like other characters.
    if (i == out.size() - 1 && c == QChar(0x2026) && in.indexOf(c, from) < 0) break;
    // Taking the earliest match is enough to prove the order: for "a\nb" cleaned to "ab", a
    // matches at 0 and b at 2.
    const qsizetype at = in.indexOf(c, from);
    FUZZ_CHECK(at >= 0);
    from = at + 1;
  }
  if (allSafe && in.size() <= maxChars) FUZZ_CHECK(out == in);
}

namespace {

const unsigned char* u8(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

QByteArray sealWith(const QByteArray& aad, const QByteArray& key, const QByteArray& streamId, quint64 counter,
                    const QByteArray& plain) {
  // The cipher reads a 24-byte nonce and eight bytes are added here, so streamId must be 16 bytes
  // long.
  QByteArray nonce = streamId + QByteArray(8, '\0');
  app::sealed_frame::writeCounter(nonce, counter);
  // The 16-byte tag follows the ciphertext, so ten bytes of plain text make a frame of 24 + 10 +
  // 16 = 50 bytes.
  QByteArray out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len, u8(plain),
                                             plain.size(), u8(aad), aad.size(), nullptr, u8(nonce), u8(key));
  return nonce + out;
}

}  // namespace

QByteArray deviceSeal(const QByteArray& key, const QByteArray& streamId, quint64 counter, const QByteArray& plain) {
  return sealWith(app::secureAad(app::kDirectionDeviceToHost), key, streamId, counter, plain);
}

QByteArray deviceSealMedia(const QByteArray& key, const QByteArray& streamId, quint64 counter, const QByteArray& plain,
                           quint8 channel) {
  return sealWith(app::secureAad(channel), key, streamId, counter, plain);
}

std::optional<QByteArray> deviceOpen(const QByteArray& key, const QByteArray& frame) {
  // A shorter frame would make the size of the plain buffer negative.
  if (frame.size() < app::kSealedFrameOverhead) return std::nullopt;
  const QByteArray aad = app::secureAad(app::kDirectionHostToDevice);
  QByteArray plain(frame.size() - app::kSealedFrameOverhead, Qt::Uninitialized);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                 u8(frame) + 24, frame.size() - 24, u8(aad), aad.size(), u8(frame),
                                                 u8(key)) != 0) {
    return std::nullopt;
  }
  return plain;
}

bool finiteJson(const nlohmann::ordered_json& j) {
  // Arrays and objects are searched recursively, and values that are neither containers nor
  // floating-point numbers pass.
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (!finiteJson(item)) return false;
    }
  }
  return true;
}

}  // namespace fuzz
