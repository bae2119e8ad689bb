#pragma once
// The developer overlays over the host screen's workspace: the log along its bottom edge and the
// throughput card in its bottom-right corner, each only while its switch is on. They lie on the
// workspace itself, above its content; refresh() re-reads the controller, and the overlays shown
// stay the same widgets across it.
#include <QObject>
#include <QPointer>

class QWidget;

namespace app {
class DashboardController;
}

namespace app::ui {

class LogOverlay;
class ThroughputOverlay;

class WorkspaceOverlays : public QObject {
  Q_OBJECT
 public:
  // Owned by the workspace.
  WorkspaceOverlays(DashboardController& controller, QWidget* workspace);

  void refresh();
  QWidget* workspace() const { return workspace_; }
  LogOverlay* logOverlay() const;
  ThroughputOverlay* throughputOverlay() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  DashboardController& controller_;
  QWidget* workspace_;
  QPointer<LogOverlay> log_;
  QPointer<ThroughputOverlay> meter_;
};

}  // namespace app::ui
