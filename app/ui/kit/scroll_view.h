#pragma once
// The kit's vertical scroll view: a wheel notch glides instead of jumping; thin fading scrollbar.
#include "app/common/clock.h"

#include <QColor>
#include <QEasingCurve>
#include <QMargins>
#include <QScrollArea>

#include <memory>

namespace app::ui {

// A 4 px overlay scrollbar on the right of a scroll area's viewport. It fades in when the
// offset changes and back 900 ms after the last change: out when everything shows, else to a
// faint thumb, so content cut at the bottom never looks whole. The thumb can be dragged and the
// track pages on a click.
class QelScrollbar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kThickness = 4;
  static constexpr int kMinThumb = 24;
  static constexpr int kMainMargin = 3;
  static constexpr int kCrossMargin = 2;
  static constexpr int kFadeMs = 220;
  static constexpr int kHideAfterMs = 900;
  // The thumb's opacity at rest while the content is taller than the view.
  static constexpr double kRestOpacity = 0.45;

  // muted: the palette's muted text colour; the thumb is drawn at half its alpha.
  QelScrollbar(QAbstractScrollArea* area, QColor muted, Clock& clock);

  double opacity() const { return opacity_; }
  QRectF thumbRect() const;
  void setMuted(const QColor& muted);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void place();
  void place(const QRect& viewportGeometry);
  void scrolled();
  void rangeChanged();
  double restOpacity() const;
  void fadeTo(double target);
  void tick();

  QAbstractScrollArea* area_;
  QObject* viewport_ = nullptr;  // compared only, never called through
  QColor muted_;
  Clock& clock_;
  double opacity_ = 0;
  double fadeFrom_ = 0, fadeTarget_ = 0;
  qint64 fadeStart_ = 0;
  std::unique_ptr<TimerHandle> fadeTimer_, hideTimer_;
  bool active_ = false;  // scrolled, and not yet faded back
  bool dragging_ = false;
  double dragOffset_ = 0;
};

// The application's scroll rule: vertical areas get a QelScrollbar in place of the native
// bar; horizontal ones are left as they are. Widgets never overscroll, so nothing else is set.
struct QelScrollBehavior {
  static QelScrollbar* apply(QAbstractScrollArea* area, Qt::Orientation axis, QColor muted,
                             Clock& clock = Clock::system());
};

class QelScrollView : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr int kGlideMs = 150;
  static constexpr double kGlideMin = 40;

  // The child inside padding (right side plus extraRight); with a storage key the offset is
  // kept for the process and restored by the next view with the same key.
  // muted: the palette's muted text colour, for the scrollbar.
  QelScrollView(QWidget* child, QColor muted, QMargins padding = {}, int extraRight = 0, QString storageKey = {},
                Clock& clock = Clock::system(), QWidget* parent = nullptr);
  ~QelScrollView() override;

  int offset() const;
  bool gliding() const { return glideTimer_ != nullptr; }
  double glideTarget() const { return target_; }
  QelScrollbar* scrollbar() const { return bar_; }

 protected:
  void wheelEvent(QWheelEvent* e) override;

 private:
  bool canScroll() const;
  void glideBy(double dy);
  void tick();
  void moveTo(double pos);

  QString key_;
  Clock& clock_;
  QelScrollbar* bar_;
  QEasingCurve curve_;
  double start_ = 0, target_ = 0;
  double pos_ = 0;
  qint64 glideStart_ = 0;
  std::unique_ptr<TimerHandle> glideTimer_;
  int pendingRestore_ = -1;
  bool restoring_ = false;
};

}  // namespace app::ui
