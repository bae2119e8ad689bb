#include "app/link/codec/crypto_util.h"

#include <QStringDecoder>

#include <sodium.h>

#include <stdexcept>

namespace app {

void ensureSodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("libsodium init failed");
}

QByteArray randomBytes(int n) {
  ensureSodium();
  QByteArray out(n, Qt::Uninitialized);
  if (n > 0) randombytes_buf(out.data(), static_cast<size_t>(n));
  return out;
}

void wipeBytes(QByteArray& b) {
  if (b.isEmpty()) return;
  sodium_memzero(b.data(), static_cast<size_t>(b.size()));
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (qsizetype i = 0; i < a.size(); ++i)
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keep the compiler from short-cutting the loop.
  volatile unsigned char sink = acc;
  return sink == 0;
}

QString toHex(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toHex());
}

QString base64Encode(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64());
}

namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the standard alphabet, 0xFF for any other byte.
struct B64Table {
  unsigned char v[256];
  constexpr B64Table() : v() {
    for (auto& x : v) x = 0xFF;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr B64Table kB64;

}  // namespace

qsizetype base64EncodedSize(qsizetype size) { return (size + 2) / 3 * 4; }

void base64EncodeAppend(const char* bytes, qsizetype n, QByteArray& out) {
  const qsizetype at = out.size();
  out.resize(at + base64EncodedSize(n));
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  qsizetype i = 0;
  for (; i + 3 <= n; i += 3) {
    const quint32 g = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | in[i + 2];
    *o++ = kB64Alphabet[g >> 18];
    *o++ = kB64Alphabet[(g >> 12) & 63];
    *o++ = kB64Alphabet[(g >> 6) & 63];
    *o++ = kB64Alphabet[g & 63];
  }
  if (const qsizetype left = n - i; left > 0) {
    const quint32 g = (quint32(in[i]) << 16) | (left == 2 ? quint32(in[i + 1]) << 8 : 0);
    *o++ = kB64Alphabet[g >> 18];
    *o++ = kB64Alphabet[(g >> 12) & 63];
    *o++ = left == 2 ? kB64Alphabet[(g >> 6) & 63] : '=';
    *o++ = '=';
  }
}

bool base64DecodeInto(const char* text, qsizetype n, QByteArray& out) {
  if (n % 4 != 0) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  qsizetype pad = 0;
  if (n > 0 && in[n - 1] == '=') pad = in[n - 2] == '=' ? 2 : 1;
  out.resize(n / 4 * 3 - pad);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Every group but the last: four alphabet characters each.
  const qsizetype full = n == 0 ? 0 : n - 4;
  for (qsizetype i = 0; i < full; i += 4) {
    const unsigned a = kB64.v[in[i]], b = kB64.v[in[i + 1]], c = kB64.v[in[i + 2]], d = kB64.v[in[i + 3]];
    if ((a | b | c | d) & 0x80) return false;
    const quint32 g = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<unsigned char>(g >> 16);
    *o++ = static_cast<unsigned char>(g >> 8);
    *o++ = static_cast<unsigned char>(g);
  }
  if (n == 0) return true;
  // The last group: padding only at its end, and no stray bits before it.
  const unsigned char* last = in + full;
  const unsigned a = kB64.v[last[0]], b = kB64.v[last[1]];
  const unsigned c = pad == 2 ? 0 : kB64.v[last[2]];
  const unsigned d = pad >= 1 ? 0 : kB64.v[last[3]];
  if ((a | b | c | d) & 0x80) return false;
  const quint32 g = (a << 18) | (b << 12) | (c << 6) | d;
  if (pad == 2 && (g & 0xFFFF) != 0) return false;
  if (pad == 1 && (g & 0xFF) != 0) return false;
  *o++ = static_cast<unsigned char>(g >> 16);
  if (pad < 2) *o++ = static_cast<unsigned char>(g >> 8);
  if (pad < 1) *o++ = static_cast<unsigned char>(g);
  return true;
}

std::optional<QByteArray> base64Decode(const QByteArray& in) {
  QByteArray out;
  if (!base64DecodeInto(in.constData(), in.size(), out)) return std::nullopt;
  return out;
}

std::optional<QByteArray> base64Decode(QStringView text) {
  QByteArray ascii(text.size(), Qt::Uninitialized);
  char* o = ascii.data();
  for (QChar c : text) {
    if (c.unicode() > 0x7F) return std::nullopt;
    *o++ = static_cast<char>(c.unicode());
  }
  return base64Decode(ascii);
}

bool isValidUtf8(const QByteArray& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    quint32 cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, C0/C1 or F5..FF
    }
    if (n - i < len) return false;
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  // A leading byte-order mark is kept as U+FEFF: fromUtf8 would drop it.
  QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  return QString(decode(bytes));
}

QByteArray leb128(quint64 value) {
  QByteArray out;
  do {
    unsigned char b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.append(static_cast<char>(b));
  } while (value != 0);
  return out;
}

QByteArray lvPrependLen(const QByteArray& x) {
  return leb128(static_cast<quint64>(x.size())) + x;
}

QByteArray lvCat(std::initializer_list<QByteArray> parts) {
  QByteArray out;
  for (const auto& p : parts) out += lvPrependLen(p);
  return out;
}

QByteArray sha256(const QByteArray& data) {
  ensureSodium();
  QByteArray out(crypto_hash_sha256_BYTES, Qt::Uninitialized);
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(data.constData()),
                     static_cast<unsigned long long>(data.size()));
  return out;
}

QByteArray sha512(const QByteArray& data) {
  ensureSodium();
  QByteArray out(crypto_hash_sha512_BYTES, Qt::Uninitialized);
  crypto_hash_sha512(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(data.constData()),
                     static_cast<unsigned long long>(data.size()));
  return out;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message) {
  ensureSodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.constData()),
                              static_cast<size_t>(key.size()));
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.constData()),
                                static_cast<unsigned long long>(message.size()));
  QByteArray out(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
  sodium_memzero(&st, sizeof st);
  return out;
}

QByteArray hkdfExtract(const QByteArray& salt, const QByteArray& ikm) {
  return hmacSha256(salt, ikm);
}

QByteArray hkdfExpand(const QByteArray& prk, const QByteArray& info) {
  QByteArray block = info;
  block.append('\x01');
  return hmacSha256(prk, block);
}

}  // namespace app
