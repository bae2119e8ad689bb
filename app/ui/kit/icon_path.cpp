/*
 * Reads path text from left to right in one pass and builds the QPainterPath as it goes.
 * PathScanner keeps the read position and hands out letters, numbers and arc flags. parseSvgPath
 * tracks the current point, the subpath start and the last control points, and passes arcs to
 * arcTo, which splits them into cubics. A missing number, a bad flag or an unsupported letter
 * throws PathFormatError, and the path built so far is lost.
 */
#include "app/ui/kit/icon_path.h"

#include <QtMath>

#include <cmath>
#include <optional>

namespace app::ui {

PathFormatError::PathFormatError(const QString& message, const QString& source, int position)
    : std::runtime_error(message.toStdString()), message_(message), source_(source), position_(position) {}

namespace {

class PathScanner {
 public:
  explicit PathScanner(const QString& text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  // At the end this gives a null QChar, which equals no sign, digit or flag, so callers may
  // compare without testing atEnd() first.
  QChar peek() const { return atEnd() ? QChar() : text_[pos_]; }
  int pos() const { return pos_; }

  void skip() {
    while (!atEnd()) {
      const QChar c = text_[pos_];
      if (c != u'\t' && c != u'\n' && c != u'\r' && c != u' ' && c != u',') break;
      ++pos_;
    }
  }

  // Consumes a letter only. At any other character it leaves that character unread, so the caller
  // can try it as a number.
  std::optional<QChar> command() {
    skip();
    if (atEnd()) return std::nullopt;
    const QChar c = text_[pos_];
    const char16_t lower = c.toLower().unicode();
    if (lower < u'a' || lower > u'z') return std::nullopt;
    ++pos_;
    return c;
  }

  // Takes the longest run that can be one number, so packed values split themselves: "1.5.5" gives
  // 1.5 and then .5, and "3-2" gives 3 and then -2.
  double number() {
    skip();
    const int start = pos_;
    if (!atEnd() && (peek() == u'-' || peek() == u'+')) ++pos_;
    bool digits = false;
    bool point = false;
    while (!atEnd()) {
      const QChar c = peek();
      if (c.isDigit() && c.unicode() < 128) {
        digits = true;
      } else if (c == u'.' && !point) {
        point = true;
      } else {
        break;
      }
      ++pos_;
    }
    if (digits && !atEnd() && (peek() == u'e' || peek() == u'E')) {
      ++pos_;
      if (!atEnd() && (peek() == u'-' || peek() == u'+')) ++pos_;
      while (!atEnd() && peek().isDigit() && peek().unicode() < 128) ++pos_;
    }
    bool ok = false;
    const double v = digits ? QStringView(text_).mid(start, pos_ - start).toDouble(&ok) : 0.0;
    if (!ok || !std::isfinite(v)) throw PathFormatError(QStringLiteral("Thiếu số"), text_, start);
    return v;
  }

  // Reads a single character because flags may be packed: "104" is flag 1, flag 0 and then the
  // coordinate 4, whereas number() would take 104.
  bool flag() {
    skip();
    const QChar c = peek();
    if (c != u'0' && c != u'1') throw PathFormatError(QStringLiteral("Cờ arc phải là 0/1"), text_, pos_);
    ++pos_;
    return c == u'1';
  }

 private:
  // A reference, so the text must outlive the scanner.
  const QString& text_;
  int pos_ = 0;
};

// One elliptical arc (SVG endpoint form) as cubic segments of at most 90 degrees.
void arcTo(QPainterPath& path, QPointF from, double rx, double ry, double angleDeg, bool large, bool sweep,
           QPointF to) {
  if (from == to) return;
  rx = std::abs(rx);
  ry = std::abs(ry);
  if (rx == 0 || ry == 0) {
    path.lineTo(to);
    return;
  }
  const double phi = qDegreesToRadians(angleDeg);
  const double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
  // Half the chord, turned into the ellipse's own axes with the chord's midpoint as origin: from
  // becomes (x1, y1) and to becomes (-x1, -y1).
  const double dx = (from.x() - to.x()) / 2, dy = (from.y() - to.y()) / 2;
  const double x1 = cosPhi * dx + sinPhi * dy;
  const double y1 = -sinPhi * dx + cosPhi * dy;
  const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  // Radii too short to span the chord grow together until they just reach. From (0,0) to (4,0)
  // with radii 1, lambda is 4 and both radii become 2.
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // Rounding can push num slightly below zero, which would make the root NaN. The sign chosen next
  // picks one of the two possible centres.
  double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
  if (large == sweep) coef = -coef;
  const double cx1 = coef * rx * y1 / ry;
  const double cy1 = -coef * ry * x1 / rx;
  const double cx = cosPhi * cx1 - sinPhi * cy1 + (from.x() + to.x()) / 2;
  const double cy = sinPhi * cx1 + cosPhi * cy1 + (from.y() + to.y()) / 2;

  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double theta1 = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double delta = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  // The angle comes back within half a turn either way, so a full turn is added or taken off to
  // match the sweep direction: π/2 without sweep becomes -3π/2.
  if (!sweep && delta > 0) delta -= 2 * M_PI;
  if (sweep && delta < 0) delta += 2 * M_PI;

  // The small subtraction keeps a quarter turn with rounding error from being cut into two
  // segments.
  const int segments = std::max(1, static_cast<int>(std::ceil(std::abs(delta) / (M_PI / 2) - 1e-9)));
  const double step = delta / segments;
  // Handle length as a share of the tangent, about 0.552 for a quarter turn. It is negative for a
  // negative step, so the same formula serves both directions.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto point = [&](double t) {
    const double ex = rx * std::cos(t), ey = ry * std::sin(t);
    return QPointF(cosPhi * ex - sinPhi * ey + cx, sinPhi * ex + cosPhi * ey + cy);
  };
  auto tangent = [&](double t) {
    const double ex = -rx * std::sin(t), ey = ry * std::cos(t);
    return QPointF(cosPhi * ex - sinPhi * ey, sinPhi * ex + cosPhi * ey);
  };
  double t = theta1;
  for (int i = 0; i < segments; ++i) {
    const double t2 = t + step;
    // The last segment ends exactly on the requested point, so rounding can't part the path from
    // the parser's current point.
    const QPointF p1 = point(t), p2 = i == segments - 1 ? to : point(t2);
    path.cubicTo(p1 + k * tangent(t), p2 - k * tangent(t2), p2);
    t = t2;
  }
}

bool startsNumber(QChar c) { return (c.isDigit() && c.unicode() < 128) || c == u'+' || c == u'-' || c == u'.'; }

}  // namespace

QPainterPath parseSvgPath(const QString& data) {
  PathScanner s(data);
  QPainterPath path;
  QPointF cur, subStart;
  // The last control points of a cubic and of a quadratic, while the previous command was one.
  QPointF lastCubic, lastQuad;
  bool hasCubic = false, hasQuad = false;
  QChar prev;

  for (;;) {
    std::optional<QChar> cmd = s.command();
    if (!cmd) {
      s.skip();
      if (s.atEnd() || !startsNumber(s.peek())) return path;
      if (prev.isNull() || prev == u'Z' || prev == u'z')
        throw PathFormatError(QStringLiteral("Số không có lệnh đi trước"), data, s.pos());
      // Further pairs after a move are lines: "M0 0 5 5" moves to (0,0) and draws to (5,5).
      cmd = prev == u'M' ? QChar(u'L') : prev == u'm' ? QChar(u'l') : prev;
    }
    const QChar c = *cmd;
    const bool rel = c.isLower();
    // Fixed before cur changes, so the points of one relative curve all count from where that
    // curve starts.
    const QPointF base = rel ? cur : QPointF();
    auto readPoint = [&] {
      const double x = s.number();
      const double y = s.number();
      return QPointF(x, y) + base;
    };
    bool keepCubic = false, keepQuad = false;

    switch (c.toLower().unicode()) {
      case u'm':
        cur = subStart = readPoint();
        path.moveTo(cur);
        break;
      case u'l':
        cur = readPoint();
        path.lineTo(cur);
        break;
      case u'h':
        cur = QPointF(s.number() + (rel ? cur.x() : 0), cur.y());
        path.lineTo(cur);
        break;
      case u'v':
        cur = QPointF(cur.x(), s.number() + (rel ? cur.y() : 0));
        path.lineTo(cur);
        break;
      case u'c': {
        const QPointF c1 = readPoint(), c2 = readPoint(), end = readPoint();
        path.cubicTo(c1, c2, end);
        lastCubic = c2;
        keepCubic = true;
        cur = end;
        break;
      }
      case u's': {
        // Mirrors the previous control point about the current point: (8,10) seen from (10,10)
        // gives (12,10).
        const QPointF c1 = hasCubic ? 2 * cur - lastCubic : cur;
        const QPointF c2 = readPoint(), end = readPoint();
        path.cubicTo(c1, c2, end);
        lastCubic = c2;
        keepCubic = true;
        cur = end;
        break;
      }
      case u'q': {
        const QPointF c1 = readPoint(), end = readPoint();
        path.quadTo(c1, end);
        lastQuad = c1;
        keepQuad = true;
        cur = end;
        break;
      }
      case u't': {
        const QPointF c1 = hasQuad ? 2 * cur - lastQuad : cur;
        const QPointF end = readPoint();
        path.quadTo(c1, end);
        // The mirrored point is stored too, so a chain of t commands keeps reflecting.
        lastQuad = c1;
        keepQuad = true;
        cur = end;
        break;
      }
      case u'a': {
        const double rx = s.number();
        const double ry = s.number();
        const double rotation = s.number();
        const bool large = s.flag();
        const bool sweep = s.flag();
        const QPointF end = readPoint();
        arcTo(path, cur, rx, ry, rotation, large, sweep, end);
        cur = end;
        break;
      }
      case u'z':
        path.closeSubpath();
        cur = subStart;
        break;
      default:
        throw PathFormatError(QStringLiteral("Lệnh path không hỗ trợ: ") + c, data, s.pos());
    }
    // The control points count for the next command only; a line between c and s makes s start
    // from the current point.
    hasCubic = keepCubic;
    hasQuad = keepQuad;
    prev = c;
  }
}

}  // namespace app::ui
