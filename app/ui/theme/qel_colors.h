#pragma once
// The two palettes of the interface and the current one.
#include <QColor>
#include <QRadialGradient>
#include <QRgb>

namespace app {

struct QelPalette {
  QRgb bgBase;
  QRgb bgSurface;
  QRgb textTitle;
  QRgb textBody;
  QRgb textMuted;
  QRgb glassStrong;
  QRgb glassBorder;
  QRgb workspaceBg;
  QRgb hairline;
  QRgb chipBg;
  QRgb blockBg;
  QRgb overlayDim;
  QRgb glassBorderStrong;
  QRgb redText;

  static const QelPalette& dark();
  static const QelPalette& light();
};

// The palette in force. Written only by the theme (QelTheme::data) and the settings' apply step;
// views read it while they paint and keep no copy.
class QelColors {
 public:
  static inline const QelPalette* _p = &QelPalette::dark();
  static inline bool light = false;

  // Puts the light or the dark palette in force.
  static void use(bool lightTheme);

  static QColor bgBase() { return QColor::fromRgba(_p->bgBase); }
  static QColor bgSurface() { return QColor::fromRgba(_p->bgSurface); }
  static QColor textTitle() { return QColor::fromRgba(_p->textTitle); }
  static QColor textBody() { return QColor::fromRgba(_p->textBody); }
  static QColor textMuted() { return QColor::fromRgba(_p->textMuted); }
  static QColor glassStrong() { return QColor::fromRgba(_p->glassStrong); }
  static QColor glassBorder() { return QColor::fromRgba(_p->glassBorder); }
  static QColor workspaceBg() { return QColor::fromRgba(_p->workspaceBg); }
  static QColor hairline() { return QColor::fromRgba(_p->hairline); }
  static QColor chipBg() { return QColor::fromRgba(_p->chipBg); }
  static QColor blockBg() { return QColor::fromRgba(_p->blockBg); }
  static QColor overlayDim() { return QColor::fromRgba(_p->overlayDim); }
  static QColor glassBorderStrong() { return QColor::fromRgba(_p->glassBorderStrong); }
  static QColor redText() { return QColor::fromRgba(_p->redText); }

  // The default accent of the kit's controls, and the colour drawn on it.
  static QColor accent() { return light ? QColor::fromRgba(0xFF000000) : QColor::fromRgba(0xFFFFFFFF); }
  static QColor onAccent() { return light ? QColor::fromRgba(0xFFFFFFFF) : QColor::fromRgba(0xFF000000); }
  // The signal red, the same in both themes.
  static QColor accentRed() { return QColor::fromRgba(0xFFD71921); }
};

// The highlight variant of an accent: 25 % towards black in the light theme, 45 % towards white
// in the dark one (each ARGB channel).
QColor qelAccentHi(const QColor& color);

// Each ARGB channel of a moved the fraction t towards b.
QColor qelLerpColor(const QColor& a, const QColor& b, qreal t);

struct QelGradients {
  // The glow laid over the window's background (both stops transparent) for a box.
  static QRadialGradient windowGlow(const QRectF& box);
};

}  // namespace app
