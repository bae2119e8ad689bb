#pragma once
// Text styles: every screen asks these for its fonts. Ordinary text only comes in 11, 13 and 15
// below 18; display text keeps its exact size.
#include <QColor>
#include <QFont>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace app {

struct QelFontFamilies {
  static inline const QString sans = QStringLiteral("IBM Plex Sans");
  static inline const QString mono = QStringLiteral("IBM Plex Mono");
  static inline const QString display = QStringLiteral("Doto");
};

struct QelTextStyle {
  QString family;
  qreal size = 13;
  int weight = 400;
  QColor color;
  std::optional<qreal> height;  // line height as a factor of the size
  std::optional<qreal> letterSpacing;
  // Variable-font axes (tag, value). The shipped display face is already that instance.
  std::vector<std::pair<QString, qreal>> variations;

  // The font for painting (pixel size, weight, letter spacing).
  QFont font() const;
};

class QelType {
 public:
  static QelTextStyle heading(qreal size);
  // Weights above 600 become 600; height is a line height factor.
  static QelTextStyle body(qreal size = 13, int weight = 400, std::optional<QColor> color = std::nullopt,
                           std::optional<qreal> height = std::nullopt);
  static QelTextStyle label(const QColor& color, qreal size = 11);
  static QelTextStyle mono(qreal size, std::optional<QColor> color = std::nullopt, int weight = 500);
  static QelTextStyle display(qreal size, std::optional<QColor> color = std::nullopt);

  // 11 below 12, 13 below 14, 15 below 18; otherwise (and for NaN) the size itself.
  static qreal snap(qreal size);
};

}  // namespace app
