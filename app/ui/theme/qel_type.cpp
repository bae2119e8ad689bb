/*
 * Builds the text styles from a size, a weight and the current palette. The factories snap the
 * size, except display(), and fill a QelTextStyle; font() later turns that into a QFont. Default
 * colours are read at the call, so a style kept across a theme switch keeps the old colour.
 */
#include "app/ui/theme/qel_type.h"

#include <algorithm>

#include "app/ui/theme/qel_colors.h"

namespace app {

QFont QelTextStyle::font() const {
  QFont f(family);
  // Qt rejects pixel sizes of zero or less, hence the floor of 1; 12.5 rounds to 13.
  f.setPixelSize(std::max(1, qRound(size)));
  f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
  if (letterSpacing) f.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
  return f;
}

// Limits are exclusive: 12 gives 13, 14 gives 15, 17.9 gives 15 and 18 stays 18.
qreal QelType::snap(qreal size) {
  if (size < 12) return 11;
  if (size < 14) return 13;
  if (size < 18) return 15;
  return size;
}

namespace {

QelTextStyle style(const QString& family, qreal size, int weight, const QColor& color) {
  QelTextStyle s;
  s.family = family;
  s.size = size;
  s.weight = weight;
  s.color = color;
  return s;
}

}  // namespace

QelTextStyle QelType::heading(qreal size) {
  return style(QelFontFamilies::sans, snap(size), 600, QelColors::textTitle());
}

QelTextStyle QelType::body(qreal size, int weight, std::optional<QColor> color, std::optional<qreal> height) {
  // 600 matches SemiBold, the heaviest sans file in QelFonts::files().
  QelTextStyle s = style(QelFontFamilies::sans, snap(size), std::min(weight, 600), color.value_or(QelColors::textBody()));
  s.height = height;
  return s;
}

QelTextStyle QelType::label(const QColor& color, qreal size) {
  QelTextStyle s = style(QelFontFamilies::sans, snap(size), 600, color);
  s.letterSpacing = 0.0;
  return s;
}

QelTextStyle QelType::mono(qreal size, std::optional<QColor> color, int weight) {
  return style(QelFontFamilies::mono, snap(size), weight, color.value_or(QelColors::textMuted()));
}

QelTextStyle QelType::display(qreal size, std::optional<QColor> color) {
  QelTextStyle s = style(QelFontFamilies::display, size, 800, color.value_or(QelColors::textTitle()));
  s.variations = {{QStringLiteral("wght"), 800}, {QStringLiteral("ROND"), 100}};
  return s;
}

}  // namespace app
