/*
 * Builds and paints a rounded pill that holds an eliding label and a switch, and refreshes both in
 * one call whenever the owner's state changes.
 */
#include "app/ui/display/arrangement/arrangement_parts.h"

#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

namespace app::ui {

SwitchPill::SwitchPill(const QString& key, std::function<void(bool)> onChanged, QWidget* parent) : QWidget(parent) {
  setObjectName(key + QStringLiteral("-pill"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 5, 6, 5);
  row->setSpacing(8);
  label_ = new QelElidedText(QString(), QelType::body(12, 500).font(), QelColors::textTitle(), 1, this);
  label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  row->addWidget(label_);
  switch_ = new QelSwitch(false, std::move(onChanged), std::nullopt, this);
  switch_->setObjectName(key);
  row->addWidget(switch_);
}

void SwitchPill::set(const QString& label, bool value, bool inForce, bool working, const QString& tooltip) {
  label_->setText(label);
  label_->setColour(inForce ? QelColors::textTitle() : QelColors::textMuted());
  switch_->setValue(value);
  setToolTip(tooltip);
  switch_->setToolTip(tooltip);
  // working_ starts true with no effect installed, so a first call with working true changes
  // nothing, and one with false installs the fade. The second condition puts the fade back if it
  // is gone. Qt deletes the old effect when another, or null, is set.
  if (working != working_ || (!working && !graphicsEffect())) {
    working_ = working;
    if (working) {
      setGraphicsEffect(nullptr);
    } else {
      auto* fade = new QGraphicsOpacityEffect(this);
      fade->setOpacity(0.45);
      setGraphicsEffect(fade);
    }
  }
  // The label's width may have changed, and a widget outside a layout does not resize itself.
  adjustSize();
}

QString SwitchPill::label() const { return label_->text(); }

void SwitchPill::mouseMoveEvent(QMouseEvent* e) { e->accept(); }

void SwitchPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QelColors::glassBorder(), 1));
  p.setBrush(QelColors::chipBg());
  // The half-pixel inset keeps the 1 px outline, which is centred on its path, inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

}  // namespace app::ui
