/*
 * Shows a dialog as a layer inside its window instead of as a window of its own.
 * QelModalRoute::open() lays a dimming route over the top-level window, puts the content in it and
 * takes the keyboard; showAndWait() does the same and suspends its caller until the route closes
 * or is destroyed. ModalDialogFrame is such a content: a centred card with title, close button and
 * scrolling body, sized from the body's natural height. It keeps no pointer to its route but looks
 * it up through its parents when the close button is used. The functions in modal_keyboard keep
 * Tab within a layer.
 */
#include "app/ui/shell/modal_dialog_frame.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "app/common/shared_wait.h"
#include "app/common/ui_language.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {


// A round icon button that fills with the chip colour while the mouse is over it.
class RoundIconButton : public QWidget {
 public:
  RoundIconButton(const QString& glyph, int side, int iconSide, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), onTap_(std::move(onTap)) {
    setFixedSize(side, side);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // modal_keyboard::move() stops only at widgets with this policy; a click leaves the focus
    // where it was.
    setFocusPolicy(Qt::TabFocus);
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(new QelGlyphBox(glyph, iconSide, [] { return QelColors::textMuted(); }), 0, Qt::AlignCenter);
  }

 protected:
  void enterEvent(QEnterEvent*) override {
    hovered_ = true;
    update();
  }
  void leaveEvent(QEvent*) override {
    hovered_ = false;
    down_ = false;
    update();
  }
  // Without a call to the base class the event stays accepted, so a press here does not travel up
  // to the route and count as a click on the barrier.
  void mousePressEvent(QMouseEvent* e) override { down_ = e->button() == Qt::LeftButton; }
  // Fires only for a left press that began here, was not dropped by leaveEvent() and ends inside.
  // The callback comes last because it may close the dialog this button belongs to.
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool was = down_;
    down_ = false;
    if (was && rect().contains(e->position().toPoint()) && onTap_) onTap_();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
      if (onTap_) onTap_();
      return;
    }
    // The base class ignores the key, which then climbs to the route and ends there.
    QWidget::keyPressEvent(e);
  }
  void paintEvent(QPaintEvent*) override {
    if (!hovered_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::chipBg());
    p.drawEllipse(QRectF(rect()));
  }

 private:
  std::function<void()> onTap_;
  bool hovered_ = false, down_ = false;
};

// The 1 px rule under the header.
class Rule : public QWidget {
 public:
  explicit Rule(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QelColors::glassBorder()); }
};

}  // namespace

// ---- keyboard ----

namespace modal_keyboard {

namespace {

bool inside(const QWidget* layer, const QWidget* w) { return w && (w == layer || layer->isAncestorOf(w)); }

}  // namespace

// Leaves the focus alone when a widget of the layer already has it, such as a field that asked for
// it while being shown. A hidden layer takes nothing, so show it first.
void take(QWidget* layer) {
  if (!layer || !layer->isVisible()) return;
  if (inside(layer, layer->window()->focusWidget())) return;
  layer->setFocus(Qt::OtherFocusReason);
}

// Moves the focus to the next or previous Tab stop inside the layer, wrapping at the ends. The
// focus chain is a ring through the whole window, hence the filter for the layer's own visible,
// enabled widgets. False means that the layer is null or hidden and nothing was done.
bool move(QWidget* layer, bool next) {
  if (!layer || !layer->isVisible()) return false;
  QList<QWidget*> chain;
  for (QWidget* w = layer->nextInFocusChain(); w && w != layer; w = w->nextInFocusChain()) {
    if (layer->isAncestorOf(w) && !w->focusProxy() && w->isVisible() && w->isEnabled() &&
        (w->focusPolicy() & Qt::TabFocus))
      chain << w;
  }
  if (chain.isEmpty()) {
    layer->setFocus(Qt::OtherFocusReason);
    return true;
  }
  const qsizetype at = chain.indexOf(layer->window()->focusWidget());
  const qsizetype n = chain.size();
  // Adding n - 1 steps back without going negative: of three stops, 0 goes to (0 + 2) % 3 = 2.
  // When none has the focus, forward starts at the first and backward at the last.
  const qsizetype to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

}  // namespace modal_keyboard

// ---- route ----

QelModalRoute::QelModalRoute(QWidget* window, QWidget* content, bool barrierDismissible)
    : QWidget(window), content_(content), dismissible_(barrierDismissible) {
  setGeometry(window->rect());
  window->installEventFilter(this);
  // The route owns the content from here on and deletes it with itself. Changing the parent also
  // hides a widget, which is why open() shows the content explicitly.
  content_->setParent(this);
  content_->setGeometry(rect());
}

QCoro::Task<QVariant> QelModalRoute::showAndWait(QWidget* window, QWidget* content, bool barrierDismissible) {
  QelModalRoute* route = open(window, content, barrierDismissible);
  if (!route) {
    // open() refused and took no ownership, so the content would leak otherwise.
    delete content;
    co_return QVariant();
  }
  struct Wait {
    SharedWait done;
    QVariant result;
  };
  // Shared by the coroutine and both handlers, so it outlives whichever of them goes first.
  auto wait = std::make_shared<Wait>();
  connect(route, &QelModalRoute::closed, route, [wait](const QVariant& v) {
    // The result is stored before the wait ends, so the caller resumes with it in place. The
    // deletion that follows a pop() finds the wait done and changes nothing; a deletion without
    // one leaves the result invalid.
    wait->result = v;
    if (!wait->done.done()) wait->done.finish();
  });
  // A route deleted without closing (its window went) also ends the wait.
  connect(route, &QObject::destroyed, [wait] {
    if (!wait->done.done()) wait->done.finish();
  });
  co_await wait->done;
  co_return wait->result;
}

QelModalRoute* QelModalRoute::open(QWidget* window, QWidget* content, bool barrierDismissible) {
  if (!window || !content) return nullptr;
  // Any widget of the window will do as the argument; the route covers its top-level window.
  auto* route = new QelModalRoute(window->window(), content, barrierDismissible);
  route->show();
  route->raise();
  content->show();
  modal_keyboard::take(route);
  return route;
}

QelModalRoute* QelModalRoute::of(const QWidget* w) {
  for (; w; w = w->parentWidget())
    if (auto* r = qobject_cast<const QelModalRoute*>(w)) return const_cast<QelModalRoute*>(r);
  return nullptr;
}

// Only the first call counts. The flag is set before hide() and closed(), so a handler that pops
// again does nothing and the focus is free to leave the route. Deletion is deferred because the
// call often comes from a widget inside the route, whose handler is still running.
void QelModalRoute::pop(const QVariant& result) {
  if (popped_) return;
  popped_ = true;
  hide();
  emit closed(result);
  deleteLater();
}

bool QelModalRoute::eventFilter(QObject* watched, QEvent* event) {
  // Only follows the window's size; returning false lets the window handle the event as usual.
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

void QelModalRoute::resizeEvent(QResizeEvent*) { content_->setGeometry(rect()); }

bool QelModalRoute::focusNextPrevChild(bool next) {
  if (!popped_ && modal_keyboard::move(this, next)) return true;
  return QWidget::focusNextPrevChild(next);
}

// Keys that no widget of the route took end here, not in the window behind.
void QelModalRoute::keyPressEvent(QKeyEvent* e) { e->accept(); }

void QelModalRoute::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), QelColors::overlayDim()); }

void QelModalRoute::mousePressEvent(QMouseEvent* e) {
  // Clicks that reach the route fell on the barrier, outside the content's own widgets.
  if (dismissible_ && e->button() == Qt::LeftButton) pop();
}

// ---- frame ----

ModalDialogFrame::ModalDialogFrame(QString icon, const QString& title, QWidget* body, int maxWidth, QWidget* parent)
    : QWidget(parent), maxWidth_(maxWidth), body_(body) {
  // The card is not in a layout of the frame; place() sets its geometry.
  card_ = new GlassPanel(kRadius, this);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new QWidget(card_);
  header_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(16, 8, 8, 8);
  row->setSpacing(0);
  row->addWidget(new QelGlyphBox(std::move(icon), 18,
                              [] { return QelColors::light ? QColor(Qt::black) : QColor(Qt::white); }));
  row->addSpacing(10);
  title_ = new QLabel(header_);
  title_->setTextFormat(Qt::PlainText);
  // Ignored keeps a long title from widening the header; it gets the width that is left.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setTitle(title);
  row->addWidget(title_, 1);
  auto* close = new RoundIconButton(QStringLiteral("x"), 32, 16,
                                    [this] {
                                      if (QelModalRoute* r = QelModalRoute::of(this)) r->pop();
                                    },
                                    header_);
  close->setObjectName(QStringLiteral("dialog-close"));
  close->setToolTip(app::tr(QStringLiteral("Đóng"), QStringLiteral("Close")));
  close->setAccessibleName(app::tr(QStringLiteral("Đóng"), QStringLiteral("Close")));
  close_ = close;
  row->addWidget(close);
  column->addWidget(header_);
  column->addWidget(new Rule(card_));

  const int m = kBodyMargin;
  scroll_ = new QelScrollView(body, QelColors::textMuted(), QMargins(m, m, m, m), 0, {}, QelMotion::clock(), card_);
  column->addWidget(scroll_, 1);
  // Both are watched, because a change of the body's size can show up as a layout request on
  // either.
  scroll_->widget()->installEventFilter(this);
  body_->installEventFilter(this);
}

void ModalDialogFrame::setTitle(const QString& title) {
  const QelTextStyle ts = QelType::heading(15);
  title_->setText(title);
  title_->setFont(ts.font());
  QPalette pal = title_->palette();
  pal.setColor(QPalette::WindowText, ts.color.isValid() ? ts.color : QelColors::textTitle());
  title_->setPalette(pal);
}

// Width comes first, since wrapped text gets its height from it: maxWidth_ 480 in an area of 1000
// gives w = 480 and x = 260. The body's height is held between its minimum and maximum, the
// maximum winning. The 1 is the rule under the header. Above kMaxHeight or the area's height the
// card stops growing and the body scrolls.
QRect ModalDialogFrame::cardRect(QSize area) const {
  const int w = std::min(maxWidth_, area.width());
  const int inner = w - 2 * kBodyMargin;
  int bodyH = body_->hasHeightForWidth() ? body_->heightForWidth(inner) : body_->sizeHint().height();
  bodyH = std::min(std::max({bodyH, body_->minimumSizeHint().height(), body_->minimumHeight()}), body_->maximumHeight());
  const int natural = header_->sizeHint().height() + 1 + bodyH + 2 * kBodyMargin;
  const int h = std::min({natural, int(kMaxHeight), area.height()});
  return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

void ModalDialogFrame::place() { card_->setGeometry(cardRect(size())); }

void ModalDialogFrame::resizeEvent(QResizeEvent*) { place(); }

bool ModalDialogFrame::event(QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) place();
  return QWidget::event(e);
}

// Several requests may queue several calls of place(), which is harmless as each computes the
// geometry afresh. The timer is tied to this frame and does not fire once it is deleted.
bool ModalDialogFrame::eventFilter(QObject* watched, QEvent* event) {
  // The body changed its natural size: follow it after the layouts have settled.
  if (event->type() == QEvent::LayoutRequest)
    QTimer::singleShot(0, this, [this] { place(); });
  return QWidget::eventFilter(watched, event);
}

}  // namespace app::ui
