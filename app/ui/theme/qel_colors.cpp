/*
 * Holds the dark and the light colour table and switches the single pointer that the QelColors
 * accessors read. use() sets the flag and the pointer together, because accent() and qelAccentHi()
 * go by the flag while the table colours go by the pointer. Entries are 0xAARRGGBB, so 0x29FFFFFF
 * is white at 41/255, about 16 % opaque.
 */
#include "app/ui/theme/qel_colors.h"

#include <cmath>

namespace app {

const QelPalette& QelPalette::dark() {
  static const QelPalette p{
      .bgBase = 0xFF000000,
      .bgSurface = 0xFF1A1A1A,
      .textTitle = 0xFFFFFFFF,
      .textBody = 0xFFB3B3B3,
      .textMuted = 0xFF8C8C8C,
      .glassStrong = 0xFF0F0F0F,
      .glassBorder = 0x29FFFFFF,
      .workspaceBg = 0xFF000000,
      .hairline = 0x29FFFFFF,
      .chipBg = 0xFF262626,
      .blockBg = 0xFF1A1A1A,
      .overlayDim = 0xB8000000,
      .glassBorderStrong = 0x5CFFFFFF,
      .redText = 0xFFFF4D4F,
  };
  return p;
}

const QelPalette& QelPalette::light() {
  static const QelPalette p{
      .bgBase = 0xFFE4E4E4,
      .bgSurface = 0xFFFFFFFF,
      .textTitle = 0xFF000000,
      .textBody = 0xFF454545,
      .textMuted = 0xFF5C5C5C,
      .glassStrong = 0xFFF2F2F2,
      .glassBorder = 0x29000000,
      .workspaceBg = 0xFFD6D6D6,
      .hairline = 0x29000000,
      .chipBg = 0xFFDADADA,
      .blockBg = 0xFFFFFFFF,
      .overlayDim = 0x73000000,
      .glassBorderStrong = 0x66000000,
      .redText = 0xFFD71921,
  };
  return p;
}

void QelColors::use(bool lightTheme) {
  light = lightTheme;
  _p = lightTheme ? &QelPalette::light() : &QelPalette::dark();
}

QColor qelLerpColor(const QColor& a, const QColor& b, qreal t) {
  // t is not clamped: outside 0..1 it extrapolates and can leave the 0..255 range. From 0 to 255
  // at 0.45 gives 114.75, rounded to 115.
  auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}

QColor qelAccentHi(const QColor& color) {
  // The target is opaque, so a translucent accent also gains alpha: 100 becomes 170 in the dark
  // theme.
  return QelColors::light ? qelLerpColor(color, QColor(0, 0, 0, 255), 0.25)
                          : qelLerpColor(color, QColor(255, 255, 255, 255), 0.45);
}

QRadialGradient QelGradients::windowGlow(const QRectF& box) {
  // Alignment (0.4, -1.1) in the box's half-extents; radius 1.1 of the shorter side's half.
  const QPointF centre(box.center().x() + 0.4 * box.width() / 2, box.center().y() - 1.1 * box.height() / 2);
  // A 1200 x 820 box at the origin gives centre (840, -41), above its top edge, and radius 451.
  QRadialGradient g(centre, 1.1 * std::min(box.width(), box.height()) / 2);
  g.setColorAt(0, Qt::transparent);
  g.setColorAt(1, Qt::transparent);
  return g;
}

}  // namespace app
