#include "app/services/desktop/devices/pen_curve.h"

#include <algorithm>
#include <cmath>

namespace app {
namespace {

constexpr PenCurve kCurves[] = {PenCurve::early, PenCurve::linear, PenCurve::late};
const QString kPrefix = QStringLiteral("PEN_CURVE:");

}  // namespace

QString penCurveName(PenCurve curve) {
  switch (curve) {
    case PenCurve::early:
      return QStringLiteral("early");
    case PenCurve::linear:
      return QStringLiteral("linear");
    case PenCurve::late:
      return QStringLiteral("late");
  }
  return {};
}

QString penCurveCommand(PenCurve curve) { return kPrefix + penCurveName(curve); }

std::optional<PenCurve> parsePenCurveCommand(const QString& text) {
  if (!text.startsWith(kPrefix)) return std::nullopt;
  return penCurveByName(text.mid(kPrefix.size()).trimmed());
}

std::optional<PenCurve> penCurveByName(const QString& name) {
  for (PenCurve curve : kCurves) {
    if (penCurveName(curve) == name) return curve;
  }
  return std::nullopt;
}

double applyPenCurve(PenCurve curve, double x) {
  x = std::clamp(x, 0.0, 1.0);
  switch (curve) {
    case PenCurve::early:
      return 1.5 * x / (x + 0.5);
    case PenCurve::linear:
      return x;
    case PenCurve::late:
      return 0.5 * x / (1.5 - x);
  }
  return x;
}

}  // namespace app
