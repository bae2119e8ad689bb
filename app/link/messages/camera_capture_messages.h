#pragma once
// Where photos and recordings go, the recording state sent to the device, capture
// file names, and the chunked transfer of a photo to the device.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

enum class CaptureTarget { pc, android, both };
enum class RecordState { idle, recording, paused };

// The member name: "pc", "android", "both".
QString captureTargetName(CaptureTarget target);
// "CaptureTarget.pc"
QString toString(CaptureTarget target);
// The member name of the trimmed text, or none.
std::optional<CaptureTarget> parseCaptureTarget(const QString& text);

// "idle", "recording", "paused"
QString recordStateName(RecordState state);
// "RecordState.idle"
QString toString(RecordState state);

// Bytes of a photo per data command.
inline constexpr qsizetype kPhotoChunkBytes = 49152;

// "CAMERA_RECORD_STATE:<state>:<target>:<detail>"; line breaks in the detail become blanks.
QString recordStateCommand(RecordState state, CaptureTarget target, const QString& detail = QString());

// "QEL_20260305_070409.jpg" (photo) or ".mp4" (video), from the local time given.
QString captureFileName(const QDateTime& localTime, bool video);

// "CAMERA_PHOTO_BEGIN:<name>:<size>", "CAMERA_PHOTO_DATA:<base64>"..., "CAMERA_PHOTO_END:<name>".
QStringList photoChunkCommands(const QString& fileName, const QByteArray& jpeg);

}  // namespace app
