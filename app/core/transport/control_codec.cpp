#include "app/core/transport/control_codec.h"

#include "app/core/transport/crypto_util.h"

#include <algorithm>

namespace app {

namespace {

const QByteArray kCmd = QByteArrayLiteral("CMD:");
const QByteArray kEnc = QByteArrayLiteral("ENC:");

}  // namespace

ControlCodec::ControlCodec(FailureFn onFailure, SendFn send, QObject* parent)
    : QObject(parent), onFailure_(std::move(onFailure)), send_(std::move(send)), alive_(std::make_shared<bool>(true)) {}

ControlCodec::~ControlCodec() = default;

void ControlCodec::sendCommand(const QString& text) {
  QByteArray bytes;
  if (sealer_) {
    const QByteArray frame = sealer_->seal(kCmd + text.toUtf8());
    bytes = kEnc + frame.toBase64() + '\n';
  } else {
    bytes = kCmd + text.toUtf8() + '\n';
  }
  // A copy: the owner may destroy the codec from inside the call.
  const SendFn send = send_;
  if (send) send(QByteArray(bytes.constData(), bytes.size()));
}

void ControlCodec::feed(const QByteArray& chunk) {
  if (disposed_ || failed_ || chunk.isEmpty()) return;
  buffer_.append(chunk);
  if (processing_) return;  // the running loop below picks it up
  processBuffer();
}

void ControlCodec::processBuffer() {
  const std::weak_ptr<bool> alive = alive_;
  processing_ = true;
  qsizetype start = 0;  // lines before this offset are done
  while (!disposed_ && !failed_) {
    const qsizetype nl = buffer_.indexOf('\n', std::max(start, scanned_));
    if (nl < 0) {
      scanned_ = buffer_.size();
      if (buffer_.size() - start > kMaxLineBytes) {
        fail(QString::fromLatin1(kFailOverflow));
        if (alive.expired()) return;
      }
      break;
    }
    if (nl - start > kMaxLineBytes) {
      fail(QString::fromLatin1(kFailOverflow));
      if (alive.expired()) return;
      break;
    }
    const QByteArray line = buffer_.mid(start, nl - start);
    start = nl + 1;
    handleLine(line);
    if (alive.expired()) return;  // deleted by a listener
  }
  processing_ = false;
  if (disposed_ || failed_) {
    buffer_.clear();
    scanned_ = 0;
    return;
  }
  buffer_.remove(0, start);
  scanned_ -= start;
}

void ControlCodec::handleLine(const QByteArray& raw) {
  // A clear line never fails to decode: malformed sequences become U+FFFD.
  const QString line = QString::fromUtf8(raw).trimmed();
  if (line.startsWith(QLatin1String("ENC:"))) {
    const QString text = line.mid(4);
    if (opener_) {
      openSealed(text);
      return;
    }
    if (early_.size() >= kMaxEarlyLines) return;  // dropped
    earlyBytes_ += text.size();
    if (earlyBytes_ > kMaxEarlyBytes) {
      fail(QString::fromLatin1(kFailOverflow));
      return;
    }
    early_.append(text);
    return;
  }
  if (line.startsWith(QLatin1String("CMD:"))) {
    if (opener_) return;  // clear lines are ignored once sealed
    emit commands(line.mid(4), false);
  }
}

void ControlCodec::openSealed(const QString& base64Text) {
  if (failed_ || disposed_) return;
  const auto frame = base64Decode(QStringView(base64Text));
  if (!frame) {
    fail(QString::fromLatin1(kFailFormat));
    return;
  }
  QByteArray plain;
  try {
    plain = opener_->open(*frame);
  } catch (const SecureFrameError& e) {
    fail(e.reason());
    return;
  }
  const auto text = decodeUtf8Strict(plain);
  wipeBytes(plain);
  if (!text) {
    fail(QString::fromLatin1(kFailFormat));
    return;
  }
  if (!text->startsWith(QLatin1String("CMD:"))) return;  // dropped without failing
  emit commands(text->mid(4), true);
}

void ControlCodec::enableSecure(const QByteArray& openKey, const QByteArray& sealKey) {
  if (opener_ || disposed_) return;
  auto opener = std::make_unique<FrameOpener>(openKey);
  auto sealer = std::make_unique<FrameSealer>(sealKey);
  opener_ = std::move(opener);
  sealer_ = std::move(sealer);
  const QList<QString> queued = std::move(early_);
  early_.clear();
  earlyBytes_ = 0;
  const std::weak_ptr<bool> alive = alive_;
  for (const QString& text : queued) {
    if (failed_ || disposed_) break;
    openSealed(text);
    if (alive.expired()) return;
  }
}

void ControlCodec::dispose() {
  disposed_ = true;
  early_.clear();
  earlyBytes_ = 0;
  if (!processing_) {
    buffer_.clear();
    scanned_ = 0;
  }
}

void ControlCodec::fail(const QString& reason) {
  if (failed_) return;
  failed_ = true;
  early_.clear();
  earlyBytes_ = 0;
  // A copy: the owner may destroy the codec from inside the call.
  const FailureFn onFailure = onFailure_;
  if (onFailure) onFailure(reason);
}

}  // namespace app
