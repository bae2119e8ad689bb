#include "app/ui/theme/qel_type.h"

#include <algorithm>

#include "app/ui/theme/qel_colors.h"

namespace app {

QFont QelTextStyle::font() const {
  QFont f(family);
  f.setPixelSize(std::max(1, qRound(size)));
  f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
  if (letterSpacing) f.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
  return f;
}

qreal QelType::snap(qreal size) {
  if (size < 12) return 11;
  if (size < 14) return 13;
  if (size < 18) return 15;
  return size;
}

QelTextStyle QelType::heading(qreal size) {
  return {.family = QelFontFamilies::sans, .size = snap(size), .weight = 600, .color = QelColors::textTitle()};
}

QelTextStyle QelType::body(const BodyArgs& args) {
  return {.family = QelFontFamilies::sans,
          .size = snap(args.size),
          .weight = std::min(args.weight, 600),
          .color = args.color.value_or(QelColors::textBody()),
          .height = args.height};
}

QelTextStyle QelType::label(const QColor& color, const LabelArgs& args) {
  return {.family = QelFontFamilies::sans, .size = snap(args.size), .weight = 600, .color = color, .letterSpacing = 0.0};
}

QelTextStyle QelType::mono(qreal size, const MonoArgs& args) {
  return {.family = QelFontFamilies::mono,
          .size = snap(size),
          .weight = args.weight,
          .color = args.color.value_or(QelColors::textMuted())};
}

QelTextStyle QelType::display(qreal size, std::optional<QColor> color) {
  return {.family = QelFontFamilies::display,
          .size = size,
          .weight = 800,
          .color = color.value_or(QelColors::textTitle()),
          .variations = {{QStringLiteral("wght"), 800}, {QStringLiteral("ROND"), 100}}};
}

}  // namespace app
