#pragma once
// Sealed frames: XChaCha20-Poly1305 with the nonce in front and the tag behind.
//   frame = stream id (16) | counter (8, big-endian) | ciphertext (n) | tag (16)
// Associated data: "QEL2" followed by one direction or channel byte.
#include <QByteArray>
#include <QSet>
#include <QString>

#include <deque>
#include <optional>
#include <stdexcept>

namespace app {

inline constexpr int kSealedFrameOverhead = 40;  // nonce 24 + tag 16
inline constexpr int kSealedFrameStreamIdBytes = 16;
inline constexpr int kSealedFrameKeyBytes = 32;
inline constexpr int kDirectionHostToDevice = 0x00;
inline constexpr int kDirectionDeviceToHost = 0x80;
// Stream ids an opener remembers; an older one is forgotten when a new one comes.
inline constexpr qsizetype kRememberedStreamIds = 4096;

// "QEL2" followed by the byte (taken modulo 256).
QByteArray secureAad(int byte);

// What an opener raises: reason is "short", "auth" or "replay".
class SecureFrameError : public std::runtime_error {
 public:
  explicit SecureFrameError(const QString& reason);
  QString reason() const { return reason_; }

 private:
  QString reason_;
};

// Seals the host's control lines (direction byte 0x00). One per link.
class FrameSealer {
 public:
  // Throws std::invalid_argument("key phai 32 byte") for a key of another size.
  explicit FrameSealer(const QByteArray& key);
  // With a given stream id; throws std::invalid_argument("streamId phai 16 byte")
  // when it is not 16 bytes.
  FrameSealer(const QByteArray& key, const QByteArray& streamId);
  ~FrameSealer();
  FrameSealer(const FrameSealer&) = delete;
  FrameSealer& operator=(const FrameSealer&) = delete;

  // Throws std::overflow_error("bo dem da het") once the frame with the last
  // counter value has been sealed: a counter is never used twice.
  QByteArray seal(const QByteArray& plain);
  // The same, written at the end of out (which grows by frameSize(plain size)).
  void sealAppend(const char* plain, qsizetype size, QByteArray& out);
  static qsizetype frameSize(qsizetype plainSize) { return plainSize + kSealedFrameOverhead; }

  QByteArray streamId() const { return streamId_; }
  // The counter the next frame will carry.
  quint64 counter() const { return counter_; }
  // True once every counter value has been used; the stream has ended.
  bool exhausted() const { return exhausted_; }

 private:
  friend struct FrameSealerTestAccess;

  QByteArray key_;
  QByteArray aad_;
  QByteArray streamId_;
  quint64 counter_ = 0;
  bool exhausted_ = false;
};

// Opens the device's control lines (direction byte 0x80). One per link.
class FrameOpener {
 public:
  // Throws std::invalid_argument("key phai 32 byte") for a key of another size.
  explicit FrameOpener(const QByteArray& key);
  ~FrameOpener();
  FrameOpener(const FrameOpener&) = delete;
  FrameOpener& operator=(const FrameOpener&) = delete;

  // The plaintext, or throws SecureFrameError. A refused frame changes nothing.
  QByteArray open(const QByteArray& frame);
  // The same, with the plaintext written into plain (resized to fit).
  void openInto(const QByteArray& frame, QByteArray& plain);

 private:
  QByteArray key_;
  QByteArray aad_;
  // The last kRememberedStreamIds stream ids accepted, as lowercase hex, oldest first.
  QSet<QString> seen_;
  std::deque<QString> seenOrder_;
  std::optional<QByteArray> current_;
  std::optional<quint64> last_;
};

namespace sealed_frame {
// The 8-byte big-endian counter at offset 16 of a nonce.
void writeCounter(QByteArray& nonce, quint64 counter);
quint64 readCounter(const QByteArray& nonce);
}  // namespace sealed_frame

}  // namespace app
