#pragma once
// Shared by the fuzz targets: a quiet Qt application, a failing check that names
// what broke, and helpers to read fuzz bytes as text.
#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace fuzz {

// Creates the process's QCoreApplication once and silences Qt's log output.
void initQt();

// What the log sanitiser promises for any text: no control, format or separator character
// and no lone surrogate survives, the rest keeps its order, and the bound holds.
void checkLogSafe(const QString& in, qsizetype maxChars);

// The device's side of the sealed frames, written from the scheme alone: a frame the device
// sends (stream id | counter | ciphertext | tag), and one from the host opened.
QByteArray deviceSeal(const QByteArray& key, const QByteArray& streamId, quint64 counter, const QByteArray& plain);
// The same sealing with associated data "QEL2" + channel: a media frame of that channel.
QByteArray deviceSealMedia(const QByteArray& key, const QByteArray& streamId, quint64 counter, const QByteArray& plain,
                           quint8 channel);
std::optional<QByteArray> deviceOpen(const QByteArray& key, const QByteArray& frame);

// No non-finite number anywhere in the value (such numbers cannot round-trip through JSON text).
bool finiteJson(const nlohmann::ordered_json& j);

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

inline QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }
inline QByteArray bytes(const uint8_t* data, size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}
// Fuzz bytes read as UTF-8 (malformed sequences become U+FFFD; a leading byte-order mark is kept
// as a character, where QString::fromUtf8 would drop it).
inline QString text(const char* data, size_t size) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
  return decoder(QByteArrayView(data, static_cast<qsizetype>(size)));
}
inline QString text(const std::string& s) { return text(s.data(), s.size()); }
inline QString text(const uint8_t* data, size_t size) { return text(reinterpret_cast<const char*>(data), size); }

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)
