/*
 * Turns capture targets and recording states into the words used on the wire, and builds the
 * commands that report the recording state or carry a photo. The debug strings, the target parser
 * and the state command all take their words from the two name functions, so a word changed there
 * changes in all of them. The functions keep no state between calls.
 */
#include "app/link/messages/camera_capture_messages.h"

#include "app/link/codec/crypto_util.h"

#include <algorithm>

namespace app {

QString captureTargetName(CaptureTarget target) {
  switch (target) {
    case CaptureTarget::pc:
      return QStringLiteral("pc");
    case CaptureTarget::android:
      return QStringLiteral("android");
    case CaptureTarget::both:
      return QStringLiteral("both");
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it still yields a
  // valid word.
  return QStringLiteral("pc");
}

QString toString(CaptureTarget target) { return QStringLiteral("CaptureTarget.") + captureTargetName(target); }

// The match is case sensitive: " both " is accepted, "PC" is not.
std::optional<CaptureTarget> parseCaptureTarget(const QString& text) {
  const QString name = text.trimmed();
  for (CaptureTarget t : {CaptureTarget::pc, CaptureTarget::android, CaptureTarget::both}) {
    if (name == captureTargetName(t)) return t;
  }
  return std::nullopt;
}

QString recordStateName(RecordState state) {
  switch (state) {
    case RecordState::idle:
      return QStringLiteral("idle");
    case RecordState::recording:
      return QStringLiteral("recording");
    case RecordState::paused:
      return QStringLiteral("paused");
  }
  return QStringLiteral("idle");
}

QString toString(RecordState state) { return QStringLiteral("RecordState.") + recordStateName(state); }

QString recordStateCommand(RecordState state, CaptureTarget target, const QString& detail) {
  // A command is one line: a path or an error text must not end it early.
  QString oneLine = detail;
  for (QChar& c : oneLine) {
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) c = QLatin1Char(' ');
  }
  return QStringLiteral("CAMERA_RECORD_STATE:") + recordStateName(state) + QLatin1Char(':') +
         captureTargetName(target) + QLatin1Char(':') + oneLine;
}

QString captureFileName(const QDateTime& localTime, bool video) {
  const QDate d = localTime.date();
  const QTime t = localTime.time();
  const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  return QStringLiteral("QEL_") + QString::number(d.year()) + two(d.month()) + two(d.day()) + QLatin1Char('_') +
         two(t.hour()) + two(t.minute()) + two(t.second()) + (video ? QStringLiteral(".mp4") : QStringLiteral(".jpg"));
}

QStringList photoChunkCommands(const QString& fileName, const QByteArray& jpeg) {
  QStringList out;
  // Begin and end commands plus the chunk count rounded up: 100000 bytes need 3 chunks, so 5
  // commands. An empty photo gives just begin and end.
  out.reserve(2 + (jpeg.size() + kPhotoChunkBytes - 1) / kPhotoChunkBytes);
  out.append(QStringLiteral("CAMERA_PHOTO_BEGIN:") + fileName + QLatin1Char(':') + QString::number(jpeg.size()));
  for (qsizetype off = 0; off < jpeg.size(); off += kPhotoChunkBytes) {
    const qsizetype len = std::min(kPhotoChunkBytes, jpeg.size() - off);
    // The raw view borrows the bytes of jpeg without copying them, so it must not outlive jpeg;
    // here it ends with the statement.
    out.append(QStringLiteral("CAMERA_PHOTO_DATA:") + base64Encode(QByteArray::fromRawData(jpeg.constData() + off, len)));
  }
  out.append(QStringLiteral("CAMERA_PHOTO_END:") + fileName);
  return out;
}

}  // namespace app
