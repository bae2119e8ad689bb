/*
 * Builds the figure of the start-up animation once and paints it for a given time. The constructor
 * turns the logo's path into measured polylines, gives each filled bitmap cell to one stroke or to
 * the square, spreads a stroke's cells evenly along it, and stores the result as grid dots, chains
 * and square indices. The painter holds nothing but its time and derives colour, size and place of
 * a dot from it, so frames can be drawn in any order. Polylines and cells are in logo units; the
 * dots add the logo's offset on the grid, and toPixels() converts last.
 */
#include "app/ui/shell/intro/intro_geometry.h"

#include "app/ui/kit/logo.h"
#include "app/ui/motion/core/qel_motion.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QTransform>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace app::ui {
namespace {

// The mark, two empty columns, then Q, E and L with one empty column between letters. Each
// letter's cells are those within a pen's half width of its strokes in the logo's drawing.
constexpr const char* kLogo[10] = {
    "...#######....#####...#########.##.......",
    "...#######...#######..#########.##.......",
    "........##..###...###.##........##.......",
    "##.####.##..##.....##.##........##.......",
    "##.####.##..##.....##.########..##.......",
    "##.####.##..##..##.##.########..##.......",
    "##.####.##..##..#####.##........##.......",
    "##..........###..####.##........##.......",
    "#######......########.#########.#########",
    "#######.......#######.#########.#########",
};

constexpr int kMarkColumns = 10;
// (c - 12) / 10 gives 0 for columns 12-21, 1 for 22-31 and 2 for 32-40, an index into kLetters.
constexpr int kWordColumn = 12;
// Columns of one letter and the empty one after it.
constexpr int kLetterPitch = 10;
constexpr char kLetters[] = "QEL";

// Logo units are fine enough for the flattening only when scaled up first.
constexpr double kFlattenScale = 64;

// A stroke flattened to straight segments, in logo units. A closed line does not store its first
// point again: end() wraps round to it, so n points make n segments instead of n - 1. Call
// measure() once the points are final, because length(), project() and pointAt() read cumulative.
struct Polyline {
  QVector<QPointF> points;
  bool closed = false;
  QVector<double> cumulative;  // arc length at each point, and at the closing point when closed
  QString group;
  int letter = -1;  // -1: the mark

  int segments() const { return int(points.size()) - (closed ? 0 : 1); }
  QPointF end(int i) const { return points[(i + 1) % points.size()]; }
  double length() const { return cumulative.last(); }

  void measure() {
    cumulative = {0};
    for (int i = 0; i < segments(); ++i) {
      const QPointF d = end(i) - points[i];
      cumulative.append(cumulative.last() + std::hypot(d.x(), d.y()));
    }
  }

  // Distance of p to the line and the arc length of its nearest point.
  std::pair<double, double> project(QPointF p) const {
    double best = std::numeric_limits<double>::infinity(), at = 0;
    for (int i = 0; i < segments(); ++i) {
      const QPointF a = points[i], d = end(i) - a;
      const double len2 = d.x() * d.x() + d.y() * d.y();
      // The foot of the perpendicular as a fraction of the segment, held to 0..1 so that a point
      // beyond an end is measured to that end.
      const double u = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / len2, 0.0, 1.0) : 0.0;
      const QPointF off = p - (a + d * u);
      const double dist = std::hypot(off.x(), off.y());
      // The margin lets a later segment win only when clearly nearer, so at a corner shared by two
      // segments rounding does not decide.
      if (dist < best - 1e-6) {
        best = dist;
        at = cumulative[i] + u * (cumulative[i + 1] - cumulative[i]);
      }
    }
    return {best, at};
  }

  // Finds the segment that holds arc length s and interpolates in it. With segments of 3 and 5
  // units, s = 5 skips the first, gives u = 2 / 5 = 0.4 and lands 2 units into the second. An s
  // past the length gives the end point. Needs at least one segment.
  QPointF pointAt(double s) const {
    int i = 0;
    while (i < segments() - 1 && cumulative[i + 1] < s) ++i;
    const double len = cumulative[i + 1] - cumulative[i];
    const double u = len > 0 ? std::clamp((s - cumulative[i]) / len, 0.0, 1.0) : 0.0;
    return points[i] + (end(i) - points[i]) * u;
  }
};

// The logo's own strokes, in its order: the two brackets, then each stroke of the word.
QVector<Polyline> strokePolylines() {
  QVector<Polyline> out;
  const QList<QPolygonF> parts = QelLogo::strokes().toSubpathPolygons(QTransform::fromScale(kFlattenScale, kFlattenScale));
  int perLetter[3] = {0, 0, 0};
  for (const QPolygonF& part : parts) {
    Polyline line;
    for (const QPointF& p : part) {
      const QPointF q = p / kFlattenScale;
      if (line.points.isEmpty() || line.points.last() != q) line.points.append(q);
    }
    if (line.points.size() > 2 && line.points.first() == line.points.last()) {
      line.points.removeLast();
      line.closed = true;
    }
    double minX = line.points.first().x();
    for (const QPointF& p : line.points) minX = std::min(minX, p.x());
    // Relies on the path starting with the two brackets; the names must match those the
    // constructor gives to the mark's cells.
    if (out.size() < 2) {
      line.group = out.isEmpty() ? QStringLiteral("tr") : QStringLiteral("bl");
    } else {
      // The leftmost point decides the letter: minX = 23.5 gives floor(11.5 / 10) = 1, a stroke of
      // E, and these are named E0, E1 and so on in path order.
      line.letter = std::clamp(int(std::floor((minX - kWordColumn) / kLetterPitch)), 0, 2);
      line.group = QStringLiteral("%1%2").arg(QChar::fromLatin1(kLetters[line.letter])).arg(perLetter[line.letter]++);
    }
    line.measure();
    out.append(line);
  }
  return out;
}

// One filled cell while the figure is built. home and target are in logo units; projection is the
// arc length along its group's stroke and serves only to sort.
struct Cell {
  int row = 0;
  int column = 0;
  QPointF home;
  QString group;
  double projection = 0;
  QPointF target;
};

std::atomic<bool> builtFlag{false};

}  // namespace

const QelIntroGeometry& QelIntroGeometry::instance() {
  static const QelIntroGeometry geometry;
  return geometry;
}

bool QelIntroGeometry::built() { return builtFlag.load(); }

QelIntroGeometry::QelIntroGeometry() {
  // Set on entry, so built() is already true while the figure is being built.
  builtFlag = true;
  for (const char* row : kLogo) logo_.append(QString::fromLatin1(row));
  const QVector<Polyline> lines = strokePolylines();

  // Every "#" of the bitmap, with its group.
  QVector<Cell> cells;
  for (int r = 0; r < logo_.size(); ++r) {
    for (int c = 0; c < logo_[r].size(); ++c) {
      if (logo_[r][c] != QLatin1Char('#')) continue;
      Cell cell{r, c, QPointF(c + 0.5, r + 0.5), {}, 0, {}};
      if (c < kMarkColumns) {
        if (c >= 3 && c <= 6 && r >= 3 && r <= 6) cell.group = QStringLiteral("sq");
        else if (c < 3 || r > 6) cell.group = QStringLiteral("bl");
        else cell.group = QStringLiteral("tr");
      } else {
        // The nearer stroke of the letter; a tie is split by the row.
        const int letter = (c - kWordColumn) / kLetterPitch;
        QVector<const Polyline*> strokes;
        for (const Polyline& line : lines)
          if (line.letter == letter) strokes.append(&line);
        const Polyline* pick = strokes.first();
        if (strokes.size() > 1) {
          const double d0 = strokes[0]->project(cell.home).first, d1 = strokes[1]->project(cell.home).first;
          // Where two strokes are equally near, alternating by row gives both a share of the
          // cells; odd rows go to the first. A third or later stroke takes the cell only when
          // strictly nearer.
          if (std::abs(d0 - d1) < 0.05) pick = strokes[r % 2 == 1 ? 0 : 1];
          else pick = d0 < d1 ? strokes[0] : strokes[1];
          for (int k = 2; k < strokes.size(); ++k)
            if (strokes[k]->project(cell.home).first < pick->project(cell.home).first) pick = strokes[k];
        }
        cell.group = pick->group;
      }
      cells.append(cell);
    }
  }

  // Along each stroke, evenly from end to end.
  QVector<QVector<int>> sorted(lines.size());
  for (int k = 0; k < lines.size(); ++k) {
    const Polyline& line = lines[k];
    QVector<int>& mine = sorted[k];
    for (int i = 0; i < cells.size(); ++i) {
      if (cells[i].group != line.group) continue;
      cells[i].projection = line.project(cells[i].home).second;
      mine.append(i);
    }
    // Stable, so cells with equal projection, side by side across the stroke, keep their bitmap
    // order.
    std::stable_sort(mine.begin(), mine.end(),
                     [&](int a, int b) { return cells[a].projection < cells[b].projection; });
    const int n = int(mine.size());
    const double length = line.length();
    for (int i = 0; i < n; ++i) {
      // An open stroke gets a dot on both ends; a closed one leaves out the end, which is its
      // start again. Five dots on a length of 20 stand at 0, 5, 10, 15, 20 when open and at 0, 4,
      // 8, 12, 16 when closed. A lone dot on an open stroke goes to the middle, as n - 1 would be
      // zero.
      const double s = line.closed ? i * length / n : n == 1 ? length / 2 : i * length / (n - 1);
      cells[mine[i]].target = line.pointAt(s);
    }
  }
  for (Cell& cell : cells) {
    if (cell.group != QLatin1String("sq")) continue;
    // Columns 3-6 map to 4, 4.67, 5.33 and 6, and rows likewise, so the centres close up to a 2 ×
    // 2 block.
    cell.target = QPointF(4 + (cell.column - 3) * 2.0 / 3.0, 4 + (cell.row - 3) * 2.0 / 3.0);
  }

  // The bitmap on the grid.
  QVector<int> cellAt(kColumns * kRows, -1);
  for (int i = 0; i < cells.size(); ++i)
    cellAt[indexOf(cells[i].column + kLogoColumn, cells[i].row + kLogoRow)] = i;
  dots_.reserve(kColumns * kRows);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      QelIntroDot dot;
      dot.column = c;
      dot.row = r;
      const int at = cellAt[indexOf(c, r)];
      if (at >= 0) {
        dot.logo = true;
        dot.group = cells[at].group;
        dot.target = cells[at].target + QPointF(kLogoColumn, kLogoRow);
      } else {
        dot.target = dot.home();
      }
      dots_.append(dot);
    }
  }
  // Chains and square hold indices into dots_, which was filled row by row above: logo column 0,
  // row 3 is grid column 4, row 6, so index 6 × 49 + 4 = 298.
  auto gridIndex = [](const Cell& cell) { return indexOf(cell.column + kLogoColumn, cell.row + kLogoRow); };
  for (int k = 0; k < lines.size(); ++k) {
    QelIntroChain chain;
    chain.closed = lines[k].closed;
    for (int i : sorted[k]) chain.dots.append(gridIndex(cells[i]));
    chains_.append(chain);
  }
  for (const Cell& cell : cells)
    if (cell.group == QLatin1String("sq")) squareDots_.append(gridIndex(cell));
}

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double ease(double t) { return QelCurves::cubic(0.25, 0.1, 0.25, 1, t); }
double glide(double t) { return QelCurves::cubic(0.2, 0.8, 0.2, 1, t); }

constexpr int kDimAlpha = 0x1F;

// Mixes each channel, alpha included: from dim to white, f = 0.5 gives alpha 31 + 224 × 0.5 = 143.
QColor blend(const QColor& a, const QColor& b, double f) {
  auto mix = [f](int x, int y) { return int(std::lround(x + (y - x) * f)); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}

// A delay step of 0..4 that depends on the place alone, so a dot keeps the same one in every
// frame.
int jitter(const QelIntroDot& dot) { return (7 * dot.row + 13 * dot.column) % 5; }

}  // namespace

// For 1200 × 800 the candidates are 20.57, 31 and 22, so a cell is 20.57 pixels and toPixels()
// leaves (1200 - 1008) / 2 = 96 at the left.
double QelIntroPainter::cellSize(QSizeF area) {
  return std::min({0.84 * area.width() / QelIntroGeometry::kColumns, 0.62 * area.height() / QelIntroGeometry::kRows,
                   kMaxCell});
}

QPointF QelIntroPainter::toPixels(QPointF grid, QSizeF area) {
  const double a = cellSize(area);
  return QPointF(grid.x() * a + (area.width() - QelIntroGeometry::kColumns * a) / 2,
                 grid.y() * a + (area.height() - QelIntroGeometry::kRows * a) / 2);
}

// Logo dots occupy grid columns 4-44, so the first leaves at 3806 ms and the last arrives at 4006
// + 900 = 4906 ms.
double QelIntroPainter::move(const QelIntroDot& dot) const {
  if (!dot.logo) return 0;
  return glide(clamp01((t_ - 3786 - 5 * dot.column) / 900));
}

QPointF QelIntroPainter::position(const QelIntroDot& dot) const {
  return dot.home() + (dot.target - dot.home()) * move(dot);
}

void QelIntroPainter::paint(QPainter& painter, QSizeF area) const {
  const QelIntroGeometry& figure = QelIntroGeometry::instance();
  const double a = cellSize(area);
  const QColor dim(255, 255, 255, kDimAlpha);
  const QColor white(Qt::white);
  const QColor red = QColor::fromRgba(kRed);
  const QVector<QelIntroDot>& dots = figure.dots();
  QVector<bool> square(dots.size(), false);
  for (int i : figure.squareDots()) square[i] = true;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QVector<QPointF> at(dots.size());
  QVector<double> late(dots.size(), 0);
  for (int i = 0; i < dots.size(); ++i) {
    const QelIntroDot& dot = dots[i];
    const int g = jitter(dot);
    QColor colour;
    double diameter;
    if (dot.logo) {
      // The latest possible start is 400 + 24 × 44 + 22 × 4 = 1544 ms, so the logo is fully lit by
      // 1964 ms, before the background starts to fade.
      const double light = ease(clamp01((t_ - 400 - 24 * dot.column - 22 * g) / 420));
      colour = blend(dim, square[i] ? red : white, light);
      const double m = move(dot);
      at[i] = position(dot);
      // Opacity of the strokes and the square below: 0 up to 60 % of the way, 0.5 at m = 0.8, 1 on
      // arrival.
      late[i] = clamp01((m - 0.6) / 0.4);
      diameter = 0.8 * (1 - m) + 1.92 * m;
    } else {
      const double o = t_ - 2482 - 6 * dot.column;
      const double fade = ease(clamp01(o / 560));
      // A skipped dot leaves at and late at zero, which the loops below never read: chains and
      // square refer to logo dots only.
      if (fade >= 1) continue;
      const double shrink = glide(clamp01(o / 620));
      colour = dim;
      colour.setAlphaF(dim.alphaF() * (1 - fade));
      diameter = 0.8 * (1 - shrink) + 0.3 * shrink;
      at[i] = dot.home();
    }
    const double r = diameter * a / 2;
    painter.setBrush(colour);
    painter.drawEllipse(toPixels(at[i], area), r, r);
  }

  // The strokes fade in over the last part of each glide.
  painter.setBrush(Qt::NoBrush);
  for (const QelIntroChain& chain : figure.chains()) {
    const int n = int(chain.dots.size());
    const int pairs = chain.closed ? n : n - 1;
    for (int k = 0; k < pairs && n > 1; ++k) {
      const int p = chain.dots[k], q = chain.dots[(k + 1) % n];
      // The later of the two dots decides, so a segment does not show before both ends are close
      // to their targets.
      const double alpha = std::min(late[p], late[q]);
      if (alpha <= 0) continue;
      QColor ink = white;
      ink.setAlphaF(alpha);
      // An arrived dot is 1.92 cells wide and the pen 2, so the finished stroke hides the dots it
      // is made of.
      painter.setPen(QPen(ink, 2 * a, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(toPixels(at[p], area), toPixels(at[q], area));
    }
  }

  double f = 1;
  for (int i : figure.squareDots()) f = std::min(f, late[i]);
  if (f > 0) {
    double left = std::numeric_limits<double>::infinity(), top = left, right = -left, bottom = -left;
    for (int i : figure.squareDots()) {
      const QPointF p = toPixels(at[i], area);
      left = std::min(left, p.x());
      top = std::min(top, p.y());
      right = std::max(right, p.x());
      bottom = std::max(bottom, p.y());
    }
    const QRectF box(QPointF(left, top), QPointF(right, bottom));
    QColor fill = red;
    fill.setAlphaF(f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // The box spans dot centres, 2 cells at the end of the glide; one cell more on each side makes
    // the 4 × 4 square.
    painter.drawRoundedRect(box.adjusted(-a, -a, a, a), a, a);
  }
  painter.restore();
}

}  // namespace app::ui
