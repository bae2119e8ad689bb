#pragma once
// The device's side of sealed frames, written straight on libsodium so the
// tests do not check the product's code against itself.
#include <QByteArray>

#include <sodium.h>

#include <cstring>

namespace transport_crypto_test {

inline QByteArray sealAs(const QByteArray& key, const QByteArray& streamId, quint64 counter,
                         const QByteArray& plain, int direction = 0x80) {
  QByteArray nonce = streamId;
  for (int i = 7; i >= 0; --i) nonce.append(static_cast<char>((counter >> (8 * i)) & 0xFF));
  QByteArray aad("QEL2", 4);
  aad.append(static_cast<char>(direction & 0xFF));
  QByteArray out(plain.size() + 16, Qt::Uninitialized);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()), &clen,
      reinterpret_cast<const unsigned char*>(plain.constData()), plain.size(),
      reinterpret_cast<const unsigned char*>(aad.constData()), aad.size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce.constData()),
      reinterpret_cast<const unsigned char*>(key.constData()));
  return nonce + out;
}

// Opens a frame the host sealed (direction 0x00); empty optional-like pair on failure.
inline bool openAs(const QByteArray& key, const QByteArray& frame, QByteArray* plain, int direction = 0x00) {
  if (frame.size() < 40) return false;
  QByteArray aad("QEL2", 4);
  aad.append(static_cast<char>(direction & 0xFF));
  QByteArray out(frame.size() - 40, Qt::Uninitialized);
  unsigned long long plen = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(out.data()), &plen, nullptr,
      reinterpret_cast<const unsigned char*>(frame.constData()) + 24, frame.size() - 24,
      reinterpret_cast<const unsigned char*>(aad.constData()), aad.size(),
      reinterpret_cast<const unsigned char*>(frame.constData()),
      reinterpret_cast<const unsigned char*>(key.constData()));
  if (rc != 0) return false;
  *plain = out;
  return true;
}

inline QByteArray bytesOf(int n, char fill) { return QByteArray(n, fill); }

}  // namespace transport_crypto_test
