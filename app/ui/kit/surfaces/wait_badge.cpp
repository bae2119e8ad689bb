#include "app/ui/kit/surfaces/wait_badge.h"

#include <QHBoxLayout>
#include <QPainter>

#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

WaitBadge::WaitBadge(const QString& text, std::optional<QColor> accent, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("wait-badge"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 8, 16, 8);
  row->setSpacing(0);
  // A square this small holds the running dots.
  spinner_ = new app::QelSpinner(accent.value_or(app::QelColors::accent()), false);
  spinner_->setFixedSize(kSpinner, kSpinner);
  spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(spinner_);
  row->addSpacing(kGap);
  QelTextStyle style = app::QelType::body(13);
  style.size = 12.5;
  text_ = new QelElidedText(text, style.font(), app::QelColors::textTitle());
  text_->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(text_, 1);
}

QString WaitBadge::text() const { return text_->text(); }

void WaitBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(app::QelColors::glassBorder(), 1));
  p.setBrush(app::QelColors::glassStrong());
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

}  // namespace app::ui
