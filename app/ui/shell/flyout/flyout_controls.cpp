/*
 * Implements the flyout's self-painted controls and a helper that reports a child's height. Hover
 * is the base of the round, pill, tile and stream buttons: it holds the action, follows pointer
 * and press, and runs the action on a click or key, while the subclasses mainly add painting. An
 * empty action means a disabled control, so enabled state, cursor and focus all follow from
 * setAction(). Switch and StreamButton animate a value from 0 to 1 that their painting turns into
 * blended colours. MeasureHeight fits a child to its natural height and reports that height later
 * through a queued call.
 */
#include "app/ui/shell/flyout/flyout_controls.h"

#include "app/ui/kit/glyph_icons.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace app::ui::flyout {

namespace {

// A name without a glyph draws nothing. The stroke width is chosen from the box width, so callers
// only pick the size.
void drawGlyph(QPainter& p, const QString& name, const QRectF& box, const QColor& colour) {
  if (const auto g = QelGlyphs::glyph(name)) paintGlyph(p, box, *g, colour, QelGlyphs::strokeWidthFor(box.width()));
}

QColor inverted() { return QelColors::accent(); }
QColor onInverted() { return QelColors::onAccent(); }

// Returning null leaves the object to Qt's other accessibility factories. The cast decides, not
// the key, so subclasses of Hover are also presented as buttons, named by their label.
QAccessibleInterface* hoverAccessible(const QString& key, QObject* object) {
  if (key != QLatin1String("app::ui::flyout::Hover") && !qobject_cast<Hover*>(object)) return nullptr;
  auto* w = qobject_cast<Hover*>(object);
  if (!w) return nullptr;
  return new QAccessibleWidget(w, QAccessible::Button, w->label());
}

}  // namespace

// ---- Hover ----

Hover::Hover(std::function<void()> action, const QString& label, QWidget* parent) : QWidget(parent) {
  installAccessibility();
  setAttribute(Qt::WA_Hover);
  setLabel(label);
  // With a non-empty action this calls hoverChanged(), which during construction resolves to
  // Hover's own version and not to a subclass override.
  setAction(std::move(action));
}

// Accessibility factories are registered for the whole process, so the first call installs this
// one and later calls do nothing.
void Hover::installAccessibility() {
  static bool done = false;
  if (done) return;
  done = true;
  QAccessible::installFactory(hoverAccessible);
}

// Keeps enabled state, cursor and focus policy in step with whether there is an action. Replacing
// one action with another leaves the look alone; hoverChanged() runs only when an action appears
// or goes away.
void Hover::setAction(std::function<void()> action) {
  const bool had = hasAction();
  action_ = std::move(action);
  const bool has = hasAction();
  // When this flips the state, Qt delivers EnabledChange at once, so changeEvent() has already
  // refreshed hovered_ by the time hoverChanged() runs below.
  setEnabled(has);
  setCursor(has ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(has ? Qt::StrongFocus : Qt::NoFocus);
  if (had != has) {
    // Forgets a press in progress, so its release cannot run an action that is set in the
    // meantime.
    if (!has) down_ = false;
    hoverChanged();
  }
}

void Hover::setLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  setAccessibleName(label);
}

void Hover::trigger() {
  if (!action_) return;
  // The action may replace this control's action (or delete the control) while it runs.
  auto run = action_;
  run();
}

// Runs on enter, on leave and when an action appears or goes. The base only repaints; StreamButton
// overrides it to manage its name tip as well.
void Hover::hoverChanged() { update(); }

void Hover::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  hoverChanged();
  QWidget::enterEvent(e);
}

void Hover::leaveEvent(QEvent* e) {
  hovered_ = false;
  down_ = false;
  hoverChanged();
  QWidget::leaveEvent(e);
}

void Hover::changeEvent(QEvent* e) {
  // A disabled widget gets no leave event: its pointer state is judged again when it comes back.
  if (e->type() == QEvent::EnabledChange && isEnabled()) {
    // underMouse() may still hold the state from before the control was disabled, so the actual
    // cursor position has to agree with it.
    hovered_ = rect().contains(mapFromGlobal(QCursor::pos())) && underMouse();
  }
  QWidget::changeEvent(e);
}

void Hover::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && hasAction()) {
    down_ = true;
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void Hover::mouseReleaseEvent(QMouseEvent* e) {
  const bool was = down_;
  down_ = false;
  // A click needs a left press that began here and a release inside the control, so dragging off
  // before letting go cancels it. down_ is cleared first, whatever the outcome.
  if (e->button() == Qt::LeftButton && was && rect().contains(e->position().toPoint())) {
    e->accept();
    // Must stay the last step: the action may delete the control, so no member may be touched
    // afterwards.
    trigger();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

void Hover::keyPressEvent(QKeyEvent* e) {
  // Auto-repeat is left out so that holding the key down runs the action once.
  if (!e->isAutoRepeat() &&
      (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) && hasAction()) {
    e->accept();
    trigger();
    return;
  }
  QWidget::keyPressEvent(e);
}

void Hover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::chipBg());
    p.drawRoundedRect(QRectF(rect()), 12, 12);
  }
  paintFocus(p, 12);
}

// Subclasses call this last so that the ring lies on top of their own painting. The painter's
// state is saved and restored around it.
void Hover::paintFocus(QPainter& p, qreal radius) const {
  if (!hasFocus()) return;
  QColor ring = QelColors::textTitle();
  ring.setAlphaF(0.6);
  p.save();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(ring, 1.5));
  // The inset is half of the 1.5 px pen, which keeps the whole stroke inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
  p.restore();
}

// ---- RoundButton ----

RoundButton::RoundButton(const QString& glyph, const QString& label, std::function<void()> action, QWidget* parent)
    : Hover(std::move(action), label, parent), glyph_(glyph) {
  setFixedSize(kSize, kSize);
}

void RoundButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QelColors::hairline(), 1));
  p.setBrush(hovered() ? QelColors::chipBg() : QColor(Qt::transparent));
  p.drawEllipse(r);
  drawGlyph(p, glyph_, QRectF((kSize - 16) / 2.0, (kSize - 16) / 2.0, 16, 16), QelColors::textTitle());
  paintFocus(p, kSize / 2.0);
}

// ---- PillButton ----

PillButton::PillButton(const QString& text, std::function<void()> action, Look look, QWidget* parent)
    : Hover(std::move(action), text, parent), font_(QelType::body(11.5, 600).font()), text_(text), look_(std::move(look)) {
  setSizePolicy(look_.expand ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The text is also the accessible label, so both change together. The preferred width depends on
// it too, and updateGeometry() makes the parent layout ask for it again.
void PillButton::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setLabel(text);
  updateGeometry();
  update();
}

void PillButton::setLook(Look look) {
  look_ = std::move(look);
  setSizePolicy(look_.expand ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
  updateGeometry();
  update();
}

// Hides QWidget::font(), so measuring, eliding and painting all use font_ and agree with each
// other.
QFont PillButton::font() const { return font_; }

QSize PillButton::sizeHint() const {
  const QFontMetricsF fm(font());
  const int pad = look_.expand ? 9 : 7;
  const double icon = look_.glyph ? 14 + 6 : 0;
  // Padding is 14 on each side, and a glyph adds 14 plus a gap of 6. A text 50 wide with a glyph
  // needs 14 + 20 + 50 + 14 = 98.
  const int w = int(std::ceil(14 + icon + fm.horizontalAdvance(text_) + 14));
  const int h = int(std::ceil(fm.height())) + 2 * pad;
  return {w, h};
}

QSize PillButton::minimumSizeHint() const {
  const QSize s = sizeHint();
  // Lets a long pill shrink to 58 with a glyph or 38 without. Either way 10 px remain for the text
  // after the side padding, and shownText() elides it. A pill whose full width is smaller keeps
  // that width.
  return {std::min(s.width(), 14 + (look_.glyph ? 20 : 0) + 24), s.height()};
}

QString PillButton::shownText() const {
  const QFontMetricsF fm(font());
  const double icon = look_.glyph ? 14 + 6 : 0;
  // The 28 is the padding of both sides. The max guards against a widget narrower than its padding
  // and glyph, where the room would be negative.
  return fm.elidedText(text_, Qt::ElideRight, std::max(0.0, width() - 28 - icon));
}

void PillButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!hasAction()) p.setOpacity(kDisabledOpacity);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = r.height() / 2;
  QColor ink = look_.colour.value_or(QelColors::textTitle());
  if (look_.filled) {
    p.setPen(Qt::NoPen);
    p.setBrush(inverted());
    // A filled pill ignores look_.colour and does not react to hover.
    ink = onInverted();
  } else {
    p.setPen(look_.borderless ? QPen(Qt::NoPen) : QPen(QelColors::glassBorderStrong(), 1));
    p.setBrush(hovered() ? QelColors::chipBg() : QColor(Qt::transparent));
  }
  p.drawRoundedRect(r, radius, radius);

  const QFont f = font();
  const QFontMetricsF fm(f);
  const QString shown = shownText();
  const double icon = look_.glyph ? 14 + 6 : 0;
  const double content = icon + fm.horizontalAdvance(shown);
  // An expanding pill centres glyph and text as one group: 200 wide with 70 of content starts at
  // 65. The next line keeps the left padding when the content barely fits.
  double x = look_.expand ? (width() - content) / 2 : 14;
  x = std::max(x, 14.0);
  if (look_.glyph) {
    drawGlyph(p, *look_.glyph, QRectF(x, (height() - 14) / 2.0, 14, 14), ink);
    x += icon;
  }
  p.setFont(f);
  p.setPen(ink);
  p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
  p.setOpacity(1);
  paintFocus(p, radius);
}

// ---- Switch ----

Switch::Switch(bool value, QWidget* parent) : QWidget(parent), value_(value), pos_(value ? 1 : 0) {
  setFixedSize(kWidth, kHeight);
  // Presses go through to the parent, so ToggleTile handles a tap anywhere on the tile and this
  // widget only shows the state.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  pos_.onChange([this] { update(); });
}

void Switch::setValue(bool value) {
  if (value == value_) return;
  value_ = value;
  // Jumps straight to the end when motion is reduced, and also while hidden, where nobody would
  // see the movement.
  if (QelMotion::reduced() || !isVisible())
    pos_.set(value ? 1 : 0);
  else
    pos_.animateTo(value ? 1 : 0, kAnimMs, QelCurves::standard);
  update();
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Keeps the colour blends and the knob within their limits should the animated value stray
  // outside 0 to 1.
  const qreal t = std::clamp(pos_.value(), 0.0, 1.0);
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // The off state is the same colour at zero alpha, so turning on fades the fill in without
  // passing through another hue.
  QColor off = inverted();
  off.setAlpha(0);
  p.setBrush(qelLerpColor(off, inverted(), t));
  p.setPen(QPen(qelLerpColor(QelColors::glassBorderStrong(), inverted(), t), 1));
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal inset = (kHeight - kKnob) / 2.0;
  // At t = 0 the knob sits at inset from the left; at t = 1 it sits at kWidth - kKnob - inset, the
  // same distance from the right.
  const qreal x = inset + t * (kWidth - kKnob - 2 * inset);
  p.setPen(Qt::NoPen);
  p.setBrush(qelLerpColor(QelColors::textMuted(), onInverted(), t));
  p.drawEllipse(QRectF(x, inset, kKnob, kKnob));
}

// ---- ToggleTile ----

ToggleTile::ToggleTile(const QString& glyph, const QString& text, bool value, std::function<void(bool)> onChange,
                       QWidget* parent)
    : Hover({}, text, parent), glyph_(glyph), text_(text), value_(value), onChange_(std::move(onChange)) {
  switch_ = new Switch(value, this);
  // A tap only asks for the opposite value. Neither value_ nor the switch moves until the owner
  // calls setValue(), so a refused change leaves the tile as it was.
  setAction([this] {
    if (onChange_) onChange_(!value_);
  });
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(sizeHint().height());
}

void ToggleTile::resizeEvent(QResizeEvent* e) {
  // The tile has no layout, so the switch is kept at the right edge and centred vertically by hand
  // on each resize.
  switch_->move(width() - kPad - Switch::kWidth, (height() - Switch::kHeight) / 2);
  Hover::resizeEvent(e);
}

void ToggleTile::setValue(bool value) {
  if (value == value_) return;
  value_ = value;
  switch_->setValue(value);
  setAccessibleDescription(value ? QStringLiteral("on") : QStringLiteral("off"));
  update();
}

QSize ToggleTile::sizeHint() const {
  const QFontMetricsF fm(QelType::body(13, 600).font());
  // Adds up the row from left to right: padding, the 18 px glyph, gap, text, gap, switch, padding.
  return {int(std::ceil(kPad + 18 + kGap + fm.horizontalAdvance(text_) + kGap + Switch::kWidth + kPad)), 48};
}

QString ToggleTile::shownText() const {
  const QFontMetricsF fm(QelType::body(13, 600).font());
  // Must use the same font and the same room as paintEvent(), so that the elided text ends a gap
  // before the switch.
  return fm.elidedText(text_, Qt::ElideRight, std::max(0.0, double(width() - labelLeft() - kGap - Switch::kWidth - kPad)));
}

void ToggleTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(hovered() ? QelColors::chipBg() : QelColors::blockBg());
  p.drawRoundedRect(QRectF(rect()), 12, 12);
  drawGlyph(p, glyph_, QRectF(kPad, (height() - 18) / 2.0, 18, 18),
            value_ ? QelColors::textTitle() : QelColors::textMuted());
  const double left = labelLeft();
  const double room = std::max(0.0, double(width() - left - kGap - Switch::kWidth - kPad));
  p.setFont(QelType::body(13, 600).font());
  p.setPen(QelColors::textTitle());
  p.drawText(QRectF(left, 0, room, height()), Qt::AlignLeft | Qt::AlignVCenter, shownText());
  paintFocus(p, 12);
}

// ---- StreamButton ----

namespace {

// The stream button's name in a small chip above (or below) it.
class NameTip : public QLabel {
 public:
  NameTip(const QString& text, QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("tray-stream-tip"));
    // Without this the tip could take the pointer from the button beneath it, and the resulting
    // leave would hide the tip again.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(QelType::body(11, 500).font());
    setContentsMargins(8, 4, 8, 4);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, QelColors::textTitle());
    setPalette(pal);
    // The size has to be settled now because showTip() uses it to position the tip before showing
    // it.
    adjustSize();
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QelColors::hairline(), 1));
    p.setBrush(QelColors::bgSurface());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    // The painter must end before QLabel starts its own on the same widget to draw the text.
    p.end();
    QLabel::paintEvent(e);
  }
};

}  // namespace

StreamButton::StreamButton(const QString& glyph, const QString& name, QWidget* parent)
    : Hover({}, name, parent), glyph_(glyph), on_(0) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(kHeight);
  on_.onChange([this] { update(); });
}

// The tip is a child of the window, not of the button, so it would outlive the button if it were
// not deleted here. The timer goes first because its callback captures this.
StreamButton::~StreamButton() {
  tipTimer_.reset();
  delete tip_.data();
}

void StreamButton::setState(bool active, bool pending, std::function<void()> action) {
  const bool changed = active != active_ || pending != pending_;
  active_ = active;
  pending_ = pending;
  // Set even when the state is unchanged, because the new action may capture different things; the
  // animation and repaint below run only on a real change.
  setAction(std::move(action));
  if (!changed) return;
  if (QelMotion::reduced() || !isVisible())
    on_.set(active ? 1 : 0);
  else
    on_.animateTo(active ? 1 : 0, kAnimMs, QelCurves::standard);
  update();
}

void StreamButton::hoverChanged() {
  Hover::hoverChanged();
  if (hovered()) {
    // The two checks keep repeated calls from starting a second timer or a second tip while the
    // pointer stays on the button.
    if (!tip_ && !tipTimer_) tipTimer_ = QelMotion::clock().schedule(kTipDelayMs, false, [this] { showTip(); });
  } else {
    hideTip();
  }
}

void StreamButton::showTip() {
  // Frees the slot, so that hoverChanged() can schedule another tip later.
  tipTimer_.reset();
  QWidget* host = window();
  if (tip_ || !host) return;
  auto* tip = new NameTip(label(), host);
  const QPoint at = mapTo(host, QPoint(0, 0));
  int x = at.x() + (width() - tip->width()) / 2;
  // Keeps the tip 4 px inside the window: with a host 300 wide and a tip 100 wide, x stays between
  // 4 and 196. The inner max keeps the bounds in order when the tip is wider than the host, as
  // std::clamp requires.
  x = std::clamp(x, 4, std::max(4, host->width() - tip->width() - 4));
  int y = at.y() - tip->height() - 6;
  // Too little room above moves the tip below the button: for a button at y = 20 and a tip 22
  // high, 20 - 22 - 6 = -8 is under 4.
  if (y < 4) y = at.y() + height() + 6;
  tip->move(x, y);
  tip->show();
  tip->raise();
  tip_ = tip;
}

void StreamButton::hideTip() {
  tipTimer_.reset();
  // tip_ is a guarded pointer, so it reads null after the delete, and also when the window
  // destroyed the tip first.
  delete tip_.data();
}

void StreamButton::hideEvent(QHideEvent* e) {
  // The tip belongs to the window and would stay on screen after the button is hidden.
  hideTip();
  Hover::hideEvent(e);
}

void StreamButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal t = std::clamp(on_.value(), 0.0, 1.0);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor rest = hovered() ? QelColors::chipBg() : QColor(Qt::transparent);
  // With no fill to start from, the blend begins at the accent colour with zero alpha, so only the
  // opacity changes.
  if (rest.alpha() == 0) {
    rest = inverted();
    rest.setAlpha(0);
  }
  p.setBrush(qelLerpColor(rest, inverted(), t));
  p.setPen(QPen(qelLerpColor(QelColors::hairline(), inverted(), t), 1));
  p.drawRoundedRect(r, 10, 10);
  // Dims the glyph alone: the background is already drawn, and the opacity is back to 1 before the
  // focus ring.
  if (pending_) p.setOpacity(kPendingOpacity);
  drawGlyph(p, glyph_, QRectF((width() - 18) / 2.0, (height() - 18) / 2.0, 18, 18),
            qelLerpColor(QelColors::textTitle(), onInverted(), t));
  p.setOpacity(1);
  paintFocus(p, 10);
}

// ---- MeasureHeight ----

MeasureHeight::MeasureHeight(std::function<void(double)> onHeight, QWidget* child, QWidget* parent)
    : QWidget(parent), onHeight_(std::move(onHeight)), child_(child) {
  // Takes the child over as a Qt child. It must not be null, since it is used here and in the
  // measuring without a check.
  child_->setParent(this);
  child_->installEventFilter(this);
}

// Prefers the height at the current width, from the child itself or from its layout, because
// wrapped text grows taller as it gets narrower. The size hint is the fallback when neither
// depends on width.
double MeasureHeight::naturalHeight() const {
  const int w = width();
  if (child_->hasHeightForWidth()) return child_->heightForWidth(w);
  if (QLayout* l = child_->layout(); l && l->hasHeightForWidth()) return l->totalHeightForWidth(w);
  return child_->sizeHint().height();
}

void MeasureHeight::relayout() {
  const double h = naturalHeight();
  // The geometry is rounded up so that a fractional height is not cut off, while the exact value
  // is the one reported.
  child_->setGeometry(0, 0, width(), int(std::ceil(h)));
  measured(h);
}

void MeasureHeight::measured(double height) {
  // Compares with the last accepted height, not the last measured one, so many small changes still
  // add up to a report once they reach the threshold together.
  if (last_ && std::abs(height - *last_) < kThreshold) return;
  last_ = height;
  due_ = height;
  // One queued call serves all measurements made before it runs, and it reports the newest because
  // due_ has just been overwritten.
  if (scheduled_) return;
  scheduled_ = true;
  // After the frame: the window is never resized during the layout that measured.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The flag and due_ are both reset before the callback, so a height measured while
        // onHeight_ runs queues a new report instead of getting lost.
        scheduled_ = false;
        if (!due_) return;
        const double h = *due_;
        due_.reset();
        if (onHeight_) onHeight_(h);
      },
      Qt::QueuedConnection);
}

bool MeasureHeight::event(QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) relayout();
  return QWidget::event(e);
}

bool MeasureHeight::eventFilter(QObject* watched, QEvent* e) {
  if (watched == child_ && e->type() == QEvent::LayoutRequest) {
    // The child's own layout first, then its new natural height.
    QMetaObject::invokeMethod(this, [this] { relayout(); }, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, e);
}

void MeasureHeight::resizeEvent(QResizeEvent* e) {
  relayout();
  QWidget::resizeEvent(e);
}

}  // namespace app::ui::flyout
