#pragma once
// Shows and hides its child every 500 ms while active (no fade); the child keeps its space.
#include <QPointer>
#include <QWidget>

#include <memory>

#include "app/common/clock.h"

namespace app {

class QelStepBlink : public QWidget {
  Q_OBJECT
 public:
  explicit QelStepBlink(QWidget* child, QWidget* parent = nullptr);
  void setActive(bool active);
  // Looks at the active flag and reduced motion again.
  void refresh();
  bool childShown() const { return visible_; }
  bool blinking() const { return static_cast<bool>(timer_); }

 private:
  void show(bool on);

  QPointer<QWidget> child_;
  bool active_ = false;
  bool visible_ = true;
  std::unique_ptr<TimerHandle> timer_;
};

}  // namespace app
