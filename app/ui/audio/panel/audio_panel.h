#pragma once
// The Audio mode's settings column: the microphone gain, the virtual microphone's Windows input
// volume, the shared output volume and the PC-side noise suppression, and, folded away, the PC
// source of the streamed sound, the microphone monitor output, the device's microphone and output
// choices, the stream format and the echo cancellation. Every control acts at once through the
// controller. It keeps only the device-side microphone and output choices, for its own life;
// everything else is read from the controller on every change. Rows keep their widgets across
// passes while their content stays, so a drag or an open menu survives a change.
//
// Lifetime: made by the host screen's audio mode with the controller, which outlives it.
#include "app/ui/kit/controls/keyed_panel.h"

namespace app {
class DashboardController;
}

namespace app::ui {

class AudioPanel : public KeyedPanel {
  Q_OBJECT
 public:
  explicit AudioPanel(DashboardController& controller, QWidget* parent = nullptr);
  ~AudioPanel() override;

  QString deviceMic() const { return deviceMic_; }
  QString deviceOutput() const { return deviceOutput_; }

 private:
  void fill() override;
  void levelRows();
  void advancedRows();

  DashboardController& controller_;
  QString deviceMic_ = QStringLiteral("mic_main");
  QString deviceOutput_ = QStringLiteral("speaker");
};

}  // namespace app::ui
