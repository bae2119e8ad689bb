// Strict base64 and UTF-8, the readers every sealed line and key field goes through.
#include "app/link/codec/crypto_util.h"
#include "fuzz/fuzz_support.h"

namespace {

// Well-formed UTF-8 as the standard defines it, byte by byte.
bool wellFormedUtf8(const QByteArray& b) {
  qsizetype i = 0;
  const qsizetype n = b.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(b[i]);
    int more = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + more >= n) return false;
    for (int k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(b[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::ensureSodium();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray raw = fuzz::bytes(data, size);

  // Base64: only the canonical text of some bytes decodes, and encoding reads back.
  const auto fromBytes = app::base64Decode(raw);
  if (fromBytes) FUZZ_CHECK(app::base64Encode(*fromBytes).toLatin1() == raw);
  const QString asText = fuzz::text(data, size);
  const auto fromText = app::base64Decode(QStringView(asText));
  if (fromText) FUZZ_CHECK(app::base64Encode(*fromText) == asText);
  if (wellFormedUtf8(raw)) FUZZ_CHECK(fromBytes == fromText);
  FUZZ_CHECK(app::base64Decode(app::base64Encode(raw)) == raw);
  FUZZ_CHECK(app::base64Decode(QStringView(app::base64Encode(raw))) == raw);

  // UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
  const bool valid = app::isValidUtf8(raw);
  FUZZ_CHECK(valid == wellFormedUtf8(raw));
  const auto decoded = app::decodeUtf8Strict(raw);
  FUZZ_CHECK(decoded.has_value() == valid);
  if (decoded) FUZZ_CHECK(decoded->toUtf8() == raw);

  // LEB128 of a length, read back by hand.
  if (size >= 8) {
    quint64 value = 0;
    memcpy(&value, data, 8);
    const QByteArray enc = app::leb128(value);
    quint64 back = 0;
    int shift = 0;
    for (qsizetype i = 0; i < enc.size(); ++i) {
      const auto c = static_cast<unsigned char>(enc[i]);
      FUZZ_CHECK(((c & 0x80) != 0) == (i + 1 < enc.size()));
      back |= quint64(c & 0x7F) << shift;
      shift += 7;
    }
    FUZZ_CHECK(back == value && enc.size() <= 10);
  }
  FUZZ_CHECK(app::lvPrependLen(raw) == app::leb128(quint64(raw.size())) + raw);
  return 0;
}
