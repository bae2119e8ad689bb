/*
 * Keeps the timing state for one noted candidate at a time: choose notes it, canTry gates the
 * attempt, attempted or threw records how the call went, and observe turns later status reports
 * into success, back-off or parking. Failure counts and nextTry_ belong to the noted candidate, so
 * choose has to run before canTry for the answer to fit. Parkings are kept per candidate and
 * survive a change of candidate.
 */
#include "app/link/routes/usb_aoa_retry_policy.h"

namespace app {

std::optional<QString> UsbAoaRetryPolicy::choose(const QStringList& candidates, qint64 now) {
  if (candidates.isEmpty()) {
    sessionUp();
    return std::nullopt;
  }
  for (auto it = parked_.begin(); it != parked_.end();) {
    // A parking made at 100000 ends at 160000; one whose device has left the list ends at once, so
    // replugging starts afresh.
    if (!candidates.contains(it.key()) || now - it.value() >= kParkMs) {
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& c : candidates) {
    if (parked_.contains(c)) continue;
    note(c);
    return c;
  }
  return std::nullopt;
}

bool UsbAoaRetryPolicy::canTry(const QString& candidate, qint64 now) const {
  return !stopped_ && !parked_.contains(candidate) && !inFlight_ && now >= nextTry_;
}

void UsbAoaRetryPolicy::attempted(qint64 now, bool started) {
  if (!started) {
    fail(now);
    return;
  }
  inFlight_ = true;
  // While the attempt is in flight this is the end of its window, which observe uses to judge an
  // idle state.
  nextTry_ = now + kAttemptWindowMs;
}

void UsbAoaRetryPolicy::threw(qint64 now) {
  ++failures_;
  inFlight_ = false;
  nextTry_ = now + kAfterThrowMs;
}

std::optional<QString> UsbAoaRetryPolicy::observe(const QString& state, const QString& error, qint64 now) {
  if (!inFlight_) return std::nullopt;
  if (state == QLatin1String("connected")) {
    inFlight_ = false;
    failures_ = 0;
    driverErrors_ = 0;
    return std::nullopt;
  }
  if (state == QLatin1String("error")) {
    inFlight_ = false;
    const bool driverError =
        error == QLatin1String("driver_not_installed") || error == QLatin1String("no_aoa_support");
    if (!driverError) {
      driverErrors_ = 0;
      fail(now);
      return std::nullopt;
    }
    if (!candidate_) {
      driverErrors_ = 0;
      fail(now);
      return std::nullopt;
    }
    ++driverErrors_;
    if (driverErrors_ >= kDriverErrorsToPark) {
      // Parking leaves nextTry_ and failures_ alone; retryAt reads the parking time instead.
      parked_.insert(*candidate_, now);
      return error;
    }
    fail(now);
    return std::nullopt;
  }
  if (state == QLatin1String("idle")) {
    // Idle inside the window may just mean the attempt has not shown up in the status yet, so it
    // counts as a failure only from nextTry_ on.
    if (now < nextTry_) return std::nullopt;
    inFlight_ = false;
    fail(now);
  }
  return std::nullopt;
}

std::optional<qint64> UsbAoaRetryPolicy::retryAt() const {
  if (stopped_ || !candidate_) return std::nullopt;
  if (auto it = parked_.constFind(*candidate_); it != parked_.constEnd()) return it.value() + kParkMs;
  if (!inFlight_ && failures_ > 0) return nextTry_;
  return std::nullopt;
}

void UsbAoaRetryPolicy::stopUntilUnplug() {
  stopped_ = true;
  inFlight_ = false;
}

void UsbAoaRetryPolicy::sessionUp() {
  candidate_.reset();
  failures_ = 0;
  driverErrors_ = 0;
  inFlight_ = false;
  stopped_ = false;
  parked_.clear();
}

void UsbAoaRetryPolicy::note(const QString& candidate) {
  // The same candidate keeps its back-off across repeated choose calls; another one starts with no
  // wait.
  if (candidate_ == candidate) return;
  candidate_ = candidate;
  failures_ = 0;
  driverErrors_ = 0;
  nextTry_ = 0;
}

void UsbAoaRetryPolicy::fail(qint64 now) {
  ++failures_;
  // Failures at 100000, 105000 and 120000 set nextTry_ to 105000, 120000 and 180000.
  const qint64 wait = failures_ == 1 ? kFirstFailureMs : failures_ == 2 ? kSecondFailureMs : kLaterFailureMs;
  nextTry_ = now + wait;
}

}  // namespace app
