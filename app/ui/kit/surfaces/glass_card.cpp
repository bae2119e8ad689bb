#include "app/ui/kit/surfaces/glass_card.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/theme/qel_colors.h"

namespace app::ui {

void paintCardBox(QPainter& painter, const QRectF& rect, const QColor& fill, const QColor& border, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect, radius, radius);
  painter.setPen(QPen(border, 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
  painter.restore();
}

GlassCard::GlassCard(QWidget* child, QMargins inset, qreal radius, std::optional<QColor> colour,
                     std::optional<QColor> borderColour, QWidget* parent)
    : QWidget(parent), radius_(radius), colour_(std::move(colour)), border_(std::move(borderColour)) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(inset);
  box->setSpacing(0);
  if (child) box->addWidget(child);
}

QColor GlassCard::fillColour() const { return colour_.value_or(app::QelColors::glassStrong()); }

QColor GlassCard::borderColour() const { return border_.value_or(app::QelColors::glassBorder()); }

void GlassCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintCardBox(p, QRectF(rect()), fillColour(), borderColour(), radius_);
}

void GlassPanel::mousePressEvent(QMouseEvent* e) { e->accept(); }

void GlassPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(app::QelColors::glassBorder(), 1));
  p.setBrush(app::QelColors::glassStrong());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

}  // namespace app::ui
