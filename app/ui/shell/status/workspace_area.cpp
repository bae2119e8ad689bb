/*
 * Hosts a workspace widget and lays up to two overlays over it by hand, without a layout.
 * refresh() compares the controller's switches with the overlays present, creates or drops them,
 * and ends in place(), which also runs on resizes and layout requests. The overlays' close buttons
 * just flip the controller's switch; the widget goes at the next refresh().
 */
#include "app/ui/shell/status/workspace_area.h"

#include <QEvent>

#include "app/controller/dashboard_controller.h"
#include "app/ui/shell/status/log_overlay.h"
#include "app/ui/shell/status/throughput_overlay.h"

namespace app::ui {

WorkspaceArea::WorkspaceArea(DashboardController& controller, QWidget* workspace, QWidget* parent)
    : QWidget(parent), controller_(controller), workspace_(workspace) {
  setObjectName(QStringLiteral("workspace-area"));
  workspace_->setParent(this);
  // setParent() hides a widget, so it has to be shown again.
  workspace_->show();
  refresh();
}

void WorkspaceArea::refresh() {
  if (controller_.showLog()) {
    if (!log_) {
      log_ = new LogOverlay(controller_.logs(), [c = &controller_] { c->toggleLog(); }, this);
      log_->show();
    } else {
      log_->setLines(controller_.logs());
    }
  } else if (log_) {
    // Deleted later, since the overlay's own close handler may still be running; hide() makes it
    // vanish at once.
    log_->deleteLater();
    log_->hide();
    log_ = nullptr;
  }
  ThroughputMeter* meter = controller_.throughputMeter();
  if (controller_.showThroughput() && meter) {
    if (!meter_) {
      meter_ = new ThroughputOverlay(meter, [c = &controller_] { c->toggleThroughput(); }, this);
      meter_->show();
    }
  } else if (meter_) {
    meter_->deleteLater();
    meter_->hide();
    meter_ = nullptr;
  }
  place();
}

// Passed on from the workspace, because without a layout this widget has no hint of its own.
QSize WorkspaceArea::sizeHint() const { return workspace_->sizeHint(); }

QSize WorkspaceArea::minimumSizeHint() const { return workspace_->minimumSizeHint(); }

void WorkspaceArea::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool WorkspaceArea::event(QEvent* e) {
  // The card's height follows its content (language, fonts).
  if (e->type() == QEvent::LayoutRequest) place();
  return QWidget::event(e);
}

void WorkspaceArea::place() {
  workspace_->setGeometry(rect());
  if (log_) {
    const int h = log_->height();
    log_->setGeometry(0, height() - h, width(), h);
    log_->raise();
  }
  if (meter_) {
    const int w = std::min(ThroughputOverlay::kWidth, width());
    // In an area of 1000 × 600, a card 200 high lands at 580, 400.
    const int h = std::min(meter_->sizeHint().height(), height());
    meter_->setGeometry(width() - w, height() - h, w, h);
    // Over the log's right end.
    meter_->raise();
  }
}

}  // namespace app::ui
