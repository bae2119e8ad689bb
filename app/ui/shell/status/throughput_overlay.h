#pragma once
// The card that measures the streams' I/O bandwidth against the USB 2.0 ceiling: current,
// minimum, mean and maximum of sending, receiving and the total, redrawn on every sample.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace app {
class ThroughputMeter;
struct StreamStat;
}  // namespace app

class QLabel;

namespace app::ui {

class HoverIconButton;

class ThroughputOverlay : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 420;
  static constexpr int kMargin = 8;
  static constexpr double kCeilingMbps = 300.0;

  // The meter outlives the card (the controller owns it); close stops it.
  ThroughputOverlay(ThroughputMeter* meter, std::function<void()> close, QWidget* parent = nullptr);

  // One decimal.
  static QString cell(double mbps);
  // "—" until a sample was counted.
  static QString cell(const std::optional<double>& mbps);
  // The footer before any counted sample (none) or with the total's peak.
  static QString footerText(std::optional<double> totalMax);
  // The peak's verdict: true past the ceiling (300.0 itself is within it).
  static bool overCeiling(double totalMax) { return totalMax > kCeilingMbps; }

  // The table as shown: rows sending, receiving, total; columns current, min, mean, max.
  QString text(int row, int column) const;
  QString footer() const;
  HoverIconButton* resetButton() const { return reset_; }
  HoverIconButton* closeButton() const { return close_; }
  bool liveDotOn() const;

 private:
  void refresh();

  QPointer<ThroughputMeter> meter_;
  QWidget* liveDot_;
  QLabel* cells_[3][4];
  QLabel* footer_;
  QLabel* verdict_;
  HoverIconButton* reset_;
  HoverIconButton* close_;
};

}  // namespace app::ui
