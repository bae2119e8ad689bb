#include "app/ui/connection/window/conn_rows.h"

#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace app {

namespace {

class RowBox : public QWidget {
 public:
  RowBox(QWidget* parent, std::function<void()> onTap) : QWidget(parent), onTap_(std::move(onTap)) {
    if (onTap_) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    down_ = onTap_ && e->button() == Qt::LeftButton;
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool was = std::exchange(down_, false);
    if (was && rect().contains(e->position().toPoint())) onTap_();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::blockBg());
    p.drawRoundedRect(QRectF(rect()), 12, 12);
  }

 private:
  std::function<void()> onTap_;
  bool down_ = false;
};

}  // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setText(full_);
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  setAccessibleName(text);
  cut();
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  cut();
}

void ElidedLabel::cut() {
  const QString shown = width() > 0 ? fontMetrics().elidedText(full_, Qt::ElideRight, width()) : full_;
  if (shown != text()) setText(shown);
}

ElidedLabel* elidedLine(const QString& text, qreal size, int weight, const QColor& colour) {
  auto* l = new ElidedLabel(text);
  l->setFont(QelType::body(size, weight).font());
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, colour);
  l->setPalette(pal);
  return l;
}

QLabel* wrappedLine(const QString& text, qreal size, const QColor& colour) {
  QLabel* l = connLabel(text, size, 400, colour);
  l->setWordWrap(true);
  // Its height follows the width it is given, so no line is cut and none is left empty.
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  l->setSizePolicy(policy);
  return l;
}

QWidget* rowBox(QWidget* parent, std::function<void()> onTap) { return new RowBox(parent, std::move(onTap)); }

QWidget* rowChevron() {
  return connGlyph(QStringLiteral("chev-r"), 16, [] { return QelColors::textMuted(); });
}

}  // namespace app
