/*
 * Turns two growing byte counters into Mbit/s rates with running statistics. While the meter runs,
 * a timer calls sample(), which awaits the counters, compares them with the stored baseline,
 * updates the three StreamStats, makes this reading the new baseline and emits changed(). The
 * first reading after start() or reset() only sets the baseline, so a rate needs two. A reading
 * that arrives while the meter is stopped or disposed is dropped.
 */
#include "app/services/links/throughput_meter.h"

namespace app {
namespace {

// Mbit/s between two counter readings; 0 when the counter did not grow.
double rateMbps(qint64 now, qint64 before, double seconds) {
  // Example: 62,500 more bytes in 0.5 s give 62,500 * 8 / 0.5 / 1e6 = 1 Mbit/s.
  if (now <= before) return 0;
  // In floating point: the difference of two 64-bit counters may not fit in 64 bits.
  return (static_cast<double>(now) - static_cast<double>(before)) * 8.0 / seconds / 1e6;
}

}  // namespace

std::optional<double> StreamStat::mean() const {
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

void StreamStat::update(bool active, double x) {
  current = x;
  if (!active) return;
  // The first active sample sets both ends; comparing with the initial 0 would hold min at 0.
  if (count == 0) {
    min = x;
    max = x;
  } else {
    if (x < min) min = x;
    if (x > max) max = x;
  }
  sum += x;
  ++count;
}

ThroughputMeter::ThroughputMeter(Sampler sampler, Clock& clock, QObject* parent)
    : QObject(parent), sampler_(std::move(sampler)), clock_(clock) {}

ThroughputMeter::~ThroughputMeter() { *alive_ = false; }

void ThroughputMeter::notify() {
  if (!disposed_) Q_EMIT changed();
}

void ThroughputMeter::start() {
  if (running_ || disposed_) return;
  running_ = true;
  baseline_.reset();
  timer_ = clock_.schedule(kPeriodMs, true, [this] { sample(); });
  notify();
}

void ThroughputMeter::stop() {
  timer_.reset();
  if (!running_) return;
  running_ = false;
  notify();
}

void ThroughputMeter::reset() {
  tx_ = {};
  rx_ = {};
  total_ = {};
  baseline_.reset();
  notify();
}

void ThroughputMeter::dispose() {
  timer_.reset();
  running_ = false;
  disposed_ = true;
}

QCoro::Task<void> ThroughputMeter::sample() {
  // While one read is pending, further ticks are skipped, not queued.
  if (busy_) co_return;
  busy_ = true;
  // Keeps the flag readable after the wait, when the meter may be gone; no member may be touched
  // before it is checked.
  auto alive = alive_;
  QPair<qint64, qint64> counters;
  try {
    counters = co_await sampler_();
  } catch (...) {
    // The sample is lost; the next tick reads again.
    if (*alive) busy_ = false;
    co_return;
  }
  if (!*alive) co_return;
  busy_ = false;
  if (!running_ || disposed_) co_return;
  const qint64 us = clock_.nowMs() * 1000;
  if (!baseline_) {
    baseline_ = Baseline{counters.first, counters.second, us};
    co_return;
  }
  // Keeps the divisor in rateMbps above zero; the baseline stays, so these bytes count in the next
  // rate.
  if (us - baseline_->us < 1) co_return;
  const double seconds = static_cast<double>(us - baseline_->us) / 1e6;
  const double txRate = rateMbps(counters.first, baseline_->tx, seconds);
  const double rxRate = rateMbps(counters.second, baseline_->rx, seconds);
  const bool active = txRate + rxRate > kActiveMbps;
  tx_.update(active, txRate);
  rx_.update(active, rxRate);
  total_.update(active, txRate + rxRate);
  baseline_ = Baseline{counters.first, counters.second, us};
  notify();
}

}  // namespace app
