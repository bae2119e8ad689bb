#pragma once
// The Audio mode's workspace: two channel columns of equal width side by side, the device's
// microphone arriving at the PC on the left and the PC's sound sent to the device on the right,
// each a meter card over its equaliser card. It re-reads the controller on every change; the
// level texts and meters follow the controller's levels on their own.
//
// Lifetime: made by the host screen's audio mode with the controller, which outlives it.
#include <QWidget>

#include "app/services/audio/eq_settings.h"
#include "app/ui/audio/meter/live_meter.h"

namespace app {
class DashboardController;
}

namespace app::ui {

class ChannelColumn;

class AudioWorkspace : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kEdge = 20;
  static constexpr int kGap = 16;

  explicit AudioWorkspace(DashboardController& controller, QWidget* parent = nullptr);
  ~AudioWorkspace() override;

  // The controller's levels of a channel as a meter's feed.
  static LevelsFeed feedOf(DashboardController& controller, EqTarget target);

  ChannelColumn* micColumn() const { return mic_; }
  ChannelColumn* speakerColumn() const { return speaker_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void rebuild();
  void place();

  DashboardController& controller_;
  ChannelColumn* mic_;
  ChannelColumn* speaker_;
};

}  // namespace app::ui
