/*
 * Draws the pen pressure curves and the glide from one to the next. The widget holds the previous
 * curve, the chosen one and a tween; a change of the tween's value requests a repaint, and
 * paintEvent hands the state and colours to a PenCurvePainter. The painter knows no time or widget
 * and works only from its fields and the given size. Line, dot and percentage all read the same
 * blend, so they agree throughout a glide.
 */
#include "app/ui/display/panel/pen_curve_chart.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "app/common/ui_language.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

double lerp(double a, double b, double t) { return a + (b - a) * t; }

QFont chartFont(double size, int weight) {
  QelTextStyle s;
  s.family = QelFontFamilies::sans;
  s.size = size;
  s.weight = weight;
  return s.font();
}

QPolygonF curvePoints(const std::function<double(double)>& y, const QRectF& plot, double h) {
  QPolygonF points;
  for (int i = 0; i < PenCurvePainter::kPoints; ++i) {
    // Dividing by 64 makes the 65 points include both ends and puts point 32 at exactly 0.5, under
    // the marker.
    const double x = double(i) / (PenCurvePainter::kPoints - 1);
    // Widget y grows downwards, so values are taken off the plot's bottom at h - 18. In a 240 by
    // 132 chart, 0 lies at 114 and 1 at 6.
    points << QPointF(plot.left() + x * plot.width(), h - 18 - y(x) * plot.height());
  }
  return points;
}

// Pieces 4 long every 7 along the polyline.
QPainterPath dashed(const QPolygonF& line) {
  QPainterPath path;
  const double period = PenCurvePainter::kDash + PenCurvePainter::kDashGap;
  // Length of the segments already passed, which carries the pattern over corners. In a 240 wide
  // chart a flat segment is about 3.2 long, shorter than a dash, so restarting at each point would
  // give a solid line.
  double along = 0;
  for (int i = 1; i < line.size(); ++i) {
    const QPointF a = line[i - 1], b = line[i];
    const double len = std::hypot(b.x() - a.x(), b.y() - a.y());
    double s = 0;
    // Each round goes to the end of the dash, gap or segment, whichever comes first: at 5 along,
    // the phase is in the gap and at most 2 are skipped. A segment of no length never enters,
    // which also avoids dividing by 0.
    while (s < len) {
      const double phase = std::fmod(along + s, period);
      const bool on = phase < PenCurvePainter::kDash;
      const double run = std::min(len - s, on ? PenCurvePainter::kDash - phase : period - phase);
      if (on) {
        const QPointF p0 = a + (b - a) * (s / len), p1 = a + (b - a) * ((s + run) / len);
        path.moveTo(p0);
        path.lineTo(p1);
      }
      s += run;
    }
    along += len;
  }
  return path;
}

}  // namespace

QRectF PenCurvePainter::plotRect(const QSizeF& size) {
  // The margins are 30 left, 6 right, 6 above and 18 below. curvePoints and paint repeat these
  // numbers, so they must change together.
  const double pw = size.width() - 36, ph = size.height() - 24;
  if (pw <= 10 || ph <= 10) return {};
  return {30, 6, pw, ph};
}

// Blends the two heights at the same x: 0.7 and 0.5 at t 0.25 give 0.65.
double PenCurvePainter::currentAt(double x) const { return lerp(applyPenCurve(from, x), applyPenCurve(to, x), t); }

double PenCurvePainter::markerValue() const { return currentAt(0.5); }

QString PenCurvePainter::markerText() const {
  // The number is filled in after the language is chosen. Only %1 is a place marker, so 0.65 reads
  // "65%" and the other percent signs stay.
  return app::tr(QStringLiteral("tay 50% → ra %1%"), QStringLiteral("press 50% → PC %1%"))
      .arg(qRound(markerValue() * 100));
}

QString PenCurvePainter::acrossLabel() { return app::tr(QStringLiteral("lực tay →"), QStringLiteral("press →")); }
QString PenCurvePainter::upLabel() { return app::tr(QStringLiteral("ra PC"), QStringLiteral("to PC")); }

void PenCurvePainter::paint(QPainter& p, const QSizeF& size) const {
  const QRectF plot = plotRect(size);
  if (plot.isEmpty()) return;
  const double w = size.width(), h = size.height(), pw = plot.width(), ph = plot.height();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(grid, 1));
  for (double f : {0.25, 0.5, 0.75}) {
    p.drawLine(QPointF(30 + f * pw, 6), QPointF(30 + f * pw, h - 18));
    p.drawLine(QPointF(30, h - 18 - f * ph), QPointF(w - 6, h - 18 - f * ph));
  }
  p.drawRect(plot);

  QColor faint = label;
  // Scales the label colour's own alpha, so a translucent colour gets fainter still.
  faint.setAlphaF(label.alphaF() * 0.45f);
  // The pen is solid because the gaps are already cut into the path. Round caps add 0.6 at each
  // end of a dash.
  QPen dash(faint, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(dash);
  for (PenCurve other : {PenCurve::early, PenCurve::linear, PenCurve::late}) {
    // The target is drawn bold below. During a glide the previous curve is already among the
    // dashed ones.
    if (other == to) continue;
    p.drawPath(dashed(curvePoints([other](double x) { return applyPenCurve(other, x); }, plot, h)));
  }
  p.setPen(QPen(accent, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(curvePoints([this](double x) { return currentAt(x); }, plot, h));

  const double v = markerValue();
  p.setPen(Qt::NoPen);
  p.setBrush(accent);
  p.drawEllipse(QPointF(30 + 0.5 * pw, h - 18 - v * ph), 4, 4);

  // Texts by their top left corner.
  const auto text = [&p](const QFont& f, const QColor& c, double x, double y, const QString& s) {
    p.setFont(f);
    p.setPen(c);
    // The box is merely large enough not to limit the text; only its corner matters.
    p.drawText(QRectF(x, y, 1000, 100), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, s);
  };
  text(chartFont(10.5, 600), accent, 36, 9, markerText());
  const QFont small = chartFont(9.5, 400);
  text(small, label, 18, ph, QStringLiteral("0"));
  text(small, label, 2, 2, QStringLiteral("100%"));
  // The across label ends inside the chart whatever its language.
  const QString across = acrossLabel();
  // At a width of 240 a label 40 wide starts at 188, while one 70 wide moves left to 168.
  text(small, label, std::min(w - 52, w - 2 - QFontMetricsF(small).horizontalAdvance(across)), h - 15, across);
  text(small, label, 0, ph / 2, upLabel());
  p.restore();
}

PenCurveChart::PenCurveChart(PenCurve curve, const QColor& color, QWidget* parent)
    : QWidget(parent), curve_(curve), from_(curve), color_(color) {
  setObjectName(QStringLiteral("pen-curve-chart"));
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The tween is a member, so the captured this stays valid as long as the tween exists.
  ctl_.onChange([this] { update(); });
}

// Eases the linear value, with a quick start and a slow end.
double PenCurveChart::progress() const { return QelCurves::cubic(0.33, 1, 0.68, 1, ctl_.value()); }

void PenCurveChart::setCurve(PenCurve curve) {
  if (curve == curve_) return;
  // Must come before curve_ is overwritten. A change during a glide starts from the previous
  // target's full shape, not from the blend on screen.
  from_ = curve_;
  curve_ = curve;
  if (app::QelMotion::reduced()) {
    // With reduced motion the new curve stands at once.
    ctl_.set(1);
  } else {
    // At rest the tween is at 1, so it has to go back to 0 to have a way to run.
    ctl_.set(0);
    ctl_.animateTo(1, kMorphMs);
  }
  update();
}

void PenCurveChart::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

PenCurvePainter PenCurveChart::painter() const {
  // Filled by position, in the order of the struct's fields; the three colours share a type, so a
  // swap would still compile. Grid and label colours are read at each call.
  return {from_, curve_, progress(), color_, app::QelColors::hairline(), app::QelColors::textMuted()};
}

void PenCurveChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  painter().paint(p, QSizeF(size()));
}

}  // namespace app::ui
