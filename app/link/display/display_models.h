#pragma once
// Records of what the display manager reports and answers, and the colour grade of the screen
// stream. Reply maps: an absent or null key takes the default; a value of the wrong kind fails
// the whole fromMap with DisplayRecordError.
#include <QByteArray>
#include <QHashFunctions>
#include <QList>
#include <QMap>
#include <QString>

#include "app/link/display/physical_display.h"
#include "engine/value.h"

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>

namespace app {

class DisplayRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DisplayMode;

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
  // The display-path block: none when absent or not a map.
  std::optional<DisplayCcd> ccd;

  static DisplayInfo fromMap(const engine::EncodableMap& map);
  // The parsed EDID; none without one or when it does not parse.
  std::optional<EdidInfo> edidInfo() const { return parseEdid(edid); }
  // "<gdi> <w>×<h>@<hz> — <monitor>" with " [chính, ảo]" tags for a primary or virtual display.
  QString summary() const;
  // The current mode without rotation, as getModes lists it.
  DisplayMode currentMode() const;
  bool operator==(const DisplayInfo&) const = default;
};

struct DisplayMode {
  qint64 width = 0;
  qint64 height = 0;
  qint64 refreshHz = 0;
  qint64 bpp = 0;

  static DisplayMode fromMap(const engine::EncodableMap& map);
  // "1920x1080".
  QString resKey() const;
  // The depth takes no part.
  bool operator==(const DisplayMode& o) const {
    return width == o.width && height == o.height && refreshHz == o.refreshHz;
  }
};

// The depth takes no part.
inline size_t qHash(const DisplayMode& m, size_t seed = 0) noexcept {
  return qHashMulti(seed, m.width, m.height, m.refreshHz);
}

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

inline size_t qHash(const ImageGrade& g, size_t seed = 0) noexcept {
  const auto& [br, co, ga, vib, hue] = g;
  return qHashMulti(seed, br[0], br[1], br[2], co[0], co[1], co[2], ga[0], ga[1], ga[2], vib[0], vib[1],
                    vib[2], hue);
}

// A display's label on the ruler: desktop pixels, right and bottom exclusive.
struct RulerLabel {
  int l = 0, t = 0, r = 0, b = 0;
  QString name;
  bool operator==(const RulerLabel&) const = default;
};

// GDI name to the number shown to the user: physical displays in Windows' order by the
// trailing digits of the name, the virtual display last. A repeated name keeps its first number.
QMap<QString, int> displayNumbers(const QList<DisplayInfo>& displays);

// One label per display, in list order. Throws std::out_of_range when an edge does not fit a
// desktop coordinate.
QList<RulerLabel> rulerLabels(const QList<DisplayInfo>& displays,
                              const std::function<QString(const DisplayInfo&)>& name);

}  // namespace app
