#pragma once
// Busy marks: a row of running dots (one cycle a second) or a ring of twelve arcs whose bright
// head steps clockwise (one turn in 2.4 s). Both stand still in full colour under reduced motion.
#include <QColor>
#include <QWidget>

#include <memory>

#include "app/common/clock.h"

namespace app {

class QelSpinner : public QWidget {
  Q_OBJECT
 public:
  QelSpinner(const QColor& color, bool ring, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  // Looks at reduced motion again.
  void refresh();
  bool animating() const { return static_cast<bool>(timer_); }
  // Where in its cycle the spinner is, 0 to below 1.
  qreal cyclePosition() const;
  QSize sizeHint() const override { return {36, 36}; }
  QSize minimumSizeHint() const override { return {9, 9}; }

  static constexpr qint64 kDotsPeriodMs = 1000;
  static constexpr qint64 kRingPeriodMs = 2400;
  static int dotCount(qreal width);
  static qreal dotDiameter(qreal width, qreal height);
  static int litDot(qreal position);  // may be beyond the last dot: none lit
  static int ringHead(qreal position);
  static qreal arcAlpha(int arc, int head);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QColor color_;
  bool ring_;
  qint64 start_;
  std::unique_ptr<TimerHandle> timer_;
};

}  // namespace app
