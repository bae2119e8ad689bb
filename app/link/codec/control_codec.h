#pragma once
// Line codec of one device's control channel: "CMD:" lines in clear before
// authentication, "ENC:" lines carrying one sealed frame (base64) after.
#include "app/link/codec/secure_frame.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace app {

class ControlCodec : public QObject {
  Q_OBJECT

 public:
  using SendFn = std::function<void(const QByteArray& bytes)>;
  using FailureFn = std::function<void(const QString& reason)>;

  // Failure reasons handed to the failure function.
  static constexpr const char* kFailShort = "short";        // sealed frame under 40 bytes
  static constexpr const char* kFailAuth = "auth";          // tag did not verify
  static constexpr const char* kFailReplay = "replay";      // old counter or earlier stream id
  static constexpr const char* kFailFormat = "format";      // bad base64, plaintext not UTF-8
  static constexpr const char* kFailOverflow = "overflow";  // a limit below was passed
  static constexpr const char* kFailExhausted = "exhausted";  // the sealer used its last counter

  // Longest line, line feed excluded; also the most bytes kept without a line feed
  // (one byte more fails, with or without a line feed after it).
  static constexpr qsizetype kMaxLineBytes = 256 * 1024;
  // Sealed lines kept before secure mode: further lines are dropped.
  static constexpr int kMaxEarlyLines = 256;
  // Total size of the kept sealed lines; passing it is a failure.
  static constexpr qsizetype kMaxEarlyBytes = 1024 * 1024;

  // The owner feeds the link's control bytes with feed(); outgoing lines go
  // to send; the first failure goes to onFailure, once. The owner closes the link.
  ControlCodec(FailureFn onFailure, SendFn send, QObject* parent = nullptr);
  ~ControlCodec() override;

  // One chunk of the link's control byte stream.
  void feed(const QByteArray& chunk);

  // Writes one command: "CMD:" + text in clear, or sealed as "ENC:" after enableSecure.
  // Once the sealer has used its last counter the command is not sent and the
  // codec fails with "exhausted": the owner ends the link.
  void sendCommand(const QString& text);

  // Switches to secure mode: openKey is the device-to-host control key, sealKey
  // the host-to-device one (32 bytes each; other sizes throw std::invalid_argument).
  // Opens the sealed lines that arrived before, in order. A second call does nothing.
  void enableSecure(const QByteArray& openKey, const QByteArray& sealKey);

  // Stops reading: later chunks are ignored and nothing more is emitted.
  void dispose();

  bool isSecure() const { return opener_ != nullptr; }
  bool hasFailed() const { return failed_; }
  bool isDisposed() const { return disposed_; }

 signals:
  // One received command text (after "CMD:"), in arrival order. sealed is true
  // for a command that came inside an opened "ENC:" line, false for a clear
  // "CMD:" line (which carries no proof of origin). Emitted synchronously from
  // feed() or enableSecure(); delete the codec with deleteLater() from a slot.
  void commands(const QString& text, bool sealed);

 private:
  friend struct ControlCodecTestAccess;

  void processChunk(const QByteArray& chunk);
  void handleLine(const char* raw, qsizetype size);
  void takeSealed(const char* base64, qsizetype size);
  void openSealed(const char* base64, qsizetype size);
  void fail(const QString& reason);

  FailureFn onFailure_;
  SendFn send_;
  QByteArray buffer_;   // the start of a line whose line feed has not come yet
  QByteArray pending_;  // chunks fed while a chunk is being handled
  QList<QByteArray> early_;
  qsizetype earlyBytes_ = 0;
  QByteArray frame_;  // scratch: the decoded frame of the line being opened
  QByteArray plain_;  // scratch: its plaintext, wiped after use
  QByteArray sealed_;  // scratch: the frame of the line being sent
  std::unique_ptr<FrameSealer> sealer_;
  std::unique_ptr<FrameOpener> opener_;
  bool failed_ = false;
  bool disposed_ = false;
  bool processing_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace app
