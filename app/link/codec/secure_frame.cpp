#include "app/link/codec/secure_frame.h"

#include "app/link/codec/crypto_util.h"

#include <sodium.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace app {

namespace {

const unsigned char* u8(const QByteArray& b) {
  return reinterpret_cast<const unsigned char*>(b.constData());
}

QByteArray privateCopy(const QByteArray& key) {
  if (key.size() != kSealedFrameKeyBytes) throw std::invalid_argument("key phai 32 byte");
  return QByteArray(key.constData(), key.size());
}

}  // namespace

QByteArray secureAad(int byte) {
  QByteArray aad("QEL2", 4);
  aad.append(static_cast<char>(static_cast<unsigned>(byte) & 0xFF));
  return aad;
}

SecureFrameError::SecureFrameError(const QString& reason)
    : std::runtime_error(("SecureFrameError(" + reason + ")").toStdString()), reason_(reason) {}

namespace sealed_frame {

void writeCounter(QByteArray& nonce, quint64 counter) {
  if (nonce.size() < 24) nonce.resize(24);
  for (int i = 0; i < 8; ++i)
    nonce[16 + i] = static_cast<char>((counter >> (8 * (7 - i))) & 0xFF);
}

quint64 readCounter(const QByteArray& nonce) {
  quint64 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(nonce[16 + i]);
  return v;
}

}  // namespace sealed_frame

FrameSealer::FrameSealer(const QByteArray& key) : FrameSealer(key, randomBytes(kSealedFrameStreamIdBytes)) {}

FrameSealer::FrameSealer(const QByteArray& key, const QByteArray& streamId)
    : key_(privateCopy(key)), aad_(secureAad(kDirectionHostToDevice)) {
  if (streamId.size() != kSealedFrameStreamIdBytes) {
    wipeBytes(key_);
    throw std::invalid_argument("streamId phai 16 byte");
  }
  ensureSodium();
  streamId_ = QByteArray(streamId.constData(), streamId.size());
}

FrameSealer::~FrameSealer() { wipeBytes(key_); }

QByteArray FrameSealer::seal(const QByteArray& plain) {
  QByteArray frame;
  sealAppend(plain.constData(), plain.size(), frame);
  return frame;
}

void FrameSealer::sealAppend(const char* plain, qsizetype n, QByteArray& frame) {
  if (exhausted_) throw std::overflow_error("bo dem da het");
  const qsizetype at = frame.size();
  frame.resize(at + frameSize(n));
  auto* out = reinterpret_cast<unsigned char*>(frame.data()) + at;
  // Nonce = stream id followed by the counter; the value used is never used again.
  std::memcpy(out, streamId_.constData(), kSealedFrameStreamIdBytes);
  const quint64 counter = counter_;
  if (counter == std::numeric_limits<quint64>::max()) {
    exhausted_ = true;
  } else {
    ++counter_;
  }
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + 24, &clen, reinterpret_cast<const unsigned char*>(plain),
                                             static_cast<unsigned long long>(n), u8(aad_),
                                             static_cast<unsigned long long>(aad_.size()), nullptr, out, u8(key_));
}

FrameOpener::FrameOpener(const QByteArray& key) : key_(privateCopy(key)), aad_(secureAad(kDirectionDeviceToHost)) {
  ensureSodium();
}

FrameOpener::~FrameOpener() { wipeBytes(key_); }

QByteArray FrameOpener::open(const QByteArray& frame) {
  QByteArray plain;
  openInto(frame, plain);
  return plain;
}

void FrameOpener::openInto(const QByteArray& frame, QByteArray& plain) {
  if (frame.size() < kSealedFrameOverhead) throw SecureFrameError(QStringLiteral("short"));
  const unsigned char* nonce = u8(frame);
  quint64 counter = 0;
  for (int i = 0; i < 8; ++i) counter = (counter << 8) | nonce[16 + i];
  const qsizetype clen = frame.size() - 24;
  plain.resize(clen - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long plen = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr, nonce + 24,
      static_cast<unsigned long long>(clen), u8(aad_), static_cast<unsigned long long>(aad_.size()), nonce,
      u8(key_));
  if (rc != 0) {
    wipeBytes(plain);
    throw SecureFrameError(QStringLiteral("auth"));
  }

  // Sequence checks only once the frame is known to be genuine.
  const bool sameStream =
      current_ && std::memcmp(current_->constData(), nonce, kSealedFrameStreamIdBytes) == 0;
  if (!sameStream) {
    const QByteArray streamId = frame.left(kSealedFrameStreamIdBytes);
    const QString hex = toHex(streamId);
    if (seen_.contains(hex)) {
      wipeBytes(plain);
      throw SecureFrameError(QStringLiteral("replay"));
    }
    seen_.insert(hex);
    seenOrder_.push_back(hex);
    if (qsizetype(seenOrder_.size()) > kRememberedStreamIds) {
      seen_.remove(seenOrder_.front());
      seenOrder_.pop_front();
    }
    current_ = streamId;
  } else if (last_ && counter <= *last_) {
    wipeBytes(plain);
    throw SecureFrameError(QStringLiteral("replay"));
  }
  last_ = counter;
}

}  // namespace app
