#include "app/ui/kit/surfaces/labels.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "app/ui/kit/surfaces/fit_box.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

QLabel* plainTextLabel(const QString& text, const QFont& font, const QColor& colour, bool wrap, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font);
  label->setWordWrap(wrap);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, colour);
  label->setPalette(pal);
  return label;
}
namespace {

constexpr char32_t kInfoGlyph = 0xE33D;

// The tip's bubble: plain text on a chip-coloured rounded box.
class TipBubble : public QWidget {
 public:
  TipBubble(const QString& text, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("qel-info-bubble"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(12, 10, 12, 10);
    label_ = new QLabel(text, this);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setFont(app::QelType::body(12).font());
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, app::QelColors::textTitle());
    label_->setPalette(pal);
    box->addWidget(label_);
    const int natural = QFontMetrics(label_->font()).horizontalAdvance(text) + 24 + 2;
    const int w = std::min(natural, QelInfoTip::kBubbleMaxWidth);
    resize(w, box->heightForWidth(w) > 0 ? box->heightForWidth(w) : sizeHint().height());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(app::QelColors::chipBg());
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }

 private:
  QLabel* label_;
};

}  // namespace

QelInfoTip::QelInfoTip(const QString& info, QWidget* parent) : QWidget(parent), info_(info) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::WhatsThisCursor);
  setFixedSize(sizeHint());
  setAccessibleDescription(info);
}

QelInfoTip::~QelInfoTip() { delete bubble_.data(); }

QRect QelInfoTip::place(const QRect& anchor, const QSize& bubble, const QRect& area) {
  const bool below = anchor.bottom() + 1 + bubble.height() <= area.bottom() + 1;
  const int y = below ? anchor.bottom() + 1 : std::max(area.top(), anchor.top() - bubble.height());
  int x = anchor.center().x() - bubble.width() / 2;
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - bubble.width()));
  return {QPoint(x, y), bubble};
}

void QelInfoTip::showTip() {
  hoverTimer_.reset();
  QWidget* host = window();
  if (!bubble_) {
    bubble_ = new TipBubble(info_, host);
    const QRect anchor(mapTo(host, QPoint(0, 0)), size());
    bubble_->setGeometry(place(anchor, bubble_->size(), host->rect()));
    bubble_->show();
    bubble_->raise();
  }
  stayTimer_ = app::QelMotion::clock().schedule(kStayMs, false, [this] { hideTip(); });
}

void QelInfoTip::hideTip() {
  hoverTimer_.reset();
  stayTimer_.reset();
  delete bubble_.data();
}

void QelInfoTip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintStockIcon(p, QRectF(5, 2, 13, 13), StockIcon{kInfoGlyph}, app::QelColors::textMuted());
}

void QelInfoTip::enterEvent(QEnterEvent* e) {
  if (!bubble_) hoverTimer_ = app::QelMotion::clock().schedule(kHoverDelayMs, false, [this] { showTip(); });
  QWidget::enterEvent(e);
}

void QelInfoTip::leaveEvent(QEvent* e) {
  hideTip();
  QWidget::leaveEvent(e);
}

void QelInfoTip::mousePressEvent(QMouseEvent* e) { e->accept(); }

void QelInfoTip::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) showTip();
  e->accept();
}

SectionLabel::SectionLabel(const QString& text, const QString& info, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  label_ = new QLabel(text, this);
  label_->setTextFormat(Qt::PlainText);
  label_->setFont(app::QelType::label(app::QelColors::textMuted(), 11).font());
  label_->setMinimumWidth(0);
  label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QPalette pal = label_->palette();
  pal.setColor(QPalette::WindowText, app::QelColors::textMuted());
  label_->setPalette(pal);
  row->addWidget(label_, 1);
  if (!info.isEmpty()) {
    tip_ = new QelInfoTip(info, this);
    row->addWidget(tip_);
  }
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize SectionLabel::sizeHint() const {
  const QSize text = label_->sizeHint();
  const QSize tip = tip_ ? tip_->sizeHint() : QSize();
  return {text.width() + tip.width(), std::max(text.height(), tip.height())};
}

GroupLabel::GroupLabel(const QString& text, const QString& info, QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 2);
  row->setSpacing(0);
  section_ = new SectionLabel(text, info, this);
  if (trailing) {
    section_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(section_, 1);
    row->addWidget(trailing);
  } else {
    row->addWidget(section_);
    row->addStretch(1);
  }
}

// The row's label: at most two lines, the last cut with an ellipsis.
class LabeledRow::Text : public QWidget {
 public:
  explicit Text(const QString& text) : text_(text) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAccessibleName(text);
  }

  QFont textFont() const { return app::QelType::body(13).font(); }

  QStringList lines() const {
    const QFontMetrics m(textFont());
    const int w = std::max(width(), 1);
    QTextLayout layout(text_, textFont());
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    QStringList out;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(w);
      if (out.size() == 1) {
        out << m.elidedText(text_.mid(line.textStart()).simplified(), Qt::ElideRight, w);
        break;
      }
      out << text_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
  }

  QSize sizeHint() const override {
    // The width its own line layout takes, rounded up, so the label at that width stays on one
    // line (the rounded advance of the metrics can fall short of it).
    QTextLayout layout(text_, textFont());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(1e6);
    const qreal natural = line.isValid() ? line.naturalTextWidth() : 0;
    layout.endLayout();
    return {int(std::ceil(natural)) + 1, QFontMetrics(textFont()).height()};
  }
  QSize minimumSizeHint() const override { return {0, QFontMetrics(textFont()).height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(textFont());
    p.setPen(app::QelColors::textTitle());
    const QStringList ls = lines();
    const QFontMetrics m(textFont());
    const int total = m.height() * static_cast<int>(ls.size());
    int y = (height() - total) / 2;
    for (const QString& l : ls) {
      p.drawText(QRect(0, y, width(), m.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l);
      y += m.height();
    }
  }

 private:
  QString text_;
};

LabeledRow::LabeledRow(const QString& label, QWidget* control, const QString& info, QWidget* parent)
    : QWidget(parent), control_(control) {
  labelBox_ = new QWidget(this);
  auto* row = new QHBoxLayout(labelBox_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  text_ = new Text(label);
  row->addWidget(text_, 1);
  if (!info.isEmpty()) row->addWidget(new QelInfoTip(info, labelBox_), 0, Qt::AlignVCenter);
  fit_ = new QelFitBox(control, Qt::AlignRight, this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

std::optional<int> LabeledRow::controlMaxWidth(std::optional<int> rowWidth) {
  if (!rowWidth) return std::nullopt;
  return std::max(0, *rowWidth - kGap - kLabelKeep);
}

QStringList LabeledRow::shownLines() const { return text_->lines(); }

QSize LabeledRow::sizeHint() const {
  const QSize l = labelBox_->sizeHint(), c = fit_->sizeHint();
  return {l.width() + kGap + c.width(), std::max({kMinHeight, c.height(), 2 * text_->minimumSizeHint().height()})};
}

QSize LabeledRow::minimumSizeHint() const { return {kGap + kLabelKeep, sizeHint().height()}; }

void LabeledRow::setStackable(bool on) {
  if (on == stackable_) return;
  stackable_ = on;
  updateGeometry();
  place();
}

bool LabeledRow::stackedAt(int width) const {
  // Stacked when the label and the control do not both fit on one line at their own widths.
  return stackable_ && width > 0 && labelBox_->sizeHint().width() + kGap + fit_->sizeHint().width() > width;
}

int LabeledRow::heightForWidth(int width) const {
  if (!stackedAt(width)) return sizeHint().height();
  return kStackPad + labelBox_->sizeHint().height() + kStackGap + fit_->sizeHint().height() + kStackPad;
}

void LabeledRow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool LabeledRow::event(QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) place();
  return QWidget::event(e);
}

void LabeledRow::place() {
  const bool stacked = stackedAt(width());
  if (stacked != wasStacked_) {
    wasStacked_ = stacked;
    updateGeometry();
  }
  if (stacked) {
    // The label on its own line, the control under it at the right, as wide as it asks within
    // the row.
    const int lh = labelBox_->sizeHint().height();
    const int cw = std::min(fit_->sizeHint().width(), width()), ch = fit_->sizeHint().height();
    labelBox_->setGeometry(0, kStackPad, std::min(width(), labelBox_->sizeHint().width()), lh);
    fit_->setGeometry(width() - cw, kStackPad + lh + kStackGap, cw, ch);
    return;
  }
  const int natural = fit_->sizeHint().width();
  const int cw = std::min(natural, controlMaxWidth(width()).value_or(natural));
  const int ch = fit_->sizeHint().height();
  fit_->setGeometry(width() - cw, (height() - ch) / 2, cw, ch);
  labelBox_->setGeometry(0, 0, std::max(0, width() - cw - kGap), height());
}

}  // namespace app::ui
