#include "app/ui/camera/panel/camera_panel_rows.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/common/ui_language.h"
#include "app/ui/camera/panel/framing_canvas.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kCameraOffGlyph = 0xE43D;
constexpr char32_t kOpenGlyph = 0xF090;
constexpr char32_t kPickGlyph = 0xEFFA;
constexpr char32_t kResetGlyph = 0xE531;
constexpr double kToolIcon = 18;
constexpr double kChipIcon = 13;

QFont toolFont() { return app::QelType::body(12, 500).font(); }
QFont chipFont() { return app::QelType::body(11, 500).font(); }

}  // namespace

CameraFramingRow::CameraFramingRow(CameraFramingCanvas* canvas, QelVSlider* slider, QWidget* parent)
    : QWidget(parent), canvas_(canvas), slider_(slider) {
  setFixedHeight(kHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kGap);
  row->addWidget(canvas, 1);
  slider->setFixedWidth(kSliderWidth);
  row->addWidget(slider);
}

CameraIdleHint::CameraIdleHint(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("camera-idle"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 40, 8, 24);
  column->setSpacing(10);
  column->addWidget(new QelIcon(StockIcon{kCameraOffGlyph}, 36, app::QelColors::textMuted()), 0, Qt::AlignHCenter);
  auto* line = new QelElidedText(app::tr(QStringLiteral("Camera đang tắt"), QStringLiteral("Camera is off")),
                                 app::QelType::body(13, 500).font(), app::QelColors::textTitle());
  line->setAlignment(Qt::AlignHCenter);
  column->addWidget(line);
  auto* hint = new QelElidedText(app::tr(QStringLiteral("Bấm Bật camera ở khung bên phải."),
                                         QStringLiteral("Click Turn on camera on the right.")),
                                 app::QelType::body(12).font(), app::QelColors::textMuted(), 3);
  hint->setAlignment(Qt::AlignHCenter);
  column->addWidget(hint);
}

CameraToolButton::CameraToolButton(const StockIcon& icon, const QString& label, const QString& tooltip,
                                   std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), icon_(icon), label_(label), onTap_(std::move(onTap)) {
  setToolTip(tooltip);
  setAccessibleName(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  new app::QelPress(this);
}

QSize CameraToolButton::sizeHint() const {
  return {QFontMetrics(toolFont()).horizontalAdvance(label_) + 16, kHeight};
}
QSize CameraToolButton::minimumSizeHint() const { return {32, kHeight}; }

void CameraToolButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = app::QelColors::chipBg();
  if (hovered_) fill = qelLerpColor(fill, app::QelColors::textBody(), 0.08);
  p.setPen(QPen(app::QelColors::glassBorder(), 1));
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  paintStockIcon(p, QRectF((width() - kToolIcon) / 2, 9, kToolIcon, kToolIcon), icon_, app::QelColors::textTitle());
  p.setFont(toolFont());
  p.setPen(app::QelColors::textBody());
  const QFontMetrics m(toolFont());
  const QString shown = m.elidedText(label_, Qt::ElideRight, std::max(0, width() - 8));
  p.drawText(QRectF(4, 30, width() - 8, m.height()), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void CameraToolButton::mousePressEvent(QMouseEvent* e) { down_ = e->button() == Qt::LeftButton; }

void CameraToolButton::mouseReleaseEvent(QMouseEvent* e) {
  const bool tap = down_ && rect().contains(e->position().toPoint());
  down_ = false;
  if (tap && onTap_) onTap_();
}

void CameraToolButton::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    if (onTap_) onTap_();
    return;
  }
  QWidget::keyPressEvent(e);
}

void CameraToolButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QWidget::enterEvent(e);
}

void CameraToolButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(e);
}

CameraChip::CameraChip(const StockIcon& icon, const QString& text, const QString& tooltip, std::function<void()> onTap,
                       QWidget* parent)
    : QWidget(parent), icon_(icon), text_(text), onTap_(std::move(onTap)) {
  setToolTip(tooltip);
  setAccessibleName(text);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  new app::QelPress(this);
}

QSize CameraChip::sizeHint() const {
  return {8 + int(kChipIcon) + 4 + QFontMetrics(chipFont()).horizontalAdvance(text_) + 9, 22};
}

void CameraChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(app::QelColors::glassBorder(), 1));
  p.setBrush(app::QelColors::chipBg());
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  paintStockIcon(p, QRectF(8, (height() - kChipIcon) / 2, kChipIcon, kChipIcon), icon_, app::QelColors::textBody());
  p.setFont(chipFont());
  p.setPen(app::QelColors::textBody());
  p.drawText(QRectF(8 + kChipIcon + 4, 0, width() - 8 - kChipIcon - 4, height()),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

void CameraChip::mousePressEvent(QMouseEvent* e) { down_ = e->button() == Qt::LeftButton; }

void CameraChip::mouseReleaseEvent(QMouseEvent* e) {
  const bool tap = down_ && rect().contains(e->position().toPoint());
  down_ = false;
  if (tap && onTap_) onTap_();
}

VcamRow::VcamRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("camera-vcam"));
  setMinimumHeight(kMinHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(10);
  texts_ = new QWidget;
  auto* column = new QVBoxLayout(texts_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  title_ = new QelElidedText(app::tr(QStringLiteral("Webcam ảo"), QStringLiteral("Virtual webcam")),
                             app::QelType::body(13).font(), app::QelColors::textTitle());
  status_ = new QelElidedText({}, app::QelType::body(11).font(), app::QelColors::textMuted());
  status_->setObjectName(QStringLiteral("camera-vcam-status"));
  column->addWidget(title_);
  column->addWidget(status_);
  row->addWidget(texts_, 1);
  switch_ = new QelSwitch(false, {});
  switch_->setObjectName(QStringLiteral("camera-vcam-switch"));
  switch_->setAccessibleName(title_->text());
  row->addWidget(switch_, 0, Qt::AlignVCenter);
}

void VcamRow::setStatus(const QString& status, bool emphasised, bool strong, const QString& tooltip) {
  status_->setText(status);
  QFont f = app::QelType::body(11, emphasised ? 500 : 400).font();
  if (status_->textFont() != f) {
    // The font is fixed at construction: a new view takes the weight.
    auto* fresh = new QelElidedText(status, f, strong ? app::QelColors::textTitle() : app::QelColors::textMuted());
    fresh->setObjectName(status_->objectName());
    delete texts_->layout()->replaceWidget(status_, fresh);
    status_->deleteLater();
    status_ = fresh;
  }
  status_->setColour(strong ? app::QelColors::textTitle() : app::QelColors::textMuted());
  texts_->setToolTip(tooltip);
}

void VcamRow::setSwitch(bool installed, bool value, std::function<void(bool)> onChanged) {
  switch_->setVisible(installed);
  switch_->setValue(value);
  switch_->setOnChanged(installed ? std::move(onChanged) : std::function<void(bool)>{});
}

QString VcamRow::status() const { return status_->text(); }

QString lastPathComponent(const QString& path) {
  // The last run of characters between separators.
  qsizetype end = path.size();
  while (end > 0 && (path[end - 1] == QLatin1Char('/') || path[end - 1] == QLatin1Char('\\'))) --end;
  qsizetype start = end;
  while (start > 0 && path[start - 1] != QLatin1Char('/') && path[start - 1] != QLatin1Char('\\')) --start;
  return start == end ? QStringLiteral("…") : path.mid(start, end - start);
}

FolderValue::FolderValue(std::function<void()> onOpen, std::function<void()> onPick, std::function<void()> onReset,
                         QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  value_ = new QelElidedText({}, app::QelType::mono(10.5).font(), app::QelColors::textBody());
  value_->setMaximumWidth(kValueMaxWidth);
  row->addWidget(value_);
  row->addSpacing(2);
  const QColor icon = app::QelColors::textBody();
  open_ = new HoverIconButton(StockIcon{kOpenGlyph}, 14, icon, std::move(onOpen),
                              app::tr(QStringLiteral("Mở thư mục"), QStringLiteral("Open folder")), 26);
  pick_ = new HoverIconButton(StockIcon{kPickGlyph}, 14, icon, std::move(onPick),
                              app::tr(QStringLiteral("Đổi thư mục…"), QStringLiteral("Change folder…")), 26);
  reset_ = new HoverIconButton(StockIcon{kResetGlyph}, 14, icon, std::move(onReset),
                               app::tr(QStringLiteral("Về mặc định"), QStringLiteral("Reset to default")), 26);
  for (auto* b : {open_, pick_, reset_}) {
    b->setAccessibleName(b->toolTip());
    row->addWidget(b);
  }
}

void FolderValue::setPath(const QString& path, bool custom) {
  value_->setText(lastPathComponent(path));
  value_->setToolTip(path);
  reset_->setVisible(custom);
  updateGeometry();
}

QString FolderValue::shown() const { return value_->text(); }

}  // namespace app::ui
