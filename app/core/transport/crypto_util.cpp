#include "app/core/transport/crypto_util.h"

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

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<QByteArray> base64Decode(const QByteArray& in) {
  const qsizetype n = in.size();
  if (n % 4 != 0) return std::nullopt;
  QByteArray out;
  out.reserve(n / 4 * 3);
  for (qsizetype i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = b64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const quint32 group = (quint32(v[0]) << 18) | (quint32(v[1]) << 12) | (quint32(v[2]) << 6) | quint32(v[3]);
    if (pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;  // stray bits
    if (pad == 1 && (group & 0xFF) != 0) return std::nullopt;
    out.append(static_cast<char>(group >> 16));
    if (pad < 2) out.append(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.append(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::optional<QByteArray> base64Decode(QStringView text) {
  QByteArray ascii;
  ascii.reserve(text.size());
  for (QChar c : text) {
    if (c.unicode() > 0x7F) return std::nullopt;
    ascii.append(static_cast<char>(c.unicode()));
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
  return QString::fromUtf8(bytes);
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
