/*
 * Works out the size, place and look of the ruler's pills and builds the events they send. Sizes
 * derive from the pixels per millimetre across the edge, while positions along the edge and drag
 * distances use the scale along it. PlacePills and DrawPill share one row of margin, arrow, gap,
 * name and margin, with the same factors and the same font, so a change to one needs the same
 * change in the other. PlacePills also turns away empty zones, which the divisions in the later
 * functions rely on.
 */
#include "host/cursor_router/ruler/ruler_pills.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <QPolygonF>

#include "host/cursor_router/router_log.h"
#include "platform/base/known_folders.h"

namespace host {
namespace {

constexpr const char* kPlexFile = "IBMPlexSans-SemiBold.ttf";
constexpr const char* kFallbackFace = "Segoe UI";

int32_t Width(const CursorZone& z) { return z.r - z.l; }
int32_t Height(const CursorZone& z) { return z.b - z.t; }

// Pixels per millimetre along the edge: a zone 1920 pixels wide with a 480 mm image gives 4.
double AlongScale(const EdgeLight& e) {
  return e.horizontal ? Width(e.zone) / e.zone.imgW : Height(e.zone) / e.zone.imgH;
}

// Shared by measuring and drawing, so the width PlacePills reserves matches the text DrawPill
// paints.
QFont PillFont(int pixelHeight) {
  QFont font(PillFontFace());
  font.setPixelSize(pixelHeight);
  font.setWeight(QFont::DemiBold);  // 600
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

}  // namespace

double PillAcrossScale(const EdgeLight& e) {
  return e.horizontal ? Height(e.zone) / e.zone.imgH : Width(e.zone) / e.zone.imgW;
}

// Three millimetres high but at least 11 pixels: a scale of 4 gives 12, while a scale of 3 would
// give 9 and is raised to 11.
int PillFontPixels(double across) { return static_cast<int>(std::max<long>(11, std::lround(3 * across))); }

std::vector<RulerPill> PlacePills(const EdgeLight& edge, int32_t band, const PillTextWidth& textWidth) {
  std::vector<RulerPill> pills;
  const CursorZone& z = edge.zone;
  // Keeps zero out of the divisions by width, height and image size; the negated comparisons
  // reject NaN as well.
  if (Width(z) <= 0 || Height(z) <= 0 || !(z.imgW > 0) || !(z.imgH > 0)) return pills;
  const double u = PillAcrossScale(edge);
  const double along = AlongScale(edge);
  const double origin = edge.horizontal ? z.imgL : z.imgT;
  // Distance from the zone's edge to the start of the light strip. Stretches are clipped in strip
  // coordinates, and the offset is added back for the centre.
  const double offset = edge.horizontal ? edge.strip.l - z.l : edge.strip.t - z.t;
  const double lengthPx = edge.horizontal ? edge.strip.r - edge.strip.l : edge.strip.b - edge.strip.t;
  // At u = 4 the pill sits 20 pixels from the edge (19.6 rounded), or 56 with a 48-pixel band,
  // which puts it clear of the band.
  const double inset = band > 0 ? 2 * u + band : 4.9 * u;
  const long insetPx = std::lround(inset);
  const int32_t h = static_cast<int32_t>(std::max<long>(22, std::lround(6.4 * u)));
  const int fontPx = PillFontPixels(u);
  // A pill that cannot stand whole on its monitor is left out.
  if (h > Height(z) || h > Width(z)) return pills;
  // A long name is cut short: the pill stays within half the monitor's width.
  const int32_t widest = std::max(h, Width(z) / 2);
  for (const EdgeSegment& s : edge.segments) {
    // With 4 pixels a millimetre, origin 0 and an offset of 10, a stretch from 100 to 200 mm runs
    // from 390 to 790 in the strip.
    const double a = (s.from - origin) * along - offset;
    const double b = (s.to - origin) * along - offset;
    const double x0 = std::max(std::min(a, b), 0.0);
    const double x1 = std::min(std::max(a, b), lengthPx);
    if (!(x1 - x0 >= 4 * u)) continue;
    const int tw = s.name.empty() || !textWidth ? 0 : textWidth(s.name, fontPx);
    // Arrow, left margin, gap before a name, name, right margin. At u = 4 a 60-pixel name gives
    // 13.6 + 10.4 + 5.6 + 60 + 10.4 = 100.
    const double wide = 3.4 * u + 2.6 * u + (s.name.empty() ? 0 : 1.4 * u) + tw + 2.6 * u;
    // The limits are in order because widest is at least h. The result cannot exceed the zone's
    // width either, so the shifts below can keep the whole pill inside.
    const int32_t w = static_cast<int32_t>(std::clamp<double>(std::lround(wide), h, widest));
    // Back in zone coordinates: 390 to 790 with offset 10 has its centre at 600, and a 100-pixel
    // pill then starts at 550.
    double centre = (x0 + x1) / 2 + offset;
    const double span = edge.horizontal ? Width(z) : Height(z);
    const double half = (edge.horizontal ? w : h) / 2;
    if (centre > span - half) centre = span - half;
    else centre = std::max(centre, half);
    RulerPill p;
    p.zone = z;
    p.horizontal = edge.horizontal;
    p.near = edge.near;
    p.target = s.neighbour;
    p.name = s.name;
    int32_t left, top;
    if (edge.horizontal) {
      left = z.l + static_cast<int32_t>(std::lround(centre - half));
      top = edge.near ? z.t + static_cast<int32_t>(insetPx) : z.b - h - static_cast<int32_t>(insetPx);
    } else {
      top = z.t + static_cast<int32_t>(std::lround(centre - half));
      left = edge.near ? z.l + static_cast<int32_t>(insetPx) : z.r - w - static_cast<int32_t>(insetPx);
    }
    p.rect = {left, top, left + w, top + h};
    pills.push_back(std::move(p));
  }
  return pills;
}

QString PillFontFace() {
  static std::once_flag once;
  static QString face;
  // Runs once even when several threads ask together. The face is not written afterwards, so later
  // calls read it without a lock.
  std::call_once(once, [] {
    int id = -1;
    if (auto program = platform::ProgramFolder()) {
      const auto file = *program / "data" / "assets" / "fonts" / kPlexFile;
      id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
    }
    // An id below 0 means the font did not load; that case and a font without families both end in
    // the fallback face.
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (!families.isEmpty()) {
      face = families.first();
      CursorRouterLog("led pill font: %s", "IBM Plex Sans");
    } else {
      face = kFallbackFace;
      CursorRouterLog("led pill font: %s", "Segoe UI (khong thay file Plex)");
    }
  });
  return face;
}

int MeasurePillText(const std::u16string& name, int pixelHeight) {
  if (name.empty()) return 0;
  QFontMetrics metrics(PillFont(pixelHeight));
  return metrics.horizontalAdvance(QString::fromStdU16String(name));
}

QImage DrawPill(const RulerPill& pill) {
  const int w = pill.rect.r - pill.rect.l;
  const int h = pill.rect.b - pill.rect.t;
  if (w < 1 || h < 1) return {};
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {};
  image.fill(0);
  const CursorZone& z = pill.zone;
  const double u = pill.horizontal ? (z.b - z.t) / z.imgH : (z.r - z.l) / z.imgW;
  const double f = 3.4 * u;
  // The arrow is designed on a 24 by 24 grid scaled to f pixels, with e and o as its left and top.
  // Without a name it is centred; with one it starts after the left margin.
  const double g = f / 24;
  const bool named = !pill.name.empty();
  const double e = named ? 2.6 * u : (w - f) / 2;
  const double o = (h - f) / 2;
  {
    // The scope ends the painter before the loop below reads and rewrites the pixels.
    QPainter painter(&image);
    // Lines as a plain geometric pen draws them; text smoothed.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    QPen pen(Qt::white);
    pen.setWidth(static_cast<int>(std::max<long>(1, std::lround(2 * g))));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    auto at = [&](double a, double b) {
      return QPointF(static_cast<double>(std::lround(a * g + e)), static_cast<double>(std::lround(b * g + o)));
    };
    auto line = [&](std::initializer_list<std::pair<double, double>> points) {
      QPolygonF poly;
      for (const auto& [a, b] : points) poly << at(a, b);
      painter.drawPolyline(poly);
    };
    if (pill.horizontal) {
      line({{7, 8}, {3, 12}, {7, 16}});
      line({{17, 8}, {21, 12}, {17, 16}});
      line({{3, 12}, {21, 12}});
    } else {
      line({{8, 7}, {12, 3}, {16, 7}});
      line({{8, 17}, {12, 21}, {16, 17}});
      line({{12, 3}, {12, 21}});
    }
    if (named) {
      const QFont font = PillFont(PillFontPixels(u));
      painter.setFont(font);
      const QFontMetrics metrics(font);
      const int x = static_cast<int>(std::lround(1.4 * u + f + 2.6 * u));
      const int y = (h - metrics.height()) / 2;
      // For the 100-pixel pill at u = 4, x is 30 and the margin 10, which leaves the 60 pixels
      // that were measured. A pill held to the widest size has less room, and its name ends in an
      // ellipsis.
      const int room = w - x - static_cast<int>(std::lround(2.6 * u));
      const QString text = metrics.elidedText(QString::fromStdU16String(pill.name), Qt::ElideRight, std::max(room, 0));
      painter.drawText(QPointF(x, y + metrics.ascent()), text);
    }
  }
  // The stadium: opaque black with a white rim, four samples a pixel for smooth edges.
  const double radius = h / 2.0;
  // The rim is at least one pixel thick: h = 26 and u = 4 give a radius of 13 and an inner bound
  // of 12.
  const double rimInner = radius - std::max(0.25 * u, 1.0);
  static constexpr double kSamples[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      int inside = 0, rim = 0;
      for (const auto& s : kSamples) {
        const double sx = x + s[0], sy = y + s[1];
        // Nearest point on the pill's centre line; the distance to it covers straight sides and
        // round ends in one test. The inner max keeps the clamp's limits in order when the image
        // is narrower than it is high.
        const double cx = std::clamp(sx, radius, std::max(radius, w - radius));
        const double d = std::hypot(sx - cx, sy - radius);
        if (d <= radius) {
          ++inside;
          if (d > rimInner) ++rim;
        }
      }
      if (inside == 0) {
        row[x] = 0;
        continue;
      }
      // White drawn on transparent premultiplied pixels has equal channels, so the low byte alone
      // tells how much arrow or text covers the pixel.
      const double ink = (row[x] & 0xFF) / 255.0;
      const auto value = static_cast<uint32_t>(std::lround(std::max(rim / 4.0, ink) * 255 * inside / 4));
      const auto alpha = static_cast<uint32_t>(std::lround(inside / 4.0 * 255));
      // The colour cannot exceed alpha, as the premultiplied format requires: both scale with
      // inside, and the colour's other factor is at most 1.
      row[x] = (alpha << 24) | (value << 16) | (value << 8) | value;
    }
  }
  return image;
}

RulerEvent DragEvent(int32_t phase, const PixelRect& target, bool vertical, double scale, int32_t delta) {
  RulerEvent ev;
  ev.phase = phase;
  ev.l = target.l;
  ev.t = target.t;
  ev.r = target.r;
  ev.b = target.b;
  ev.vertical = vertical;
  ev.dMm = -static_cast<double>(delta) * scale;
  return ev;
}

double DragScale(const RulerPill& p) {
  // A 480 mm image over 1920 pixels gives 0.25. The zone must have a width and height above 0,
  // which PlacePills ensures.
  return p.horizontal ? p.zone.imgW / (p.zone.r - p.zone.l) : p.zone.imgH / (p.zone.b - p.zone.t);
}

bool WheelEvent(const RulerPill& p, int32_t delta, int32_t x, int32_t y, int32_t* remainder, RulerEvent* out) {
  *remainder += delta;
  // Division truncates towards zero, so both directions behave alike and the rest is kept: 150
  // gives one notch and leaves 30, -130 gives -1 and leaves -10. Below a whole notch out is not
  // written.
  const int32_t notches = *remainder / 120;
  if (notches == 0) return false;
  *remainder -= notches * 120;
  const CursorZone& z = p.zone;
  RulerEvent ev;
  ev.wheel = true;
  ev.phase = 0;
  ev.l = p.target.l;
  ev.t = p.target.t;
  ev.r = p.target.r;
  ev.b = p.target.b;
  ev.vertical = !p.horizontal;
  ev.notches = notches;
  if (p.horizontal) {
    // Half a pixel is added to measure from the pixel's centre: 600 pixels into a 1920-pixel zone
    // with a 480 mm image is 150.125 mm past imgL. The position along the edge uses the image
    // rectangle, the edge itself the panel rectangle.
    ev.alongMm = z.imgL + (x - z.l + 0.5) * z.imgW / (z.r - z.l);
    ev.edgeMm = p.near ? z.panT : z.panT + z.panH;
  } else {
    ev.alongMm = z.imgT + (y - z.t + 0.5) * z.imgH / (z.b - z.t);
    ev.edgeMm = p.near ? z.panL : z.panL + z.panW;
  }
  *out = ev;
  return true;
}

}  // namespace host
