/*
 * Lays the log and the throughput card directly on the workspace as its children. An event filter
 * on the workspace calls place() when it is resized, laid out again or given a child, and
 * refresh() does so after matching the overlays to the controller's switches. The object is itself
 * a child of the workspace and goes with it.
 */
#include "app/ui/shell/status/workspace_overlays.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

#include "app/controller/dashboard_controller.h"
#include "app/ui/shell/status/log_overlay.h"
#include "app/ui/shell/status/throughput_overlay.h"

namespace app::ui {

WorkspaceOverlays::WorkspaceOverlays(DashboardController& controller, QWidget* workspace)
    : QObject(workspace), controller_(controller), workspace_(workspace) {
  workspace_->installEventFilter(this);
  refresh();
}

LogOverlay* WorkspaceOverlays::logOverlay() const { return log_; }

ThroughputOverlay* WorkspaceOverlays::throughputOverlay() const { return meter_; }

void WorkspaceOverlays::refresh() {
  if (controller_.showLog()) {
    if (!log_) {
      // Creating the overlay sends ChildAdded to the workspace while log_ is still null, so the
      // place() run by the filter skips it. The place() at the end of refresh() positions it.
      log_ = new LogOverlay(controller_.logs(), [c = &controller_] { c->toggleLog(); }, workspace_);
      log_->show();
    } else {
      log_->setLines(controller_.logs());
    }
  } else if (log_) {
    log_->hide();
    // Not deleted on the spot, because the overlay's close handler may still be on the stack.
    log_->deleteLater();
    log_ = nullptr;
  }
  ThroughputMeter* meter = controller_.throughputMeter();
  if (controller_.showThroughput() && meter) {
    if (!meter_) {
      meter_ = new ThroughputOverlay(meter, [c = &controller_] { c->toggleThroughput(); }, workspace_);
      meter_->show();
    }
  } else if (meter_) {
    meter_->hide();
    meter_->deleteLater();
    meter_ = nullptr;
  }
  place();
}

bool WorkspaceOverlays::eventFilter(QObject* watched, QEvent* event) {
  if (watched == workspace_) {
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::LayoutRequest:
      // New workspace content lands on top: the overlays go back above it.
      case QEvent::ChildAdded:
        place();
        break;
      default:
        break;
    }
  }
  // The event is not consumed, so the workspace still handles it.
  return QObject::eventFilter(watched, event);
}

void WorkspaceOverlays::place() {
  const QRect area = workspace_->rect();
  if (log_) {
    const int h = log_->height();
    log_->setGeometry(0, area.height() - h, area.width(), h);
    log_->raise();
  }
  if (meter_) {
    const int w = std::min(ThroughputOverlay::kWidth, area.width());
    const int h = std::min(meter_->sizeHint().height(), area.height());
    meter_->setGeometry(area.width() - w, area.height() - h, w, h);
    // Over the log's right end.
    meter_->raise();
  }
}

}  // namespace app::ui
