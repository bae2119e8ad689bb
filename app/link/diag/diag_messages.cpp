/*
 * Turns a diagnostics bundle into text lines and back into bytes. diagChunkCommands writes a begin
 * line with the size, base64 data lines and an end line with the SHA-256 digest;
 * DiagAssembler::add takes such lines one by one, in that order. Between calls the assembler keeps
 * the id, the announced size and the bytes so far, and a set buffer_ is what marks a transfer as
 * running. Data and end lines count only while their id matches that transfer.
 */
#include "app/link/diag/diag_messages.h"

#include "app/link/codec/crypto_util.h"

namespace app {

namespace {

const QString kBegin = QStringLiteral("DIAG_BEGIN:");
const QString kData = QStringLiteral("DIAG_DATA:");
const QString kEnd = QStringLiteral("DIAG_END:");
const QString kErr = QStringLiteral("DIAG_ERR:");

struct IdValue {
  QString id;
  QString value;
};

// Splits at the first colon; none without one.
std::optional<IdValue> splitIdValue(QStringView rest) {
  const qsizetype colon = rest.indexOf(QLatin1Char(':'));
  if (colon < 0) return std::nullopt;
  // Later colons stay in the value: "ab:c:d" gives id "ab" and value "c:d".
  return IdValue{rest.left(colon).toString(), rest.mid(colon + 1).toString()};
}

// A decimal integer with an optional sign, within 0..kDiagMaxBundleBytes.
std::optional<qint64> parseBundleSize(QStringView text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  // Empty text, or a sign with no digit after it, is no number.
  if (i == text.size()) return std::nullopt;
  qint64 value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
    if (value > kDiagMaxBundleBytes) return std::nullopt;  // also stops any overflow
  }
  // "-0" passes as 0, while "-5" is refused.
  if (negative && value != 0) return std::nullopt;
  return value;
}

DiagResult failure(const QString& id, const QString& error) { return DiagResult{id, std::nullopt, error}; }

}  // namespace

void DiagAssembler::clear() {
  currentId_.reset();
  size_ = 0;
  buffer_.reset();
}

std::optional<DiagResult> DiagAssembler::add(const QString& line) {
  if (line.startsWith(kBegin)) {
    const auto parts = splitIdValue(QStringView(line).mid(kBegin.size()));
    const auto size = parts ? parseBundleSize(parts->value) : std::nullopt;
    // A malformed begin line also ends the transfer in progress. It gives a result only when it
    // names an id, since a failure without one could not be matched to a request.
    if (!parts || parts->id.isEmpty() || !size) {
      clear();
      if (parts && !parts->id.isEmpty()) return failure(parts->id, QStringLiteral("size"));
      return std::nullopt;
    }
    // A good begin line replaces a running transfer, and no result is given for the old one.
    currentId_ = parts->id;
    size_ = *size;
    buffer_ = QByteArray();  // grows with the data, never reserved up front
    return std::nullopt;
  }
  if (line.startsWith(kData)) {
    const auto parts = splitIdValue(QStringView(line).mid(kData.size()));
    // Stray lines are ignored and leave the current transfer as it is.
    if (!buffer_ || !parts || parts->id.isEmpty() || parts->id != currentId_) return std::nullopt;
    const auto chunk = base64Decode(QStringView(parts->value));
    if (!chunk) {
      clear();
      return failure(parts->id, QStringLiteral("format"));
    }
    // Checked before appending, so the buffer never holds more than the announced size.
    if (buffer_->size() + chunk->size() > size_) {
      clear();
      return failure(parts->id, QStringLiteral("size"));
    }
    buffer_->append(*chunk);
    return std::nullopt;
  }
  if (line.startsWith(kEnd)) {
    const auto parts = splitIdValue(QStringView(line).mid(kEnd.size()));
    if (!buffer_ || !parts || parts->id.isEmpty() || parts->id != currentId_) return std::nullopt;
    // Taken before clear() wipes them; the transfer is over whichever of the results below
    // follows.
    const QByteArray bytes = *buffer_;
    const qint64 size = size_;
    clear();
    if (bytes.size() != size) return failure(parts->id, QStringLiteral("short"));
    if (toHex(sha256(bytes)) != parts->value) return failure(parts->id, QStringLiteral("hash"));
    return DiagResult{parts->id, bytes, std::nullopt};
  }
  if (line.startsWith(kErr)) {
    const QStringView rest = QStringView(line).mid(kErr.size());
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    QString id;
    QString error;
    // Without a colon, or with one in first place, the whole rest becomes the id.
    if (colon <= 0) {
      id = rest.toString();
      error = QStringLiteral("error");
    } else {
      id = rest.left(colon).toString();
      error = rest.mid(colon + 1).toString();
    }
    // An error for another id is still reported but leaves the running transfer alone.
    if (currentId_ && id == *currentId_) clear();
    return failure(id, error);
  }
  return std::nullopt;
}

QStringList diagChunkCommands(const QString& id, const QByteArray& bytes) {
  QStringList lines;
  // Begin and end plus the data lines rounded up: 100000 bytes need 3 data lines, so 5 in all. An
  // empty bundle gives just begin and end.
  lines.reserve(2 + (bytes.size() + kDiagChunkBytes - 1) / kDiagChunkBytes);
  lines.append(kBegin + id + QLatin1Char(':') + QString::number(bytes.size()));
  for (qsizetype off = 0; off < bytes.size(); off += kDiagChunkBytes) {
    const qsizetype len = std::min(kDiagChunkBytes, bytes.size() - off);
    // fromRawData wraps the slice without copying it, which works because bytes outlives the call.
    lines.append(kData + id + QLatin1Char(':') +
                 base64Encode(QByteArray::fromRawData(bytes.constData() + off, len)));
  }
  lines.append(kEnd + id + QLatin1Char(':') + toHex(sha256(bytes)));
  return lines;
}

bool isValidDiagReqId(const QString& id) {
  if (id.size() < 8 || id.size() > 16) return false;
  for (const QChar c : id) {
    const char16_t u = c.unicode();
    if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'))) return false;
  }
  return true;
}

QString newDiagReqId() {
  static const char kDigits[] = "0123456789abcdef";
  QString id;
  id.reserve(10);
  for (int i = 0; i < 10; ++i) {
    const QByteArray b = randomBytes(1);
    // The low four bits pick the digit: 0xA7 gives 7. As 256 is a multiple of 16, each digit is
    // equally likely.
    id.append(QLatin1Char(kDigits[static_cast<unsigned char>(b[0]) & 0x0F]));
  }
  return id;
}

std::optional<QString> diagBeginId(const QString& line) {
  if (!line.startsWith(kBegin)) return std::nullopt;
  const auto parts = splitIdValue(QStringView(line).mid(kBegin.size()));
  if (!parts) return std::nullopt;
  return parts->id;
}

}  // namespace app
