/*
 * Implements the kit's tappable widgets: a labelled pill and a round icon button, with a small
 * preset of the latter. In the pill, the setters store their value and then call rebuild(), which
 * derives the enabled state, cursor, accessible name and size policy from the fields; size hints
 * and painting read the same fields when Qt asks. Both widgets arm down_ on a left press and run
 * the action on a left release inside their bounds. Icons of both are painted through
 * paintStockIcon(), which silently draws nothing when no glyph is found.
 */
#include "app/ui/kit/buttons/qel_button.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

// The pill is announced as one button named by its label.
QAccessibleInterface* buttonAccessible(const QString& key, QObject* object) {
  // Qt passes the class name from the meta-object, so the text must match the namespace-qualified
  // name exactly. Returning null for other classes lets Qt go on to its other factories.
  if (key == QLatin1String("app::ui::QelButton") && object && object->isWidgetType())
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Button);
  return nullptr;
}

}  // namespace

void paintStockIcon(QPainter& painter, const QRectF& rect, const StockIcon& icon, const QColor& colour) {
  const auto name = QelGlyphs::nameFor(icon);
  if (!name) return;
  const auto glyph = QelGlyphs::glyph(*name);
  if (!glyph) return;
  // The stroke follows the shorter side, so a rect that is not square does not get a stroke meant
  // for its longer one.
  paintGlyph(painter, rect, *glyph, colour, QelGlyphs::strokeWidthFor(std::min(rect.width(), rect.height())));
}

QelButton::QelButton(const QString& label, std::function<void()> onTap, QelButtonKind kind,
                     std::optional<StockIcon> icon, bool expand, QWidget* parent)
    : QWidget(parent),
      label_(label),
      onTap_(std::move(onTap)),
      kind_(kind),
      icon_(std::move(icon)),
      expand_(expand),
      press_(new QelPress(this)) {
  // A function-local static runs its lambda once per process: the factory is registered with the
  // first button and not again for later ones.
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(&buttonAccessible);
    return true;
  }();
  (void)accessibleInstalled;
  // The corners outside the pill are never painted, so what lies behind the button must show
  // through there.
  setAttribute(Qt::WA_TranslucentBackground);
  rebuild();
}

void QelButton::setLabel(const QString& label) {
  label_ = label;
  rebuild();
}

// An empty function is a valid argument: it disables and dims the button until an action is set
// again.
void QelButton::setOnTap(std::function<void()> onTap) {
  onTap_ = std::move(onTap);
  rebuild();
}

void QelButton::setKind(QelButtonKind kind) {
  kind_ = kind;
  rebuild();
}

void QelButton::setIcon(std::optional<StockIcon> icon) {
  icon_ = std::move(icon);
  rebuild();
}

void QelButton::setExpand(bool expand) {
  expand_ = expand;
  rebuild();
}

void QelButton::rebuild() {
  const bool on = static_cast<bool>(onTap_);
  // Qt sends no mouse events to a disabled widget, so a button without an action cannot be armed.
  setEnabled(on);
  press_->setEnabled(on);
  setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setAccessibleName(label_);
  // Only the width may grow; the height stays fixed at the hint's 36.
  setSizePolicy(expand_ ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  // A new label, icon or kind can change the size hint, which the parent layout rereads only after
  // updateGeometry(); update() alone would just repaint at the old size.
  updateGeometry();
  update();
}

QColor QelButton::labelColour() const {
  switch (kind_) {
    case QelButtonKind::primary:
      return app::QelColors::onAccent();
    case QelButtonKind::danger:
      return app::QelColors::redText();
    case QelButtonKind::secondary:
    case QelButtonKind::text:
      break;
  }
  return app::QelColors::textTitle();
}

// An empty result makes paintEvent() skip the fill; fillColour() and borderColour() are never both
// set, and the text kind has neither.
std::optional<QColor> QelButton::fillColour() const {
  if (kind_ == QelButtonKind::primary) return app::QelColors::accent();
  return std::nullopt;
}

std::optional<QColor> QelButton::borderColour() const {
  if (kind_ == QelButtonKind::secondary) return app::QelColors::glassBorderStrong();
  if (kind_ == QelButtonKind::danger) return app::QelColors::accentRed();
  return std::nullopt;
}

QFont QelButton::labelFont() const { return app::QelType::label(labelColour(), 13).font(); }

// Width of icon, gap and full label. With an icon and a label 40.2 wide this gives 15 + 8 + 41 =
// 64, and sizeHint() for a primary button adds two insets of 18 to reach 100.
int QelButton::contentWidth() const {
  // Rounded up: eliding measures the label's exact width.
  const int text = int(std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(label_)));
  return (icon_ ? kIconSize + kIconGap : 0) + text;
}

QSize QelButton::sizeHint() const { return {2 * sideInset() + contentWidth(), kHeight}; }

// An expanding button may be squeezed until only the insets and the icon are left, its label being
// elided on the way. Others report their full size as the minimum.
QSize QelButton::minimumSizeHint() const {
  if (!expand_) return sizeHint();
  return {2 * sideInset() + (icon_ ? kIconSize + kIconGap : 0), kHeight};
}

QString QelButton::shownLabel() const {
  // The inverse of sizeHint(): at width 100 with an icon and insets of 18, 100 - 36 - 23 leaves 41
  // for the text. It goes negative when the widget is narrower than its fixed parts, hence the
  // clamp to 0 below.
  const int room = width() - 2 * sideInset() - (icon_ ? kIconSize + kIconGap : 0);
  const QFontMetricsF metrics(labelFont());
  if (metrics.horizontalAdvance(label_) <= room) return label_;
  return metrics.elidedText(label_, Qt::ElideRight, std::max(room, 0));
}

void QelButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(paintOpacity());
  // Half a pixel in on each side, a 1-wide pen covers whole pixels instead of straddling two. At
  // height 36 the outline is 35 high with radius 17.5, while the fill uses the full rect with
  // radius 18.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = box.height() / 2;
  if (const auto fill = fillColour()) {
    p.setPen(Qt::NoPen);
    p.setBrush(*fill);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  }
  if (const auto border = borderColour()) {
    p.setPen(QPen(*border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, radius, radius);
  }
  const QColor colour = labelColour();
  const QString text = shownLabel();
  const QFont font = labelFont();
  // Measured from the text as shown, not the full label, so an elided label is centred together
  // with its icon too.
  const int textWidth = QFontMetrics(font).horizontalAdvance(text);
  const int content = (icon_ ? kIconSize + kIconGap : 0) + textWidth;
  qreal x = (width() - content) / 2.0;
  if (icon_) {
    paintStockIcon(p, QRectF(x, (height() - kIconSize) / 2.0, kIconSize, kIconSize), *icon_, colour);
    x += kIconSize + kIconGap;
  }
  p.setFont(font);
  p.setPen(colour);
  // The integer width may be rounded below the exact advance; the extra pixel keeps the end of the
  // text inside the rect.
  p.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

void QelButton::mousePressEvent(QMouseEvent* e) {
  // Assigned rather than only set: pressing another button while the left one is held disarms the
  // tap.
  down_ = e->button() == Qt::LeftButton;
  e->accept();
}

void QelButton::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasDown = down_;
  down_ = false;
  e->accept();
  // Releasing outside the bounds cancels the tap. down_ was cleared beforehand, so a cancelled
  // press cannot arm a later release.
  if (!wasDown || e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint()) || !onTap_) return;
  // A copy: the tap may replace the action or delete the button.
  const auto tap = onTap_;
  // Must stay the last statement: after it the button may be gone, so no member may be touched.
  tap();
}

// The action may be empty. Unlike the pill, this button then stays enabled with its hand cursor,
// and a click is accepted without effect.
HoverIconButton::HoverIconButton(const StockIcon& icon, double iconSize, const QColor& colour,
                                 std::function<void()> onTap, const QString& tooltip, int size, QWidget* parent)
    : QWidget(parent), icon_(icon), iconSize_(iconSize), colour_(colour), onTap_(std::move(onTap)), size_(size) {
  setAttribute(Qt::WA_Hover);
  setFixedSize(size, size);
  setCursor(Qt::PointingHandCursor);
  if (!tooltip.isEmpty()) setToolTip(tooltip);
  new QelPress(this);
}

void HoverIconButton::setIcon(const StockIcon& icon, double iconSize, const QColor& colour) {
  icon_ = icon;
  iconSize_ = iconSize;
  colour_ = colour;
  update();
}

QColor HoverIconButton::fillColour() const { return hovered_ ? app::QelColors::chipBg() : QColor(Qt::transparent); }

void HoverIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered_) {
    p.setPen(Qt::NoPen);
    p.setBrush(fillColour());
    p.drawEllipse(QRectF(rect()));
  }
  // Centred in the widget: a 12 icon in a 22 button starts at (22 - 12) / 2 = 5 on both axes.
  const QRectF iconRect((width() - iconSize_) / 2.0, (height() - iconSize_) / 2.0, iconSize_, iconSize_);
  paintStockIcon(p, iconRect, icon_, colour_);
}

void HoverIconButton::enterEvent(QEnterEvent* e) {
  // hovered_ is set only by the enter and leave events; paintEvent() draws the circle by it, so
  // both changes need a repaint.
  hovered_ = true;
  update();
  QWidget::enterEvent(e);
}

void HoverIconButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(e);
}

void HoverIconButton::mousePressEvent(QMouseEvent* e) {
  down_ = e->button() == Qt::LeftButton;
  e->accept();
}

void HoverIconButton::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasDown = down_;
  down_ = false;
  e->accept();
  if (!wasDown || e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint()) || !onTap_) return;
  // A copy: the tap may replace the action or delete the button.
  const auto tap = onTap_;
  // Last for the same reason as in the pill: the callback may delete this widget.
  tap();
}

// Fixes the icon at 12, the square at 22 and no tooltip. The text colour is read once, here; a
// different one has to come through setIcon().
StepButton::StepButton(const StockIcon& icon, std::function<void()> onTap, QWidget* parent)
    : HoverIconButton(icon, 12, app::QelColors::textBody(), std::move(onTap), {}, 22, parent) {}

}  // namespace app::ui
