#pragma once
// The pen pressure curve the device applies ("PEN_CURVE:" + name), and its shape for drawing.
#include <QString>

#include <optional>

namespace app {

enum class PenCurve { early, linear, late };

// "early", "linear", "late": the wire and preference form.
QString penCurveName(PenCurve curve);
// "PEN_CURVE:late"
QString penCurveCommand(PenCurve curve);
// The curve named after "PEN_CURVE:" (blanks around the name ignored); none otherwise.
std::optional<PenCurve> parsePenCurveCommand(const QString& text);
// Exact, case-sensitive name; none when no member matches.
std::optional<PenCurve> penCurveByName(const QString& name);
// Output pressure for a normalised pressure x (clamped to 0..1); 0 and 1 map to themselves.
double applyPenCurve(PenCurve curve, double x);

}  // namespace app
