/*
 * Works out a panel's size in millimetres and where the desktop image lies on it. For a monitor,
 * parseEdid extracts the size fields, panelMm chooses between them, imageFraction places the
 * image, and resolveMonitorPhysical combines the results; for a tablet, TabletPhys::parse reads
 * the text form and resolveTabletPhysical converts pixels through the densities. On both paths a
 * positive, finite diagonal from the caller replaces the measured size, leaving the other inputs
 * to supply proportions. Text or EDID data that does not parse gives none, while a display-path
 * key of the wrong type throws.
 */
#include "app/link/display/physical_display.h"

#include "app/link/display/display_models.h"

#include <QHash>
#include <QStringList>

#include <cmath>
#include <limits>
#include <string>

namespace app {
namespace {

constexpr double kMmPerInch = 25.4;
// Assumes 96 pixels per inch when nothing better is known: 1920 pixels come to 508 mm.
constexpr double kUnknownMmPerPx = 25.4 / 96;
constexpr double kMinDpi = 1;
constexpr double kMaxDpi = 100000;
constexpr double kMaxImageValue = double(std::numeric_limits<int>::max());

// char may be signed, so without the cast a byte of 0x80 or more could turn negative and spoil the
// shifts and ors in parseEdid.
int byteAt(const QByteArray& b, int i) { return static_cast<unsigned char>(b[i]); }

bool usable(double v) { return std::isfinite(v) && v > 0; }

// Millimetres per pixel at a density; 0 for a density that gives none.
double mmPerPx(double dpi) { return usable(dpi) ? kMmPerInch / dpi : 0; }

// The densities used for sizes: their mean when they lie within 3 % of each other.
std::pair<double, double> effectiveDpi(double x, double y) {
  // 264 and 260 differ by 4, within 3 % of 262, so both become 262; 264 and 240 stay as they are.
  const double m = (x + y) / 2;
  if (std::abs(x - y) <= 0.03 * m) return {m, m};
  return {x, y};
}

PhysRect scaleRect(const PhysRect& r, double sx, double sy) {
  return PhysRect{r.left * sx, r.top * sy, r.right * sx, r.bottom * sy};
}

std::optional<double> number(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int> wholeNumber(const QString& text) {
  bool ok = false;
  const int v = text.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return v;
}

// Image values keep to the text form's whole numbers: finite and of integer range.
std::optional<double> imageValue(const QString& text) {
  const std::optional<double> v = number(text);
  if (!v || std::abs(*v) > kMaxImageValue) return std::nullopt;
  return v;
}

// Halves away from zero, without a negative zero.
double rounded(double v) { return std::round(v) + 0.0; }
QString whole(double v) { return QString::number(rounded(v), 'f', 0); }

}  // namespace

// ---- EDID ----

std::optional<EdidInfo> parseEdid(const std::optional<QByteArray>& edid) {
  static const char kHeader[] = {'\x00', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\x00'};
  // The header starts with a zero byte, so its length is passed explicitly; as a C string it would
  // end at once.
  if (!edid || edid->size() < 128 || !edid->startsWith(QByteArray(kHeader, 8))) return std::nullopt;
  const QByteArray& b = *edid;
  EdidInfo e;
  // Three 5-bit letters, high byte first, with 1 standing for A: bytes 0x04 0x43 give ABC. The
  // product code and serial below are low byte first.
  const int v = byteAt(b, 8) << 8 | byteAt(b, 9);
  for (int shift : {10, 5, 0}) e.manufacturer.append(QChar(((v >> shift) & 0x1F) | 0x40));
  e.productCode = byteAt(b, 10) | byteAt(b, 11) << 8;
  e.serial = uint32_t(byteAt(b, 12)) | uint32_t(byteAt(b, 13)) << 8 | uint32_t(byteAt(b, 14)) << 16 |
             uint32_t(byteAt(b, 15)) << 24;
  e.widthCm = byteAt(b, 21);
  e.heightCm = byteAt(b, 22);
  for (int d : {54, 72, 90, 108}) {
    // A detailed timing starts with a non-zero pixel clock; other descriptors start with two zero
    // bytes and carry their type in the fourth.
    const bool timing = byteAt(b, d) != 0 || byteAt(b, d + 1) != 0;
    if (timing) {
      if (d != 54) continue;
      // The upper four bits sit in a shared byte: 0x80 with 0x70 gives 0x780, which is 1920.
      e.activeWidth = byteAt(b, 56) | (byteAt(b, 58) & 0xF0) << 4;
      e.activeHeight = byteAt(b, 59) | (byteAt(b, 61) & 0xF0) << 4;
      e.dtdWidthMm = byteAt(b, 66) | (byteAt(b, 68) & 0xF0) << 4;
      e.dtdHeightMm = byteAt(b, 67) | (byteAt(b, 68) & 0x0F) << 8;
    } else if (byteAt(b, d + 3) == 0xFC) {
      QString name;
      // The text has 13 bytes and may end early at a line feed or zero. A later name descriptor
      // replaces an earlier one.
      for (int i = d + 5; i < d + 18; ++i) {
        const int c = byteAt(b, i);
        if (c == 0x0A || c == 0x00) break;
        name.append(QChar(c));
      }
      e.name = name.trimmed();
    }
  }
  return e;
}

std::optional<PhysSize> EdidInfo::panelMm() const {
  std::optional<PhysSize> timing, basic;
  // The lower limits drop zeros and tiny values such as 16x9 mm.
  if (dtdWidthMm >= 20 && dtdHeightMm >= 20) timing = PhysSize{double(dtdWidthMm), double(dtdHeightMm)};
  if (widthCm >= 2 && heightCm >= 2) basic = PhysSize{widthCm * 10.0, heightCm * 10.0};
  if (!timing || !basic) return timing ? timing : basic;
  const auto near = [](double t, double b) { return std::abs(t - b) <= 0.15 * b; };
  if (near(timing->width, basic->width) && near(timing->height, basic->height)) return timing;
  if (activeWidth == 0 || activeHeight == 0) return timing;
  // The two sizes disagree, so the one closer to the pixel aspect wins, and the timing on a tie.
  // With 1920x1080 active, a timing of 400x300 mm is off by 0.44 and a basic size of 600x340 mm by
  // 0.01, so the basic size is returned.
  const double active = double(activeWidth) / activeHeight;
  const double timingOff = std::abs(timing->width / timing->height - active);
  const double basicOff = std::abs(basic->width / basic->height - active);
  return basicOff < timingOff ? basic : timing;
}

// Monitors that agree in all four parts, such as two of one model with serial 0, share a key.
QString EdidInfo::key() const {
  return QStringLiteral("edid:") + manufacturer + u'-' + QString::number(productCode, 16) + u'-' +
         QString::number(serial) + u'-' + name;
}

QString toString(PhysicalSource source) {
  switch (source) {
    case PhysicalSource::edid: return QStringLiteral("PhysicalSource.edid");
    case PhysicalSource::tablet: return QStringLiteral("PhysicalSource.tablet");
    case PhysicalSource::user: return QStringLiteral("PhysicalSource.user");
    case PhysicalSource::unknown: break;
  }
  return QStringLiteral("PhysicalSource.unknown");
}

// ---- sizes ----

PhysSize sizeFromDiagonal(double a, double b, double inches) {
  // 16 : 9 at 24 inches is a diagonal of 609.6 mm, giving about 531 x 299 mm.
  const double hyp = std::hypot(a, b);
  if (!usable(hyp) || !std::isfinite(inches)) return {};
  const double d = inches * kMmPerInch;
  return PhysSize{a * d / hyp, b * d / hyp};
}

double DisplayPhysical::diagonalInch() const { return std::hypot(sizeMm.width, sizeMm.height) / kMmPerInch; }

PhysSize DisplayPhysical::sizeForDiagonal(double inches) const {
  return sizeFromDiagonal(aspect.width, aspect.height, inches);
}

// ---- tablet metrics ----

PhysSize TabletPhys::panelMm() const {
  const auto [dx, dy] = effectiveDpi(xdpi, ydpi);
  return PhysSize{panelW * mmPerPx(dx), panelH * mmPerPx(dy)};
}

PhysRect TabletPhys::imageMm() const {
  // The same densities as in panelMm keep the image and the panel on one scale.
  const auto [dx, dy] = effectiveDpi(xdpi, ydpi);
  return scaleRect(image, mmPerPx(dx), mmPerPx(dy));
}

bool TabletPhys::plausible() const {
  const double m = (xdpi + ydpi) / 2;
  // Written as a negation so that a NaN density fails too.
  if (!(std::abs(xdpi - ydpi) <= 0.1 * m)) return false;
  const auto [dx, dy] = effectiveDpi(xdpi, ydpi);
  if (!usable(dx) || !usable(dy)) return false;
  // 2048x1536 at 264 gives 2560 / 264, about 9.7 inches, which passes.
  const double inches = std::hypot(panelW / dx, panelH / dy);  // the diagonal of panelMm, in inches
  return inches >= 5 && inches <= 20;
}

// Densities keep two decimals and image edges none, so parsing this text can return slightly
// different values.
QString TabletPhys::encode() const {
  return QStringLiteral("xdpi=") + QString::number(xdpi, 'f', 2) + QStringLiteral(";ydpi=") +
         QString::number(ydpi, 'f', 2) + QStringLiteral(";panel=") + QString::number(panelW) + u'x' +
         QString::number(panelH) + QStringLiteral(";image=") + whole(image.left) + u',' + whole(image.top) + u',' +
         whole(image.right) + u',' + whole(image.bottom);
}

std::optional<TabletPhys> TabletPhys::parse(const QString& text) {
  QHash<QString, QString> values;
  for (const QString& piece : text.split(u';')) {
    const qsizetype eq = piece.indexOf(u'=');
    // Pieces without a name are skipped, so a trailing semicolon does no harm. Of a repeated key
    // the last value counts, and unknown keys are ignored.
    if (eq <= 0) continue;
    values.insert(piece.left(eq).trimmed(), piece.mid(eq + 1).trimmed());
  }
  const auto density = [&](const char* key) -> std::optional<double> {
    const auto it = values.constFind(QString::fromLatin1(key));
    if (it == values.constEnd()) return std::nullopt;
    const std::optional<double> v = number(*it);
    if (!v || *v < kMinDpi || *v > kMaxDpi) return std::nullopt;
    return v;
  };
  const std::optional<double> x = density("xdpi");
  const std::optional<double> y = density("ydpi");
  if (!x || !y) return std::nullopt;

  const QStringList panel = values.value(QStringLiteral("panel")).split(u'x');
  // A missing key also ends here, because splitting an empty string gives one part.
  if (panel.size() != 2) return std::nullopt;
  const std::optional<int> pw = wholeNumber(panel[0]);
  const std::optional<int> ph = wholeNumber(panel[1]);
  if (!pw || !ph || *pw <= 0 || *ph <= 0) return std::nullopt;

  const QStringList image = values.value(QStringLiteral("image")).split(u',');
  if (image.size() != 4) return std::nullopt;
  double r[4];
  for (int i = 0; i < 4; ++i) {
    const std::optional<double> v = imageValue(image[i]);
    if (!v) return std::nullopt;
    r[i] = *v;
  }
  // An image from 0.2 to 0.4 passes this test but fails the next one, as both edges round to 0.
  if (!(r[2] > r[0]) || !(r[3] > r[1])) return std::nullopt;
  // The text form keeps whole pixels: an image that rounds to nothing would not read back.
  if (!(rounded(r[2]) > rounded(r[0])) || !(rounded(r[3]) > rounded(r[1]))) return std::nullopt;
  return TabletPhys{*x, *y, *pw, *ph, PhysRect{r[0], r[1], r[2], r[3]}};
}

DisplayPhysical resolveTabletPhysical(const TabletPhys& tablet, std::optional<double> overrideInch) {
  DisplayPhysical p;
  p.aspect = PhysSize{double(tablet.panelW), double(tablet.panelH)};
  if (overrideInch && std::isfinite(*overrideInch) && *overrideInch > 0) {
    p.sizeMm = sizeFromDiagonal(tablet.panelW, tablet.panelH, *overrideInch);
    // Millimetres per pixel from the given diagonal, in place of the densities: 2048x1536 at 10
    // inches is 203.2 x 152.4 mm, about 0.099 mm per pixel on both axes.
    const double sx = tablet.panelW > 0 ? p.sizeMm.width / tablet.panelW : 0;
    const double sy = tablet.panelH > 0 ? p.sizeMm.height / tablet.panelH : 0;
    p.imageMm = scaleRect(tablet.image, sx, sy);
    p.source = PhysicalSource::user;
    p.needsCheck = false;
  } else {
    p.sizeMm = tablet.panelMm();
    p.imageMm = tablet.imageMm();
    p.source = PhysicalSource::tablet;
    p.needsCheck = !tablet.plausible();
  }
  return p;
}

// ---- display path ----

DisplayCcd DisplayCcd::fromMap(const engine::EncodableMap& map) {
  // The 0 for an absent or null key makes imageFraction skip the step that needs that size, or
  // leave the image unturned.
  const auto read = [&](const char* key) -> qint64 {
    const engine::EncodableValue* v = engine::Find(map, key);
    if (!v || v->IsNull()) return 0;
    const std::optional<int64_t> n = v->LongValue();
    if (!n) throw DisplayRecordError("\"" + std::string(key) + "\" is not an integer");
    return *n;
  };
  DisplayCcd c;
  c.sourceW = read("sourceW");
  c.sourceH = read("sourceH");
  c.regionL = read("regionL");
  c.regionT = read("regionT");
  c.regionR = read("regionR");
  c.regionB = read("regionB");
  c.targetW = read("targetW");
  c.targetH = read("targetH");
  c.scaling = read("scaling");
  c.rotation = read("rotation");
  return c;
}

std::optional<DisplayCcd> DisplayCcd::fromMap(const engine::EncodableValue& value) {
  const engine::EncodableMap* map = engine::AsMap(value);
  if (!map) return std::nullopt;
  return fromMap(*map);
}

PhysRect DisplayCcd::imageFraction() const {
  double l = 0, t = 0, r = 1, b = 1;
  const double sw = double(sourceW), sh = double(sourceH), tw = double(targetW), th = double(targetH);
  // Without a usable region the whole source counts as the image.
  if (sourceW > 0 && sourceH > 0 && regionR > regionL && regionB > regionT) {
    l = regionL / sw;
    t = regionT / sh;
    r = regionR / sw;
    b = regionB / sh;
  }
  if (sourceW > 0 && sourceH > 0 && targetW > 0 && targetH > 0 && (sourceW != targetW || sourceH != targetH)) {
    double pw = tw, ph = th;
    // Source pixels map one to one here, so a source larger than the target gives fractions
    // outside 0..1. Codes not handled below fill the target.
    if (scaling == 1 || scaling == 2) {
      pw = sw;
      ph = sh;
    } else if (scaling == 4) {
      // 1600x1200 on 1920x1080 gives s = 0.9 and a 1440x1080 picture with 240 pixels free on each
      // side, so l = 0.125 and r = 0.875.
      const double s = std::min(tw / sw, th / sh);
      pw = sw * s;
      ph = sh * s;
    }
    const double ox = (tw - pw) / 2, oy = (th - ph) / 2;
    l = (l * pw + ox) / tw;
    r = (r * pw + ox) / tw;
    t = (t * ph + oy) / th;
    b = (b * ph + oy) / th;
  }
  // Re-expresses the edges relative to the turned panel. In case 2 the right edge becomes the top,
  // so (0.125, 0, 0.875, 1) turns into (0, 0.125, 1, 0.875).
  switch (rotation) {
    case 2: return PhysRect{t, 1 - r, b, 1 - l};
    case 3: return PhysRect{1 - r, 1 - b, 1 - l, 1 - t};
    case 4: return PhysRect{1 - b, l, 1 - t, r};
    default: return PhysRect{l, t, r, b};
  }
}

// ---- monitors ----

DisplayPhysical resolveMonitorPhysical(const std::optional<DisplayCcd>& ccd, qint64 widthPx, qint64 heightPx,
                                       const std::optional<EdidInfo>& edid, std::optional<double> overrideInch,
                                       bool portrait) {
  const PhysRect fraction = ccd ? ccd->imageFraction() : PhysRect{0, 0, 1, 1};
  PhysSize edidMm;
  bool measured = false;
  if (edid) {
    if (const std::optional<PhysSize> mm = edid->panelMm()) {
      edidMm = *mm;
      measured = true;
    }
  }
  double aw = 0, ah = 0;
  // The aspect comes from the active pixels first, then the measured size, then the current mode.
  if (edid && edid->activeWidth >= 1 && edid->activeHeight >= 1) {
    aw = edid->activeWidth;
    ah = edid->activeHeight;
  } else if (measured) {
    aw = edidMm.width;
    ah = edidMm.height;
  } else {
    // The mode is already turned, so portrait swaps it back: 1080x1920 gives aw = 1920 and ah =
    // 1080.
    aw = double(portrait ? heightPx : widthPx);
    ah = double(portrait ? widthPx : heightPx);
  }

  DisplayPhysical p;
  PhysSize landscape;
  if (overrideInch && std::isfinite(*overrideInch) && *overrideInch > 0) {
    landscape = sizeFromDiagonal(aw, ah, *overrideInch);
    p.source = PhysicalSource::user;
    p.needsCheck = false;
  } else if (!measured) {
    landscape = PhysSize{aw * kUnknownMmPerPx, ah * kUnknownMmPerPx};
    p.source = PhysicalSource::unknown;
    p.needsCheck = true;
  } else {
    landscape = edidMm;
    p.source = PhysicalSource::edid;
    p.needsCheck = false;
  }
  p.sizeMm = portrait ? PhysSize{landscape.height, landscape.width} : landscape;
  // The fraction is already turned by ccd's rotation and sizeMm by portrait, so both must describe
  // the same orientation or the image is scaled along the wrong axes.
  p.imageMm = scaleRect(fraction, p.sizeMm.width, p.sizeMm.height);
  p.aspect = portrait ? PhysSize{ah, aw} : PhysSize{aw, ah};
  return p;
}

}  // namespace app
