#pragma once
// The display workspace: a status line, the arrangement canvas (or the mirroring message), the
// information line about the selected display and, while displays are arranged by real size,
// the size-calibration table, opening and closing over 200 ms.
#include "app/ui/display/arrangement/arrangement_source.h"

#include <QWidget>

#include <memory>

namespace app {
class DashboardController;
class QelTween;
}  // namespace app

namespace app::ui {

class ArrangementCanvas;
class QelElidedText;
class QelInfoTip;
class SizeCalibrationPanel;
class WaitBadge;

class DisplayWorkspace : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kTableAnimMs = 200;

  // The source must outlive the workspace.
  explicit DisplayWorkspace(ArrangementSource& source, QWidget* parent = nullptr);
  // Reads the controller (which must outlive the workspace) through a source it owns.
  explicit DisplayWorkspace(DashboardController& controller, QWidget* parent = nullptr);
  ~DisplayWorkspace() override;

  void rebuild();

  ArrangementCanvas* canvas() const { return canvas_; }
  SizeCalibrationPanel* calibrationPanel() const { return calib_; }
  // Whether the table is shown (it may still be opening or closing), and its current height.
  bool calibrationShown() const { return calibShown_; }
  int calibrationHeight() const;
  QString statusText() const;
  QString statusTip() const;
  QString infoText() const;
  QString infoTip() const;
  // The waiting text while the screen starts or stops, else empty.
  QString waitText() const;
  bool mirrorMessageShown() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void build();
  void updateInfo();
  void placeBadge();

  std::unique_ptr<ArrangementSource> owned_;
  ArrangementSource& source_;
  QWidget* statusRow_;
  QelElidedText* status_;
  QelInfoTip* statusTip_ = nullptr;
  QWidget* body_;
  QWidget* mirror_;
  ArrangementCanvas* canvas_;
  WaitBadge* badge_;
  QelElidedText* info_;
  QelInfoTip* infoTip_ = nullptr;
  QWidget* infoRow_;
  QWidget* calibBox_;
  SizeCalibrationPanel* calib_;
  std::unique_ptr<QelTween> calibHeight_;
  bool calibShown_ = false;
};

// The workspace of the display mode, for whoever hosts it.
QWidget* makeDisplayWorkspace(DashboardController& controller, QWidget* parent = nullptr);

}  // namespace app::ui
