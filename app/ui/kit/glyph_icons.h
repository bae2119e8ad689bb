#pragma once
// Line icons drawn from the kit's own glyph table, asked for by stock icon (Material code point).
#include <QColor>
#include <QPainterPath>
#include <QString>
#include <QWidget>

#include <functional>

#include <memory>
#include <optional>

namespace engine {
class LicenseRegistry;
}

namespace app::ui {

// An icon of a stock icon font: its code point and font family.
struct StockIcon {
  char32_t codePoint = 0;
  QString fontFamily = QStringLiteral("MaterialIcons");
};

// The parsed form of one glyph: a stroked outline, a filled part, or both.
struct Glyph {
  std::optional<QPainterPath> stroke;
  std::optional<QPainterPath> fill;
};

class QelGlyphs {
 public:
  // The glyph name for a stock icon of the "MaterialIcons" family; none for other families and
  // unknown code points.
  static std::optional<QString> nameFor(const StockIcon& icon);
  // The parsed glyph of a name, cached for the process; null for a name in neither table.
  static std::shared_ptr<const Glyph> glyph(const QString& name);
  // Throws PathFormatError.
  static QPainterPath parseSvgPath(const QString& data);
  // Adds the licences of the icon sets and fonts; only the first call in a process adds them.
  static void registerLicenses(engine::LicenseRegistry& registry);

  // The (code point, glyph name) pairs in table order.
  struct Pair {
    char32_t codePoint;
    const char* glyph;
  };
  static const std::vector<Pair>& pairs();
  // Stroke width in 24-unit box units for an icon of this size in logical pixels.
  static double strokeWidthFor(double size) { return size >= 40 ? 1.2 : 1.6; }
};

// Paints one glyph scaled from its 24-unit box into rect.
void paintGlyph(QPainter& painter, const QRectF& rect, const Glyph& glyph, const QColor& colour, double strokeWidth);

// A named glyph in a square of side pixels, painted in the colour the function gives when it
// paints (so a theme change shows on the next paint); mouse events pass through it.
class QelGlyphBox : public QWidget {
 public:
  QelGlyphBox(QString name, int side, std::function<QColor()> colour, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  std::function<QColor()> colour_;
};

// One icon in a square of its size. Without a size it is 24; without a colour it takes the
// palette's window-text colour. A stock icon with no glyph leaves the square empty.
class QelIcon : public QWidget {
  Q_OBJECT
 public:
  explicit QelIcon(std::optional<StockIcon> icon, std::optional<double> size = std::nullopt,
                   std::optional<QColor> colour = std::nullopt, QWidget* parent = nullptr);

  void setIcon(std::optional<StockIcon> icon);
  void setColour(std::optional<QColor> colour);
  double iconSize() const { return size_.value_or(24.0); }
  QColor resolvedColour() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void resolve();

  std::optional<StockIcon> icon_;
  std::optional<double> size_;
  std::optional<QColor> colour_;
  std::shared_ptr<const Glyph> glyph_;
};

}  // namespace app::ui
