#include "app/link/codec/control_codec.h"

#include "app/link/codec/crypto_util.h"

#include <cstring>
#include <stdexcept>

namespace app {

namespace {

constexpr char kCmd[] = "CMD:";
constexpr char kEnc[] = "ENC:";

bool hasPrefix(const char* s, qsizetype n, const char (&prefix)[5]) {
  return n >= 4 && std::memcmp(s, prefix, 4) == 0;
}

// The white space QString::trimmed removes, as far as it is ASCII.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* findLineFeed(const char* s, qsizetype n) {
  return static_cast<const char*>(std::memchr(s, '\n', static_cast<size_t>(n)));
}

}  // namespace

ControlCodec::ControlCodec(FailureFn onFailure, SendFn send, QObject* parent)
    : QObject(parent), onFailure_(std::move(onFailure)), send_(std::move(send)), alive_(std::make_shared<bool>(true)) {}

ControlCodec::~ControlCodec() { wipeBytes(plain_); }

void ControlCodec::sendCommand(const QString& text) {
  QByteArray bytes;
  if (sealer_) {
    if (sealer_->exhausted()) {
      fail(QString::fromLatin1(kFailExhausted));
      return;
    }
    QByteArray plain = QByteArray(kCmd, 4) + text.toUtf8();
    sealed_.clear();
    sealer_->sealAppend(plain.constData(), plain.size(), sealed_);
    wipeBytes(plain);
    bytes.reserve(4 + base64EncodedSize(sealed_.size()) + 1);
    bytes.append(kEnc, 4);
    base64EncodeAppend(sealed_.constData(), sealed_.size(), bytes);
    bytes.append('\n');
  } else {
    const QByteArray utf8 = text.toUtf8();
    bytes.reserve(4 + utf8.size() + 1);
    bytes.append(kCmd, 4);
    bytes.append(utf8);
    bytes.append('\n');
  }
  // A copy: the owner may destroy the codec from inside the call.
  const SendFn send = send_;
  if (send) send(bytes);
}

void ControlCodec::feed(const QByteArray& chunk) {
  if (disposed_ || failed_ || chunk.isEmpty()) return;
  if (processing_) {
    pending_.append(chunk);  // the running loop below picks it up
    return;
  }
  const std::weak_ptr<bool> alive = alive_;
  processing_ = true;
  processChunk(chunk);
  if (alive.expired()) return;  // deleted by a listener
  while (!pending_.isEmpty() && !disposed_ && !failed_) {
    const QByteArray next = std::move(pending_);
    pending_.clear();
    processChunk(next);
    if (alive.expired()) return;
  }
  processing_ = false;
  pending_.clear();
  if (disposed_ || failed_) buffer_.clear();
}

// Complete lines are handled where they lie in the chunk; only an unfinished
// line is copied, into buffer_.
void ControlCodec::processChunk(const QByteArray& chunk) {
  const std::weak_ptr<bool> alive = alive_;
  const char* p = chunk.constData();
  const qsizetype n = chunk.size();
  qsizetype pos = 0;
  if (!buffer_.isEmpty()) {
    const char* nl = findLineFeed(p, n);
    const qsizetype upTo = nl ? nl - p : n;
    if (buffer_.size() + upTo > kMaxLineBytes) {
      fail(QString::fromLatin1(kFailOverflow));
      return;
    }
    buffer_.append(p, upTo);
    if (!nl) return;
    // Listeners cannot touch buffer_ while it is handled: fed chunks wait in pending_.
    handleLine(buffer_.constData(), buffer_.size());
    if (alive.expired()) return;
    buffer_.resize(0);  // keeps its capacity for the next unfinished line
    if (disposed_ || failed_) return;
    pos = upTo + 1;
  }
  while (pos < n) {
    const char* nl = findLineFeed(p + pos, n - pos);
    const qsizetype len = nl ? nl - (p + pos) : n - pos;
    if (len > kMaxLineBytes) {
      fail(QString::fromLatin1(kFailOverflow));
      return;
    }
    if (!nl) {
      buffer_.append(p + pos, len);
      return;
    }
    handleLine(p + pos, len);
    if (alive.expired() || disposed_ || failed_) return;
    pos += len + 1;
  }
}

void ControlCodec::handleLine(const char* raw, qsizetype size) {
  const auto* u = reinterpret_cast<const unsigned char*>(raw);
  qsizetype b = 0, e = size;
  while (b < e && isAsciiSpace(u[b])) ++b;
  while (e > b && isAsciiSpace(u[e - 1])) --e;
  if (b < e && (u[b] >= 0x80 || u[e - 1] >= 0x80)) {
    // Other white space may be at an end: read the line as text.
    // A clear line never fails to decode: malformed sequences become U+FFFD.
    const QString line = QString::fromUtf8(raw, size).trimmed();
    if (line.startsWith(QLatin1String(kEnc))) {
      // Anything outside ASCII is no base64 and keeps its place as a byte that fails.
      QByteArray text(line.size() - 4, Qt::Uninitialized);
      for (qsizetype i = 4; i < line.size(); ++i) {
        const char16_t c = line[i].unicode();
        text[i - 4] = c < 0x80 ? static_cast<char>(c) : '\x80';
      }
      takeSealed(text.constData(), text.size());
    } else if (line.startsWith(QLatin1String(kCmd)) && !opener_) {
      emit commands(line.mid(4), false);
    }
    return;
  }
  const char* s = raw + b;
  const qsizetype n = e - b;
  if (hasPrefix(s, n, kEnc)) {
    takeSealed(s + 4, n - 4);
  } else if (hasPrefix(s, n, kCmd)) {
    if (opener_) return;  // clear lines are ignored once sealed
    emit commands(QString::fromUtf8(s + 4, n - 4), false);
  }
}

void ControlCodec::takeSealed(const char* base64, qsizetype size) {
  if (opener_) {
    openSealed(base64, size);
    return;
  }
  if (early_.size() >= kMaxEarlyLines) return;  // dropped
  earlyBytes_ += size;
  if (earlyBytes_ > kMaxEarlyBytes) {
    fail(QString::fromLatin1(kFailOverflow));
    return;
  }
  early_.append(QByteArray(base64, size));
}

void ControlCodec::openSealed(const char* base64, qsizetype size) {
  if (failed_ || disposed_) return;
  if (!base64DecodeInto(base64, size, frame_)) {
    fail(QString::fromLatin1(kFailFormat));
    return;
  }
  try {
    opener_->openInto(frame_, plain_);
  } catch (const SecureFrameError& e) {
    fail(e.reason());
    return;
  }
  if (!isValidUtf8(plain_)) {
    wipeBytes(plain_);
    fail(QString::fromLatin1(kFailFormat));
    return;
  }
  if (!hasPrefix(plain_.constData(), plain_.size(), kCmd)) {  // dropped without failing
    wipeBytes(plain_);
    return;
  }
  const QString text = QString::fromUtf8(plain_.constData() + 4, plain_.size() - 4);
  wipeBytes(plain_);
  emit commands(text, true);
}

void ControlCodec::enableSecure(const QByteArray& openKey, const QByteArray& sealKey) {
  if (opener_ || disposed_) return;
  auto opener = std::make_unique<FrameOpener>(openKey);
  auto sealer = std::make_unique<FrameSealer>(sealKey);
  opener_ = std::move(opener);
  sealer_ = std::move(sealer);
  const QList<QByteArray> queued = std::move(early_);
  early_.clear();
  earlyBytes_ = 0;
  const std::weak_ptr<bool> alive = alive_;
  for (const QByteArray& text : queued) {
    if (failed_ || disposed_) break;
    openSealed(text.constData(), text.size());
    if (alive.expired()) return;
  }
}

void ControlCodec::dispose() {
  disposed_ = true;
  early_.clear();
  earlyBytes_ = 0;
  pending_.clear();
  if (!processing_) buffer_.clear();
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
