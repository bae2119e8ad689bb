#pragma once
// A display's real size in millimetres, from the monitor's EDID, the display path Windows
// reports, the metrics a tablet sends about its panel, or a diagonal the user typed in.
// Lengths are millimetres and densities pixels per inch; rectangles are (left, top, right,
// bottom) with y downwards. Everything here is a pure function of its inputs.
#include <QByteArray>
#include <QString>

#include "engine/value.h"

#include <cstdint>
#include <optional>

namespace app {

struct PhysSize {
  double width = 0;
  double height = 0;
  bool operator==(const PhysSize&) const = default;
};

struct PhysRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool operator==(const PhysRect&) const = default;
};

// What the EDID base block says about the monitor.
struct EdidInfo {
  QString manufacturer;  // three letters
  int productCode = 0;
  uint32_t serial = 0;
  QString name;  // the monitor-name descriptor; may be empty
  int widthCm = 0;
  int heightCm = 0;
  // From the first descriptor when it is a detailed timing, else 0.
  int dtdWidthMm = 0;
  int dtdHeightMm = 0;
  int activeWidth = 0;
  int activeHeight = 0;

  // The panel size, preferring the detailed timing's; none when neither size is usable.
  std::optional<PhysSize> panelMm() const;
  // "edid:<manufacturer>-<product, hex>-<serial>-<name>": the key of per-monitor settings.
  QString key() const;
  bool operator==(const EdidInfo&) const = default;
};

// None when there are fewer than 128 bytes or the header is wrong.
std::optional<EdidInfo> parseEdid(const std::optional<QByteArray>& edid);

enum class PhysicalSource { edid, tablet, user, unknown };

// "PhysicalSource.edid" and so on.
QString toString(PhysicalSource source);

struct DisplayPhysical {
  PhysSize sizeMm;   // in the display's current orientation
  PhysRect imageMm;  // where the desktop image is shown, relative to the panel's top-left
  PhysicalSource source = PhysicalSource::unknown;
  bool needsCheck = false;
  PhysSize aspect;  // only the ratio matters

  double diagonalInch() const;
  // The size of this display's aspect ratio at the given diagonal.
  PhysSize sizeForDiagonal(double inches) const;
  bool operator==(const DisplayPhysical&) const = default;
};

// What a tablet reports about its panel ("SCREEN_PHYS:" lines).
struct TabletPhys {
  double xdpi = 0;
  double ydpi = 0;
  int panelW = 0;
  int panelH = 0;
  PhysRect image;  // in panel pixels

  // None unless both densities are finite numbers of 1..100000, the panel is two whole numbers
  // above 0 and the image four finite numbers of integer range with right > left, bottom > top,
  // also once rounded to whole pixels. What it accepts, parse(encode()) accepts too.
  static std::optional<TabletPhys> parse(const QString& text);
  // "xdpi=264.00;ydpi=264.00;panel=2048x1536;image=0,0,2048,1536"
  QString encode() const;
  PhysSize panelMm() const;
  PhysRect imageMm() const;
  bool plausible() const;
  bool operator==(const TabletPhys&) const = default;
};

// The display-path block of a display list entry.
struct DisplayCcd {
  qint64 sourceW = 0, sourceH = 0;
  qint64 regionL = 0, regionT = 0, regionR = 0, regionB = 0;
  qint64 targetW = 0, targetH = 0;
  qint64 scaling = 0;   // 1 identity, 2 centred, 3 stretched, 4 aspect kept, 5 custom, 128 preferred
  qint64 rotation = 0;  // 1 none, 2 90°, 3 180°, 4 270°

  // None when the value is not a map; a missing key reads 0. A present key that is not an
  // integer throws DisplayRecordError.
  static std::optional<DisplayCcd> fromMap(const engine::EncodableValue& value);
  static DisplayCcd fromMap(const engine::EncodableMap& map);
  // The desktop image as fractions of the panel (0..1 for an image inside it).
  PhysRect imageFraction() const;
  bool operator==(const DisplayCcd&) const = default;
};

// portrait: the display is turned by 90° or 270°; widthPx x heightPx is its current mode.
DisplayPhysical resolveMonitorPhysical(const std::optional<DisplayCcd>& ccd, qint64 widthPx, qint64 heightPx,
                                       const std::optional<EdidInfo>& edid, std::optional<double> overrideInch,
                                       bool portrait);
DisplayPhysical resolveTabletPhysical(const TabletPhys& tablet, std::optional<double> overrideInch = std::nullopt);
// The size of ratio a : b with that diagonal; (0, 0) when a and b give no ratio.
PhysSize sizeFromDiagonal(double a, double b, double inches);

}  // namespace app
