#include "app/ui/shell/intro/intro_splash.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace app::ui {
namespace {

QAccessibleInterface* splashAccessible(const QString& key, QObject* object) {
  if (key == QLatin1String("app::ui::QelIntroSplash") && object && object->isWidgetType())
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Graphic);
  return nullptr;
}

// Input the splash takes from the rest of its window while it plays.
bool isInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
      return true;
    default:
      return false;
  }
}

}  // namespace

QelIntroSplash::QelIntroSplash(std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), onDone_(std::move(onDone)) {
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(&splashAccessible);
    return true;
  }();
  (void)accessibleInstalled;
  setObjectName(QStringLiteral("intro-splash"));
  setAccessibleName(QStringLiteral("QEL"));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_NoSystemBackground);
  qApp->installEventFilter(this);
  setFocus(Qt::OtherFocusReason);
}

QelIntroSplash::~QelIntroSplash() { qApp->removeEventFilter(this); }

double QelIntroSplash::wipeEdge(double tMs) {
  const double f = std::clamp((tMs - kWipeAtMs) / double(kWipeMs), 0.0, 1.0);
  return QelCurves::cubic(0.42, 0, 0.58, 1, f) * 1.35 - 0.35;
}

double QelIntroSplash::value() const {
  if (finished_) return 1;
  if (!started_) return from_;
  return std::min(1.0, from_ + double(QelMotion::clock().nowMs() - startMs_) / kDurationMs);
}

void QelIntroSplash::runFrom(double from) {
  started_ = true;
  from_ = from;
  startMs_ = QelMotion::clock().nowMs();
  Clock& clock = QelMotion::clock();
  frames_ = clock.schedule(QelMotion::kFrameMs, true, [this] { update(); });
  end_ = clock.schedule(std::llround((1 - from) * kDurationMs), false, [this] { complete(); });
  update();
}

void QelIntroSplash::skip() {
  constexpr double wipe = double(kWipeAtMs) / kDurationMs;
  if (finished_ || value() >= wipe) return;
  runFrom(wipe);
}

void QelIntroSplash::complete() {
  if (finished_) return;
  finished_ = true;
  frames_.reset();
  qApp->removeEventFilter(this);
  // What took the focus while the splash played (a dialog's field, say) has it now; in a window
  // that is not active, as soon as the window is.
  if (wanted_ && wanted_->isVisible() && wanted_->window() == window() && window()->focusWidget() == this)
    wanted_->setFocus(Qt::OtherFocusReason);
  update();
  if (onDone_) onDone_();
}

bool QelIntroSplash::covers(const QWidget* w) const { return w && w != this && w->window() == window(); }

bool QelIntroSplash::event(QEvent* e) {
  // Keys never reach shortcuts of the application underneath, and Tab never leaves.
  if (e->type() == QEvent::ShortcutOverride && !finished_) {
    e->accept();
    return true;
  }
  if (e->type() == QEvent::KeyPress && !finished_) {
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

bool QelIntroSplash::eventFilter(QObject* watched, QEvent* e) {
  if (finished_ || !watched->isWidgetType()) return false;
  auto* w = static_cast<QWidget*>(watched);
  // Over the window: its size, and above whatever opens over it later (dialogs).
  if (QWidget* over = parentWidget(); over && w == over && e->type() == QEvent::Resize && over == window()) {
    setGeometry(over->rect());
    return false;
  }
  if (w != this && w->parentWidget() && w->parentWidget() == parentWidget() &&
      (e->type() == QEvent::Show || e->type() == QEvent::ZOrderChange)) {
    raise();
    return false;
  }
  // The window's focus stays with the splash, whatever widget of the application takes it.
  if ((e->type() == QEvent::FocusIn && covers(w)) || (e->type() == QEvent::WindowActivate && w == window())) {
    // A press on the splash is a tap on it, not the widget under it asking for the keyboard.
    // A layer that takes the focus for one of its own widgets (a dialog that keeps the keyboard)
    // leaves it with that widget.
    if (e->type() == QEvent::FocusIn && static_cast<QFocusEvent*>(e)->reason() != Qt::MouseFocusReason &&
        !(wanted_ && wanted_ != w && w->isAncestorOf(wanted_) && wanted_->isVisible()))
      wanted_ = w;
    if (isVisible() && !hasFocus()) setFocus(Qt::OtherFocusReason);
    return false;
  }
  if (!isInput(e->type()) || !covers(w) || !isVisible()) return false;
  if (e->type() == QEvent::MouseButtonPress) pressed_ = true;
  if (e->type() == QEvent::MouseButtonRelease && pressed_) {
    pressed_ = false;
    skip();
  }
  e->accept();
  return true;
}

void QelIntroSplash::mousePressEvent(QMouseEvent* e) {
  pressed_ = true;
  e->accept();
}

void QelIntroSplash::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (!pressed_) return;
  pressed_ = false;
  skip();
}

void QelIntroSplash::keyPressEvent(QKeyEvent* e) { e->accept(); }

bool QelIntroSplash::focusNextPrevChild(bool) { return true; }

void QelIntroSplash::showEvent(QShowEvent*) {
  // The animation starts with the first frame the viewer can see.
  if (!started_) runFrom(0);
  if (!finished_) setFocus(Qt::OtherFocusReason);
}

void QelIntroSplash::paintEvent(QPaintEvent*) {
  const double t = tMs();
  const QSizeF area = size();
  const QelIntroPainter moment(t);
  QPainter p(this);
  if (t <= kWipeAtMs) {
    p.fillRect(rect(), Qt::black);
    moment.paint(p, area);
    return;
  }
  const double w = wipeEdge(t);
  const double clear = std::clamp(w, 0.0, 1.0), opaque = std::clamp(w + 0.35, 0.0, 1.0);
  if (clear >= 1) return;
  // The frame, kept only where the mask is opaque: a soft band sweeping from the left.
  const qreal dpr = devicePixelRatioF();
  QImage frame((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(dpr);
  frame.fill(Qt::black);
  {
    QPainter layer(&frame);
    moment.paint(layer, area);
    if (opaque > 0) {
      QLinearGradient mask(0, 0, area.width(), 0);
      mask.setColorAt(clear, QColor(0, 0, 0, 0));
      mask.setColorAt(std::max(opaque, clear + 1e-6), QColor(0, 0, 0, 255));
      layer.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      layer.fillRect(QRectF(QPointF(0, 0), area), mask);
    }
  }
  p.drawImage(QPointF(0, 0), frame);
}

// ---- gate ----

QelIntroGate::QelIntroGate(QWidget* child, bool show, QWidget* parent)
    : QWidget(parent), child_(child), done_(!show) {
  setObjectName(QStringLiteral("intro-gate"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  if (child_) fill->addWidget(child_);
  if (done_ || QelMotion::reduced()) return;
  QPointer<QelIntroGate> self(this);
  splash_ = new QelIntroSplash(
      [self] {
        if (self) self->finish();
      },
      this);
  splash_->setGeometry(rect());
  splash_->raise();
}

QelIntroGate::~QelIntroGate() { delete splash_.data(); }

void QelIntroGate::showEvent(QShowEvent*) {
  // The splash covers the whole window, dialogs opened over it included.
  QWidget* top = window();
  if (!splash_ || top == this || splash_->parentWidget() == top) return;
  splash_->setParent(top);
  splash_->setGeometry(top->rect());
  splash_->show();
  splash_->raise();
  splash_->setFocus(Qt::OtherFocusReason);
}

void QelIntroGate::finish() {
  done_ = true;
  if (!splash_) return;
  // Gone from the screen now; deleted once its animation has returned.
  splash_->hide();
  splash_->deleteLater();
  splash_ = nullptr;
}

void QelIntroGate::resizeEvent(QResizeEvent*) {
  if (splash_ && splash_->parentWidget() == this) splash_->setGeometry(rect());
}

}  // namespace app::ui
