#pragma once
// What a live level meter shows, apart from any widget: the latest spectrum resampled to 96
// points, the 96 shown points easing towards it (30 ms up, 140 ms down), a peak per point held
// for 1.2 s and then falling at 0.9 of full scale a second, and the history following its
// target. It also decides whether its frame ticker runs: new levels start it, and it stops on
// the second silent frame after them.
#include <QtGlobal>

#include <array>
#include <vector>

namespace app {
class AudioLevels;
}

namespace app::ui {

class LiveMeterState {
 public:
  static constexpr int kPoints = 96;
  static constexpr double kRiseSeconds = 0.03;
  static constexpr double kFallSeconds = 0.14;
  static constexpr double kPeakHoldSeconds = 1.2;
  static constexpr double kPeakFallPerSecond = 0.9;
  static constexpr double kMaxStepSeconds = 0.1;
  static constexpr double kFirstStepSeconds = 1.0 / 60;
  static constexpr double kSilence = 0.002;

  using Points = std::array<double, kPoints>;

  // The bands resampled linearly to 96 points in 0..1 (a band that is not a number counts as 0).
  static Points upsample(const std::vector<double>& bands);

  // New levels: new targets; the ticker starts when it is not running.
  void onLevels(const AudioLevels& levels);
  // One frame, elapsedSeconds after the ticker started.
  void onTick(double elapsedSeconds);
  // A new configuration of the meter: the painter repaints.
  void touch() { ++repaint_; }

  bool tickerRunning() const { return running_; }
  // Bumped on every frame; the painter repaints when it changes.
  int repaintCounter() const { return repaint_; }
  const Points& target() const { return target_; }
  const Points& shown() const { return shown_; }
  const Points& peak() const { return peak_; }
  const Points& peakHoldUntil() const { return holdUntil_; }
  const std::vector<double>& historyTarget() const { return historyTarget_; }
  const std::vector<double>& historyShown() const { return historyShown_; }
  bool quiet() const { return quiet_; }

 private:
  Points target_{};
  Points shown_{};
  Points peak_{};
  Points holdUntil_{};
  std::vector<double> historyTarget_;
  std::vector<double> historyShown_;
  double lastTick_ = 0;
  bool quiet_ = false;
  bool running_ = false;
  int repaint_ = 0;
};

}  // namespace app::ui
