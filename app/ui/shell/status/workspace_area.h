#pragma once
// The host screen's workspace area: the mode's workspace filling it, the developer log along its
// bottom edge and the throughput card in its bottom-right corner, each only while its switch is
// on. refresh() re-reads the controller; the overlays shown stay the same widgets across it.
#include <QWidget>

namespace app {
class DashboardController;
}

namespace app::ui {

class LogOverlay;
class ThroughputOverlay;

class WorkspaceArea : public QWidget {
  Q_OBJECT
 public:
  WorkspaceArea(DashboardController& controller, QWidget* workspace, QWidget* parent = nullptr);

  void refresh();
  QWidget* workspace() const { return workspace_; }
  LogOverlay* logOverlay() const { return log_; }
  ThroughputOverlay* throughputOverlay() const { return meter_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void place();

  DashboardController& controller_;
  QWidget* workspace_;
  LogOverlay* log_ = nullptr;
  ThroughputOverlay* meter_ = nullptr;
};

}  // namespace app::ui
