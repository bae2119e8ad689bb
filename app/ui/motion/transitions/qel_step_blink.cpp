/*
 * Toggles a child's visibility from a repeating timer, which refresh() creates when blinking is
 * active and motion is not reduced, and drops otherwise.
 */
#include "app/ui/motion/transitions/qel_step_blink.h"

#include <QVBoxLayout>

#include "app/ui/motion/core/qel_motion.h"

namespace app {

QelStepBlink::QelStepBlink(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) {
    QSizePolicy policy = child->sizePolicy();
    // Without this the layout would close the gap each time the child is hidden.
    policy.setRetainSizeWhenHidden(true);
    child->setSizePolicy(policy);
    layout->addWidget(child);
  }
}

void QelStepBlink::setActive(bool active) {
  active_ = active;
  refresh();
}

void QelStepBlink::refresh() {
  const bool running = active_ && !QelMotion::reduced();
  if (running && !timer_) {
    timer_ = QelMotion::clock().schedule(500, true, [this] { show(!visible_); });
  } else if (!running && timer_) {
    timer_.reset();
    // The timer may stop in a hidden half, so the child is brought back.
    show(true);
  }
}

void QelStepBlink::show(bool on) {
  visible_ = on;
  if (child_) child_->setVisible(on);
}

}  // namespace app
