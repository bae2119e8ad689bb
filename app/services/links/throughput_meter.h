#pragma once
// Rates of the link's two byte counters, sampled every 500 ms: current, minimum, mean and
// maximum in Mbit/s.
#include "app/common/clock.h"

#include <QObject>
#include <QPair>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace app {

struct StreamStat {
  double current = 0;
  double min = 0;
  double max = 0;
  double sum = 0;
  qint64 count = 0;

  // sum / count; none while count is 0.
  std::optional<double> mean() const;
  // current = x; only an active sample moves min, max, sum and count.
  void update(bool active, double x);
};

class ThroughputMeter : public QObject {
  Q_OBJECT

 public:
  // (transmitted bytes, received bytes) so far.
  using Sampler = std::function<QCoro::Task<QPair<qint64, qint64>>()>;
  static constexpr int kPeriodMs = 500;
  // A sample counts towards min, mean and max above this total (Mbit/s).
  static constexpr double kActiveMbps = 0.5;

  explicit ThroughputMeter(Sampler sampler, Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~ThroughputMeter() override;

  void start();
  void stop();
  void reset();
  // Stops for good; no further notifications.
  void dispose();

  const StreamStat& tx() const { return tx_; }
  const StreamStat& rx() const { return rx_; }
  const StreamStat& total() const { return total_; }
  bool running() const { return running_; }

 Q_SIGNALS:
  void changed();

 private:
  struct Baseline {
    qint64 tx;
    qint64 rx;
    qint64 us;
  };
  QCoro::Task<void> sample();
  void notify();

  Sampler sampler_;
  Clock& clock_;
  StreamStat tx_, rx_, total_;
  bool running_ = false;
  bool disposed_ = false;
  bool busy_ = false;
  std::optional<Baseline> baseline_;
  std::unique_ptr<TimerHandle> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
