#pragma once
// A fill that grows from the centre as a circle over 240 ms when switched on and shrinks when
// switched off. Each memory key remembers its last switch for the process, so a view made again
// in mid-animation carries on where the old one was.
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/ui/motion/core/qel_motion.h"

namespace app {

class QelRadialFill : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kDurationMs = 240;

  QelRadialFill(const QString& memoryKey, bool on, const QColor& fill, qreal radius, QWidget* parent = nullptr);
  void setOn(bool on);
  bool isOn() const { return on_; }
  void setFillColor(const QColor& color);
  // The animation's value (linear) and the eased progress the fill is painted at.
  qreal value() const { return anim_.value(); }
  qreal progress() const;
  // Called with the progress on every change (for content drawn over the fill).
  void onProgress(std::function<void(qreal)> fn) { onProgress_ = std::move(fn); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void run();
  void changed();

  QString key_;
  bool on_;
  QColor fill_;
  qreal radius_;
  QelTween anim_{0};
  std::unique_ptr<TimerHandle> firstFrame_;
  std::function<void(qreal)> onProgress_;
};

}  // namespace app
