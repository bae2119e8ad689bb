/*
 * Shows a floating panel beside a trigger, and supplies the menu tile, trigger frame and chevron
 * used with it. open() measures the trigger, lays a barrier over the window, puts the panel inside
 * it and starts the animation. As the animation moves, animated() passes the curved progress to
 * the panel's effect and signals the tiles, which find their popover by walking up their parents.
 * close() runs the animation backwards, and the barrier and panel are removed only once it reaches
 * zero.
 */
#include "app/ui/kit/popover.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGraphicsEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/ui/kit/scroll_view.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

qreal popCurve(qreal t) { return QelCurves::cubic(0.2, 0.8, 0.2, 1.0, t); }
qreal easeOut(qreal t) { return QelCurves::cubic(0, 0, 0.58, 1, t); }
// Ease-out that overshoots a little before settling.
qreal easeOutBack(qreal t) {
  // u runs from -1 to 0, so the result is 0 at the start and 1 at the end; halfway it is already
  // about 1.09.
  const qreal c1 = 1.70158, c3 = c1 + 1, u = t - 1;
  return 1 + c3 * u * u * u + c1 * u * u;
}

// Multiplies the alpha the colour already has: 0.5 with a of 0.4 gives 0.2.
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(c.alphaF() * a);
  return c;
}

// Draws the panel at an opacity, scaled about a fixed point and shifted vertically.
class PanelEffect : public QGraphicsEffect {
 public:
  void set(double opacity, double scale, QPointF origin, double dy) {
    opacity_ = opacity;
    scale_ = scale;
    origin_ = origin;
    dy_ = dy;
    update();
  }

 protected:
  void draw(QPainter* painter) override {
    QPoint offset;
    const QPixmap pm = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pm.isNull()) return;
    painter->save();
    painter->setOpacity(opacity_);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Moving to the origin, scaling and moving back keeps that point still. dy is added outside
    // the scale, so it stays in unscaled pixels.
    painter->translate(origin_.x(), origin_.y() + dy_);
    painter->scale(scale_, scale_);
    painter->translate(-origin_);
    painter->drawPixmap(offset, pm);
    painter->restore();
  }

 private:
  double opacity_ = 1, scale_ = 1, dy_ = 0;
  QPointF origin_;
};


}  // namespace

// ---- barrier ----

QelBarrier::QelBarrier(QWidget* window, std::function<void()> dismiss)
    : QWidget(window), dismiss_(std::move(dismiss)) {
  setGeometry(window->rect());
}

// Hiding stops input at once, while deletion waits for the event loop because the call may come
// from inside a handler of the barrier or one of its children. The panel is a child and goes with
// it.
void QelBarrier::removeLater(QPointer<QWidget>& barrier) {
  if (barrier) {
    barrier->hide();
    barrier->deleteLater();
  }
  barrier = nullptr;
}

void QelBarrier::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton || e->button() == Qt::RightButton) dismiss_();
}

// Keys that the panel and its tiles leave unhandled travel up to this parent, so Escape works
// while the focus is inside the panel.
void QelBarrier::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) dismiss_();
  else QWidget::keyPressEvent(e);
}

// ---- rounded clip ----

QelRoundedClipEffect::QelRoundedClipEffect(double radius, QObject* parent)
    : QGraphicsEffect(parent), radius_(std::max(0.0, radius)) {}

void QelRoundedClipEffect::setRadius(double radius) {
  radius = std::max(0.0, radius);
  if (radius == radius_) return;
  radius_ = radius;
  update();
}

void QelRoundedClipEffect::draw(QPainter* painter) {
  QPoint offset;
  const QPixmap pm = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
  if (pm.isNull()) return;
  // A texture brush keeps the rounded edge antialiased, which a clip path would not.
  QBrush brush(pm);
  // A texture starts at the painter's origin, so it is moved to where the source pixels lie;
  // otherwise the content would appear shifted inside the rounded shape.
  brush.setTransform(QTransform::fromTranslate(offset.x(), offset.y()));
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(brush);
  painter->drawRoundedRect(QRectF(offset, pm.deviceIndependentSize()), radius_, radius_);
  painter->restore();
}

// ---- placement ----

QRectF QelPopoverPlacement::rect(double height) const {
  // edgeY is the edge nearest the trigger, so the panel grows away from it: upwards from 300 with
  // height 120 it covers 180 to 300.
  const double h = std::min(height, maxHeight);
  return up ? QRectF(left, edgeY - h, width, h) : QRectF(left, edgeY, width, h);
}

QelPopoverPlacement QelPopoverGeometry::place(QSizeF window, QRectF anchor, QelPopoverAlign align,
                                              std::optional<double> width, double contentWidth, bool preferUp,
                                              double estimatedHeight) {
  const double W = window.width(), H = window.height();
  const double est = std::min(estimatedHeight, kMaxHeight);
  const double roomAbove = anchor.top() - (kGap + kMargin);
  const double roomBelow = H - anchor.bottom() - (kGap + kMargin);

  QelPopoverPlacement p;
  // The preferred side is left only when the estimate doesn't fit there and the other side has
  // more room. With an estimate of 200, 150 below and 400 above, a panel that prefers down opens
  // up.
  p.up = preferUp ? (roomAbove >= est || roomAbove > roomBelow) : (roomBelow < est && roomAbove > roomBelow);
  p.maxHeight = std::clamp(p.up ? roomAbove : roomBelow, kMinHeight, kMaxHeight);
  p.edgeY = p.up ? anchor.top() - kGap : anchor.bottom() + kGap;

  // Zero at the least, for a window narrower than its two margins.
  const double widest = std::max(0.0, W - 2 * kMargin);
  // A given width wins; centred panels copy the trigger's width; the others fit their content but
  // are at least as wide as the trigger, as far as the window allows.
  double w;
  if (width) w = *width;
  else if (align == QelPopoverAlign::center) w = anchor.width();
  else w = std::max(contentWidth, std::min(anchor.width(), widest));
  w = std::min(w, widest);
  p.width = w;

  switch (align) {
    // The upper bound is held at kMargin or more because std::clamp needs its low bound not to
    // exceed its high one.
    case QelPopoverAlign::start:
      // Clamped with the panel's real width so that a content-sized panel stays inside too.
      p.left = std::clamp(anchor.left(), kMargin, std::max(kMargin, W - w - kMargin));
      break;
    // Lines up the right edges: in a window 800 wide with the trigger ending at 500, a panel of
    // 200 starts at 300, unless a margin steps in.
    case QelPopoverAlign::end: {
      const double rightGap = std::clamp(W - anchor.right(), kMargin, std::max(kMargin, W - kMargin));
      // A panel wider than the room left of the trigger's end moves right to stay inside.
      p.left = std::max(kMargin, W - rightGap - w);
      break;
    }
    case QelPopoverAlign::center:
      p.left = std::clamp(anchor.center().x() - w / 2, kMargin, std::max(kMargin, W - w - kMargin));
      break;
  }
  return p;
}

// ---- scope and stagger ----

const QelMenuScope* QelMenuScope::maybeOf(const QWidget* w) {
  // The search starts at the widget itself and stops at the nearest panel. The result points into
  // that panel and is valid only while the panel lives; it is null outside a popover.
  for (; w; w = w->parentWidget())
    if (auto* panel = qobject_cast<const QelPopoverPanel*>(w)) return &panel->scope();
  return nullptr;
}

// Each row gets a window of 0.55 in the overall progress, starting 0.08 later than the row before:
// row 3 runs from 0.24 to 0.79. From row 6 on the start stays at 0.45, so late rows still finish
// at 1.
double QelMenuStagger::progress(int index, double v) {
  const double begin = std::min(0.08 * index, 0.45);
  const double end = std::min(begin + 0.55, 1.0);
  const double t = std::clamp((v - begin) / (end - begin), 0.0, 1.0);
  return easeOut(t);
}

// ---- popover ----

QelPopover::QelPopover(QelPopoverAlign align, TriggerBuilder trigger, ContentBuilder content, Options options,
                       QWidget* parent)
    : QWidget(parent), align_(align), content_(std::move(content)), options_(std::move(options)) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  trigger_ = trigger(this);
  if (trigger_) lay->addWidget(trigger_);
  ctl_.onChange([this] { animated(); });
}

QelPopover::~QelPopover() {
  // The callback goes first, so stopping the animation can't call animated() on an object being
  // destroyed.
  ctl_.onChange(nullptr);
  ctl_.stop();
  if (window_) window_->removeEventFilter(this);
  // The barrier belongs to the window and not to this widget, so it has to be deleted here; the
  // panel goes with it.
  delete barrier_.data();
}

QColor QelPopover::accent() const { return options_.accent.value_or(QelColors::accent()); }

// Opening and closing use different curves, so a reversal halfway can change the drawn progress
// although the raw value is the same.
double QelPopover::curvedValue() const {
  const double v = ctl_.value();
  return forward_ ? popCurve(v) : QelCurves::easeIn(v);
}

void QelPopover::toggle() {
  if (open_) close();
  else open();
}

void QelPopover::open() {
  if (!isEnabled() || open_) return;
  QWidget* win = window();
  // The barrier needs a window around the popover to cover, so a popover that is itself the window
  // can't open.
  if (!win || win == this) return;
  // Positions can be mapped only while both are visible; otherwise the last measured anchor stays
  // in use.
  if (trigger_ && trigger_->isVisible() && win->isVisible())
    anchor_ = QRectF(trigger_->mapTo(win, QPoint(0, 0)), QSizeF(trigger_->size()));
  open_ = true;
  forward_ = true;
  // A barrier still present means the popover is reopened while closing. The existing panel and
  // its placement are kept and the animation just turns round.
  if (!barrier_) {
    window_ = win;
    win->installEventFilter(this);
    barrier_ = new QelBarrier(win, [this] { close(); });
    panel_ = new QelPopoverPanel(this, content_([this] { close(); }), options_.padding, barrier_);
    panel_->setGraphicsEffect(new PanelEffect);
    // Placed before it is shown, so the first frame is already in position.
    layoutPanel();
    barrier_->show();
    barrier_->raise();
    panel_->show();
    // A selected row may have taken the focus already.
    if (!panel_->isAncestorOf(win->focusWidget())) panel_->setFocus(Qt::PopupFocusReason);
  }
  emit openChanged(true);
  ctl_.forward(kOpenMs);
  // Applies the starting progress at once; the effect's own defaults would show the panel at full
  // opacity until the first change.
  animated();
}

void QelPopover::close() {
  if (!open_) return;
  open_ = false;
  forward_ = false;
  emit openChanged(false);
  ctl_.reverse(kCloseMs);
  // Called directly as well, so a popover closed before its animation has left zero is removed
  // straight away.
  animated();
}

void QelPopover::animated() {
  if (panel_) panel_->setProgress(curvedValue(), placement_.up, align_);
  emit progressChanged();
  // Progress is also zero when opening starts, so the value alone can't decide that the panel
  // should go.
  if (!open_ && ctl_.value() <= 0) hidePanel();
}

// Drops the content along with the panel; the next open() builds it afresh through content_.
void QelPopover::hidePanel() {
  if (window_) window_->removeEventFilter(this);
  window_ = nullptr;
  QelBarrier::removeLater(barrier_);
  panel_ = nullptr;
}

void QelPopover::layoutPanel() {
  if (!panel_ || !window_) return;
  const QSize natural = panel_->naturalSize();
  placement_ = QelPopoverGeometry::place(QSizeF(window_->size()), anchor_, align_, options_.width, natural.width(),
                                         options_.preferUp, options_.estimatedHeight);
  // The content's height at the panel's width.
  int h = natural.height();
  // Wrapping content needs its height worked out at the final width. The 2 is the one-pixel border
  // on both sides: a width of 240 with padding 8 leaves 222 for the content.
  if (QWidget* c = panel_->content(); c && c->hasHeightForWidth()) {
    const QMargins m = options_.padding;
    h = c->heightForWidth(int(placement_.width) - m.left() - m.right() - 2) + m.top() + m.bottom() + 2;
  }
  // rect() caps the height at the room available, and the scroll view inside the panel takes up
  // the difference.
  panel_->setGeometry(placement_.rect(h).toAlignedRect());
}

void QelPopover::closeAfterFrame() {
  // Waits until the current event is done, then checks again because the popover may have closed
  // meanwhile. With this as context, the call is dropped if the popover is destroyed.
  QTimer::singleShot(0, this, [this] {
    if (open_ && panel_) close();
  });
}

void QelPopover::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange && !isEnabled() && open_) closeAfterFrame();
  QWidget::changeEvent(e);
}

bool QelPopover::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) {
    // The barrier follows the window even during the closing run. The panel isn't placed again; an
    // open popover closes instead.
    if (barrier_) barrier_->setGeometry(window_->rect());
    if (open_) closeAfterFrame();
  }
  // The filter only watches, so the window still handles its own resize.
  return false;
}

// ---- panel ----

QelPopoverPanel::QelPopoverPanel(QelPopover* popover, QWidget* content, QMargins padding, QWidget* parent)
    : QWidget(parent), content_(content), padding_(padding) {
  scope_.popover = popover;
  scope_.accent = popover->accent();
  // The guarded pointer makes a late call do nothing once the popover is gone.
  scope_.close = [p = QPointer<QelPopover>(popover)] {
    if (p) p->close();
  };
  setFocusPolicy(Qt::StrongFocus);
  auto* lay = new QVBoxLayout(this);
  // Leaves one pixel for the border drawn in paintEvent. It is also why naturalSize() adds 2 and
  // why the clip radius is 13 inside an outline of 14.
  lay->setContentsMargins(1, 1, 1, 1);
  auto* scroll = new QelScrollView(content, QelColors::textMuted(), padding, 0, {}, QelMotion::clock(), this);
  // The content stays inside the rounded border.
  scroll->setGraphicsEffect(new QelRoundedClipEffect(13));
  lay->addWidget(scroll);
}

QSize QelPopoverPanel::naturalSize() const {
  const QSize c = content_ ? content_->sizeHint() : QSize();
  return {c.width() + padding_.left() + padding_.right() + 2, c.height() + padding_.top() + padding_.bottom() + 2};
}

void QelPopoverPanel::setProgress(double v, bool up, QelPopoverAlign align) {
  // The cast is unchecked: it relies on open() having installed a PanelEffect, so no other kind of
  // effect may be set on a panel.
  auto* fx = static_cast<PanelEffect*>(graphicsEffect());
  if (!fx) return;
  // The fixed point is on the side facing the trigger, so the panel seems to grow out of it. At
  // progress 0.5 the scale is 0.985 and the shift 3 pixels.
  const double x = align == QelPopoverAlign::start ? 0 : align == QelPopoverAlign::end ? width() : width() / 2.0;
  const double y = up ? height() : 0;
  // Shifted towards the trigger: down for a panel above it, up for one below.
  const double dy = (up ? 6 : -6) * (1 - v);
  fx->set(std::clamp(v, 0.0, 1.0), 0.97 + 0.03 * v, QPointF(x, y), dy);
}

// Without this, a press on empty panel space would pass up to the barrier and close the popover.
void QelPopoverPanel::mousePressEvent(QMouseEvent* e) { e->accept(); }

void QelPopoverPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QelColors::glassBorder(), 1));
  p.setBrush(QelColors::glassStrong());
  // The half-pixel inset puts the one-pixel pen on pixel centres, which keeps the straight edges
  // sharp and inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// ---- menu tile ----

QelMenuTile::QelMenuTile(Options options, QWidget* parent)
    : QWidget(parent), o_(std::move(options)), checkFade_(o_.selected ? 1 : 0), checkGrow_(o_.selected ? 1 : 0.4) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Both animations were given their final values above, so a tile created selected shows its
  // check without animating.
  checkFade_.onChange([this] { update(); });
  checkGrow_.onChange([this] { update(); });
}

void QelMenuTile::setSelected(bool on) {
  if (on == o_.selected) return;
  o_.selected = on;
  checkFade_.animateTo(on ? 1 : 0, 140);
  // The overshoot is used only when the check appears; hiding it passes no curve.
  checkGrow_.animateTo(on ? 1 : 0.4, 200, on ? easeOutBack : nullptr);
  update();
}

QColor QelMenuTile::accent() const {
  const QelMenuScope* s = QelMenuScope::maybeOf(this);
  return s ? s->accent : QelColors::accent();
}

QColor QelMenuTile::background() const {
  const QColor a = accent();
  // The order decides: press or focus beats hover, and hover beats selection, so a selected tile
  // gets lighter under the pointer, 0.12 against 0.16.
  if (pressed_ || focused_) return withAlpha(a, 0.18);
  if (hovered_) return withAlpha(a, 0.12);
  if (o_.selected) return withAlpha(a, 0.16);
  return Qt::transparent;
}

double QelMenuTile::staggerProgress() const {
  const QelMenuScope* s = QelMenuScope::maybeOf(this);
  if (!s || !s->popover) return 1;
  return QelMenuStagger::progress(o_.index, s->popover->value());
}

QSize QelMenuTile::sizeHint() const {
  const QFont label = QelType::body(12.5).font();
  // These sums mirror paintEvent: 20 for the side margins, 26 for the icon and its gap, 23 for the
  // check and its gap. A label of 80 with an icon needs 149. The check's room is kept when
  // unselected, so selecting doesn't resize the tile.
  int w = 20 + QFontMetrics(label).horizontalAdvance(o_.label);
  if (!o_.subtitle.isEmpty())
    w = std::max(w, 20 + QFontMetrics(QelType::mono(10).font()).horizontalAdvance(o_.subtitle));
  if (o_.icon) w += 26;
  w += 8 + 15;
  return {w, o_.subtitle.isEmpty() ? 30 : 42};
}

QSize QelMenuTile::minimumSizeHint() const { return {60, o_.subtitle.isEmpty() ? 30 : 42}; }

// Ties repainting to the popover's progress, since the row's fade is worked out while painting. It
// runs on show because the parent chain may not reach a panel yet in the constructor.
void QelMenuTile::follow() {
  const QelMenuScope* s = QelMenuScope::maybeOf(this);
  QelPopover* p = s ? s->popover : nullptr;
  if (p == followed_) return;
  if (followed_) disconnect(followed_, nullptr, this, nullptr);
  followed_ = p;
  if (p) connect(p, &QelPopover::progressChanged, this, qOverload<>(&QWidget::update));
}

void QelMenuTile::showEvent(QShowEvent*) {
  follow();
  // Only the first show takes the focus. open() looks for this before focusing the panel itself.
  if (!shown_) {
    shown_ = true;
    if (o_.selected) setFocus(Qt::OtherFocusReason);
  }
}

void QelMenuTile::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}
void QelMenuTile::leaveEvent(QEvent*) {
  hovered_ = false;
  pressed_ = false;
  update();
}
void QelMenuTile::focusInEvent(QFocusEvent*) {
  focused_ = true;
  update();
}
void QelMenuTile::focusOutEvent(QFocusEvent*) {
  focused_ = false;
  update();
}
void QelMenuTile::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  pressed_ = true;
  update();
}
void QelMenuTile::mouseReleaseEvent(QMouseEvent* e) {
  const bool was = pressed_;
  pressed_ = false;
  update();
  // A tap needs the press to have begun here and the left button to be released inside, so
  // dragging off the tile cancels it.
  if (was && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) tap();
}
void QelMenuTile::keyPressEvent(QKeyEvent* e) {
  // Auto-repeat is left out so that a held key taps once.
  if (!e->isAutoRepeat() && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space))
    tap();
  else QWidget::keyPressEvent(e);
}

void QelMenuTile::tap() {
  // Closing comes first, so the action runs with the popover already marked closed. The tile can
  // still read o_ afterwards, because the panel is removed through deleteLater.
  if (const QelMenuScope* s = QelMenuScope::maybeOf(this); s && s->close) s->close();
  if (o_.onTap) o_.onTap();
}

void QelMenuTile::paintEvent(QPaintEvent*) {
  const double p = staggerProgress();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(p);
  // The row starts 3 pixels high and settles into place as it fades in.
  painter.translate(0, -3 * (1 - p));

  const QColor a = accent(), hi = qelAccentHi(a);
  painter.setPen(Qt::NoPen);
  painter.setBrush(background());
  painter.drawRoundedRect(QRectF(rect()), 12, 12);

  const bool sub = !o_.subtitle.isEmpty();
  QRectF box = QRectF(rect()).adjusted(10, sub ? 6 : 5, -10, sub ? -6 : -5);
  if (o_.icon) {
    if (auto name = QelGlyphs::nameFor(*o_.icon))
      if (auto g = QelGlyphs::glyph(*name))
        paintGlyph(painter, QRectF(box.left(), box.center().y() - 8, 16, 16), *g,
                   o_.selected ? hi : QelColors::textMuted(), QelGlyphs::strokeWidthFor(16));
    // The space is taken even when the icon has no glyph, so labels stay aligned with those of
    // other rows.
    box.setLeft(box.left() + 26);
  }
  const QRectF check(box.right() - 15, box.center().y() - 7.5, 15, 15);
  box.setRight(box.right() - 23);

  QelTextStyle ls = QelType::body(12.5, o_.selected ? 600 : 400, o_.selected ? QelColors::textTitle() : QelColors::textBody());
  const QFont lf = ls.font();
  const QFontMetrics lm(lf);
  painter.setFont(lf);
  painter.setPen(ls.color);
  const QString label = lm.elidedText(o_.label, Qt::ElideRight, int(box.width()));
  if (!sub) {
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label);
  } else {
    const QFont sf = QelType::mono(10).font();
    const QFontMetrics sm(sf);
    // The two lines and their 2-pixel gap are centred as one block.
    const double total = lm.height() + 2 + sm.height();
    const double top = box.center().y() - total / 2;
    painter.drawText(QRectF(box.left(), top, box.width(), lm.height()), Qt::AlignLeft | Qt::TextSingleLine, label);
    painter.setFont(sf);
    painter.setPen(QelColors::textMuted());
    painter.drawText(QRectF(box.left(), top + lm.height() + 2, box.width(), sm.height()),
                     Qt::AlignLeft | Qt::TextSingleLine, sm.elidedText(o_.subtitle, Qt::ElideRight, int(box.width())));
  }

  if (checkFade_.value() > 0) {
    if (auto g = QelGlyphs::glyph(QStringLiteral("check"))) {
      painter.save();
      // setOpacity replaces the earlier value, so the row's own fade has to be multiplied in
      // again.
      painter.setOpacity(p * checkFade_.value());
      const double s = checkGrow_.value();
      // With the origin at the check's centre, the mark grows from its middle.
      painter.translate(check.center());
      painter.scale(s, s);
      paintGlyph(painter, QRectF(-7.5, -7.5, 15, 15), *g, hi, QelGlyphs::strokeWidthFor(15));
      painter.restore();
    }
  }
}

// ---- trigger frame ----

QelTriggerFrame::QelTriggerFrame(QColor accent, QWidget* child, QColor border, std::function<void()> onTap,
                                 QWidget* parent)
    : QWidget(parent), accent_(accent), borderColor_(border), onTap_(std::move(onTap)) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(10, 6, 6, 6);
  if (child) lay->addWidget(child);
  // Both ends start at the resting colour, so restyle() finds no change and a new frame shows no
  // border fade.
  borderFrom_ = borderTo_ = targetBorder();
  borderMix_.onChange([this] { update(); });
  ring_.onChange([this] { update(); });
  restyle();
}

QColor QelTriggerFrame::targetBorder() const {
  if (!enabled_) return borderColor_;
  if (open_) return accent_;
  if (hovered_) return withAlpha(accent_, 0.45);
  return borderColor_;
}

QColor QelTriggerFrame::drawnBorder() const { return qelLerpColor(borderFrom_, borderTo_, borderMix_.value()); }

void QelTriggerFrame::restyle() {
  const QColor target = targetBorder();
  if (target != borderTo_) {
    // The colour on screen becomes the new start, so an interrupted fade goes on without a jump.
    // It must be read before borderTo_ and borderMix_ change, because it is computed from them.
    borderFrom_ = drawnBorder();
    borderTo_ = target;
    borderMix_.set(0);
    borderMix_.animateTo(1, 140);
  }
  // The focus ring gives way while the popover is open, when the border already shows the accent.
  ring_.animateTo(focused_ && !open_ && enabled_ ? 1 : 0, 140);
  setCursor(enabled_ ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
  update();
}

void QelTriggerFrame::setOpen(bool open) {
  open_ = open;
  restyle();
}
void QelTriggerFrame::setFrameEnabled(bool on) {
  enabled_ = on;
  // enterEvent is ignored while disabled, so a hover kept from before would come back stale on
  // enabling.
  if (!on) hovered_ = false;
  restyle();
}
void QelTriggerFrame::enterEvent(QEnterEvent*) {
  if (!enabled_) return;
  hovered_ = true;
  restyle();
}
void QelTriggerFrame::leaveEvent(QEvent*) {
  hovered_ = false;
  down_ = false;
  restyle();
}
void QelTriggerFrame::focusInEvent(QFocusEvent*) {
  focused_ = true;
  restyle();
}
void QelTriggerFrame::focusOutEvent(QFocusEvent*) {
  focused_ = false;
  restyle();
}
void QelTriggerFrame::mousePressEvent(QMouseEvent* e) { down_ = enabled_ && e->button() == Qt::LeftButton; }
void QelTriggerFrame::mouseReleaseEvent(QMouseEvent* e) {
  const bool was = down_;
  down_ = false;
  // Checks enabled_ again because the frame may have been disabled between press and release.
  if (was && enabled_ && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}
void QelTriggerFrame::keyPressEvent(QKeyEvent* e) {
  if (enabled_ && !e->isAutoRepeat() &&
      (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space)) {
    if (onTap_) onTap_();
    return;
  }
  QWidget::keyPressEvent(e);
}

void QelTriggerFrame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!enabled_) p.setOpacity(0.45);
  // Leaves room for the focus ring: it is drawn 1 pixel further out with a pen of 2, covering 0.5
  // to 2.5 pixels from the edge, so it isn't cut off.
  const QRectF r = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
  const double radius = r.height() / 2;
  if (ring_.value() > 0) {
    p.setPen(QPen(withAlpha(qelAccentHi(accent_), ring_.value()), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
  }
  p.setPen(QPen(drawnBorder(), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r, radius, radius);
}

// ---- chevron ----

QelChevron::QelChevron(QColor accent, double size, std::optional<QColor> colour, bool pointsUp, QWidget* parent)
    : QWidget(parent), accent_(accent), size_(size), colour_(colour), up_(pointsUp) {
  turn_.onChange([this] { update(); });
  setFixedSize(sizeHint());
}

void QelChevron::setOpen(bool open) {
  if (open == open_) return;
  open_ = open;
  // Opening turns the arrow half a circle, so it ends up pointing the other way whichever glyph it
  // started from.
  turn_.animateTo(open ? 1 : 0, kTurnMs, popCurve);
  update();
}

void QelChevron::setColour(std::optional<QColor> colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

QColor QelChevron::colour() const {
  // A fixed colour wins in both states; only without one does opening change the colour.
  if (colour_) return *colour_;
  return open_ ? qelAccentHi(accent_) : QelColors::textMuted();
}

QSize QelChevron::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(size_))}; }

void QelChevron::paintEvent(QPaintEvent*) {
  auto g = QelGlyphs::glyph(up_ ? QStringLiteral("chev-u") : QStringLiteral("chev-d"));
  if (!g) return;
  QPainter p(this);
  // With the origin at the centre, the arrow turns on the spot, and a fractional size stays
  // centred in the rounded-up widget.
  p.translate(width() / 2.0, height() / 2.0);
  p.rotate(180 * turn_.value());
  paintGlyph(p, QRectF(-size_ / 2, -size_ / 2, size_, size_), *g, colour(), QelGlyphs::strokeWidthFor(size_));
}

}  // namespace app::ui
