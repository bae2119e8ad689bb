#pragma once
// The start-up splash's figure and its drawing: a 49 × 16 grid of dots, of which the logo's dots
// light up and glide onto the strokes of the logo while the others fade away.
#include <QPointF>
#include <QRgb>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVector>

class QPainter;

namespace app::ui {

struct QelIntroDot {
  int column = 0;
  int row = 0;
  bool logo = false;
  QString group;  // empty for background dots
  QPointF target;  // in grid units
  QPointF home() const { return QPointF(column + 0.5, row + 0.5); }
};

// The dots of one stroke of the logo, in order along it.
struct QelIntroChain {
  bool closed = false;
  QVector<int> dots;
};

// Built once, on first use, and never changed.
class QelIntroGeometry {
 public:
  static constexpr int kColumns = 49;
  static constexpr int kRows = 16;
  // Where the logo's bitmap sits on the grid.
  static constexpr int kLogoColumn = 4;
  static constexpr int kLogoRow = 3;

  static const QelIntroGeometry& instance();
  // Whether instance() has been asked for in this process.
  static bool built();

  // Ten rows of 41 characters: "#" for a dot, "." for none. Columns 0-9 are the mark, 12-40 the word.
  const QStringList& logo() const { return logo_; }
  // Row-major: index = row × 49 + column.
  const QVector<QelIntroDot>& dots() const { return dots_; }
  // One per stroke, in the strokes' order: the two brackets, then the word's.
  const QVector<QelIntroChain>& chains() const { return chains_; }
  // The red square's 16 dots, in bitmap order.
  const QVector<int>& squareDots() const { return squareDots_; }

  static int indexOf(int column, int row) { return row * kColumns + column; }

 private:
  QelIntroGeometry();

  QStringList logo_;
  QVector<QelIntroDot> dots_;
  QVector<QelIntroChain> chains_;
  QVector<int> squareDots_;
};

// One moment of the splash, t milliseconds after it started.
class QelIntroPainter {
 public:
  static constexpr double kMaxCell = 22;
  static constexpr QRgb kRed = 0xFFD71921;

  explicit QelIntroPainter(double tMs) : t_(tMs) {}
  double t() const { return t_; }

  // The side of one grid cell in pixels for a drawing area.
  static double cellSize(QSizeF area);
  // A position in grid units drawn in an area (the grid centred).
  static QPointF toPixels(QPointF grid, QSizeF area);

  // Draws the dots, the strokes and the square over what is there.
  void paint(QPainter& painter, QSizeF area) const;
  bool shouldRepaint(const QelIntroPainter& old) const { return old.t_ != t_; }

  // Where each dot stands and how far it has moved onto its stroke (0..1), at this moment.
  QPointF position(const QelIntroDot& dot) const;
  double move(const QelIntroDot& dot) const;

 private:
  double t_;
};

}  // namespace app::ui
