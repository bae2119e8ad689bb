#pragma once
// A rounded glass box around one child.
#include <QColor>
#include <QWidget>

#include <optional>

namespace app::ui {

class GlassCard : public QWidget {
  Q_OBJECT
 public:
  // Without colours the card takes glassStrong and glassBorder of the palette in force.
  GlassCard(QWidget* child, QMargins inset, qreal radius = 18, std::optional<QColor> colour = std::nullopt,
            std::optional<QColor> borderColour = std::nullopt, QWidget* parent = nullptr);

  QColor fillColour() const;
  QColor borderColour() const;
  qreal radius() const { return radius_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  qreal radius_;
  std::optional<QColor> colour_, border_;
};

// The glass box of a dialog: glass fill and border, no inset of its own; clicks inside it never
// reach the barrier behind it.
class GlassPanel : public QWidget {
 public:
  explicit GlassPanel(qreal radius, QWidget* parent = nullptr) : QWidget(parent), radius_(radius) {}

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  qreal radius_;
};

// Paints a card box: fill, one-pixel border, corner radius.
void paintCardBox(QPainter& painter, const QRectF& rect, const QColor& fill, const QColor& border, qreal radius);

}  // namespace app::ui
