#pragma once
// The camera's settings column: framing (lens, crop window and zoom), orientation, focus,
// facing, the mode pickers, flash, the virtual webcam and, folded away, codec, quality and where
// photos and videos go. It holds nothing: every controller change re-reads the controller, and
// every control calls one controller operation. Rows keep their widgets across passes while
// their content stays, so a drag or an open menu survives a change.
//
// Lifetime: made by the host screen's camera mode with the controller, which outlives it.
#include "app/ui/kit/controls/keyed_panel.h"

namespace app {
class DashboardController;
}

namespace app::ui {

class CameraPanel : public KeyedPanel {
  Q_OBJECT
 public:
  explicit CameraPanel(DashboardController& controller, QWidget* parent = nullptr);
  ~CameraPanel() override;

 private:
  void fill() override;
  void framingRows();
  void orientationRow();
  void focusRow();
  void facingRow();
  void flashRow();
  void vcamRow();
  void advancedRows();
  void folderRow(bool video);

  DashboardController& controller_;
};

}  // namespace app::ui
