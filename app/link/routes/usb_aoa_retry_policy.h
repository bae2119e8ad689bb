#pragma once
// Back-off for the automatic accessory connection of a plugged-in USB device.
// Times are the caller's milliseconds.
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

class UsbAoaRetryPolicy {
 public:
  static constexpr qint64 kAttemptWindowMs = 12'000;
  static constexpr qint64 kAfterThrowMs = 30'000;
  static constexpr qint64 kFirstFailureMs = 5'000;
  static constexpr qint64 kSecondFailureMs = 15'000;
  static constexpr qint64 kLaterFailureMs = 60'000;
  static constexpr qint64 kParkMs = 60'000;
  static constexpr int kDriverErrorsToPark = 3;

  // Empty list: full reset, none. Otherwise forgets stale parkings and answers the first
  // listed candidate that is not parked (noting it), or none.
  std::optional<QString> choose(const QStringList& candidates, qint64 now);
  bool canTry(const QString& candidate, qint64 now) const;
  // The native side was asked to connect; started = its answer.
  void attempted(qint64 now, bool started);
  // The connect call threw.
  void threw(qint64 now);
  // Fed with the USB host status; answers the reason when the candidate was just parked.
  std::optional<QString> observe(const QString& state, const QString& error, qint64 now);
  // When the next attempt may come, for the screens.
  std::optional<qint64> retryAt() const;
  void stopUntilUnplug();
  void sessionUp();

  const std::optional<QString>& candidate() const { return candidate_; }
  int failures() const { return failures_; }
  int driverErrors() const { return driverErrors_; }
  bool inFlight() const { return inFlight_; }
  bool stopped() const { return stopped_; }
  qint64 nextTry() const { return nextTry_; }
  bool isParked(const QString& candidate) const { return parked_.contains(candidate); }

 private:
  void note(const QString& candidate);
  void fail(qint64 now);

  std::optional<QString> candidate_;
  int failures_ = 0;
  bool inFlight_ = false;
  qint64 nextTry_ = 0;
  QMap<QString, qint64> parked_;
  int driverErrors_ = 0;
  bool stopped_ = false;
};

}  // namespace app
