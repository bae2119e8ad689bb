#pragma once
// Text lines that move a diagnostics bundle (zip archive) over a control channel:
// "DIAG_REQ:", "DIAG_BEGIN:", "DIAG_DATA:", "DIAG_END:", "DIAG_ERR:".
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// Bytes per data line; 49152 bytes become 65536 base64 characters.
inline constexpr qsizetype kDiagChunkBytes = 49152;
// Largest bundle a begin line may announce (16 MiB).
inline constexpr qint64 kDiagMaxBundleBytes = 16 * 1024 * 1024;

// The outcome of one device's request: bytes on success, else an error text
// ("size", "format", "short", "hash", "timeout", "disconnected", "error" or the
// text the device sent in "DIAG_ERR:").
struct DiagResult {
  QString id;
  std::optional<QByteArray> bytes;
  std::optional<QString> error;

  bool ok() const { return bytes.has_value(); }
};

// Reassembles one device's bundle from its lines.
class DiagAssembler {
 public:
  // Feeds one "DIAG_" line; gives a result when a transfer ends or fails.
  std::optional<DiagResult> add(const QString& line);

  // Forgets a transfer in progress.
  void clear();

  bool isReceiving() const { return buffer_.has_value(); }
  const std::optional<QString>& currentId() const { return currentId_; }
  qint64 announcedSize() const { return size_; }

 private:
  std::optional<QString> currentId_;
  qint64 size_ = 0;
  std::optional<QByteArray> buffer_;
};

// The lines that carry a bundle: begin, data lines, end.
QStringList diagChunkCommands(const QString& id, const QByteArray& bytes);

// 8 to 16 lowercase hexadecimal digits.
bool isValidDiagReqId(const QString& id);

// 10 lowercase hexadecimal digits, each from the secure random source.
QString newDiagReqId();

// The id of a "DIAG_BEGIN:" line (text before the first colon after the prefix),
// or none when the line is not a begin line or has no colon.
std::optional<QString> diagBeginId(const QString& line);

}  // namespace app
