#pragma once
// Records of what the display manager reports and answers, and the colour grade of the screen
// stream. Reply maps: an absent or null key takes the default; a value of the wrong kind fails
// the whole fromMap with DisplayRecordError.
#include <QByteArray>
#include <QList>
#include <QString>

#include "engine/value.h"

#include <array>
#include <optional>
#include <stdexcept>

namespace app {

class DisplayRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DisplayInfo {
  QString gdiName;
  QString monitorId;
  QString monitorName;
  bool isVirtual = false;
  bool isPrimary = false;
  bool cloned = false;
  qint64 posX = 0;
  qint64 posY = 0;
  qint64 width = 0;
  qint64 height = 0;
  qint64 refreshHz = 0;
  qint64 bpp = 0;
  qint64 orientation = 0;
  // None when absent or not a byte array.
  std::optional<QByteArray> edid;

  static DisplayInfo fromMap(const engine::EncodableMap& map);
  bool operator==(const DisplayInfo&) const = default;
};

struct DisplayMode {
  qint64 width = 0;
  qint64 height = 0;
  qint64 refreshHz = 0;
  qint64 bpp = 0;

  static DisplayMode fromMap(const engine::EncodableMap& map);
  // The depth takes no part.
  bool operator==(const DisplayMode& o) const {
    return width == o.width && height == o.height && refreshHz == o.refreshHz;
  }
};

struct DisplayScaleInfo {
  bool supported = false;
  qint64 current = 100;
  QList<qint64> available;

  static DisplayScaleInfo fromMap(const engine::EncodableMap& map);
  bool operator==(const DisplayScaleInfo&) const = default;
};

struct SetModeResult {
  bool success = false;
  QString message;

  static SetModeResult fromMap(const engine::EncodableMap& map);
  // A change that got no usable answer.
  static SetModeResult error(const QString& message) { return SetModeResult{false, message}; }
  bool operator==(const SetModeResult&) const = default;
};

// Colour grade of the screen stream: red, green, blue triples and a hue in degrees.
struct ImageGrade {
  std::array<int, 3> brightness{50, 50, 50};
  std::array<int, 3> contrast{50, 50, 50};
  std::array<int, 3> gamma{100, 100, 100};
  std::array<int, 3> vibrance{0, 0, 0};
  int hue = 0;

  bool isNeutral() const { return *this == ImageGrade{}; }
  // The 13 integers of "setColorGrade".
  engine::EncodableMap toMap() const;
  bool operator==(const ImageGrade&) const = default;
};

}  // namespace app
