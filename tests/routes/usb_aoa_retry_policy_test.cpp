// Back-off of the automatic USB accessory connection.
#include "app/link/routes/usb_aoa_retry_policy.h"

#include <gtest/gtest.h>

using app::UsbAoaRetryPolicy;

namespace {

// Steps the retry policy through made-up times and checks when the accessory may be tried again.
// The usual round is choose, canTry, attempted and then observe, where a failure sets the time
// from which canTry says yes. A third driver error in a row parks the device instead, while an
// empty device list or a session clears what was gathered. Time is a plain millisecond argument,
// so nothing waits, and each test builds its own policy, so no state passes between tests.
const QString kDev = "6353:20194";
const QString kOther = "1234:5678";

// One attempt at now that the native side started, then a state seen later.
std::optional<QString> attemptThen(UsbAoaRetryPolicy& p, qint64 now, const QString& state, const QString& error,
                                   qint64 seenAt) {
  // The caller must pick a time at which the device is neither parked nor still waiting, or these
  // checks fail.
  EXPECT_EQ(p.choose({kDev}, now), kDev);
  EXPECT_TRUE(p.canTry(kDev, now));
  p.attempted(now, true);
  EXPECT_FALSE(p.canTry(kDev, now)) << "in flight";
  // Holds a value when the error parked the device and is empty after a plain failure.
  return p.observe(state, error, seenAt);
}

}  // namespace

TEST(UsbAoaRetryPolicy, FailuresWaitFiveThenFifteenThenSixtySeconds) {
  UsbAoaRetryPolicy p;
  qint64 now = 1'000'000;
  const qint64 waits[] = {5'000, 15'000, 60'000, 60'000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(attemptThen(p, now, "error", "aoa_handshake_failed", now + 1000));
    EXPECT_FALSE(p.inFlight());
    EXPECT_EQ(p.failures(), i + 1);
    // The wait runs from when the error was seen, not from the attempt. Round one: tried at
    // 1'000'000, seen at 1'001'000, retry at 1'006'000. Round two: seen at 1'007'000, retry at
    // 1'022'000.
    const qint64 retry = now + 1000 + waits[i];
    EXPECT_EQ(p.retryAt(), retry);
    EXPECT_FALSE(p.canTry(kDev, retry - 1));
    EXPECT_TRUE(p.canTry(kDev, retry));
    now = retry;
  }
  // A success clears the count.
  attemptThen(p, now, "connected", "", now + 500);
  EXPECT_EQ(p.failures(), 0);
  EXPECT_EQ(p.retryAt(), std::nullopt);
}

TEST(UsbAoaRetryPolicy, AnIdleDeviceCountsAsFailedOnlyAfterTheTwelveSecondWindow) {
  UsbAoaRetryPolicy p;
  EXPECT_FALSE(attemptThen(p, 0, "idle", "", 11'999));
  EXPECT_TRUE(p.inFlight());
  EXPECT_EQ(p.retryAt(), std::nullopt) << "nothing to count down while in flight";
  EXPECT_FALSE(p.observe("connecting", "", 30'000));
  EXPECT_TRUE(p.inFlight()) << "other states change nothing";
  // The same attempt, started at 0, seen idle one millisecond later than in the first check: now
  // it fails, and 12'000 + 5'000 gives 17'000.
  p.observe("idle", "", 12'000);
  EXPECT_FALSE(p.inFlight());
  EXPECT_EQ(p.failures(), 1);
  EXPECT_EQ(p.nextTry(), 17'000);
}

TEST(UsbAoaRetryPolicy, ThrowsAndRefusedStartsAreFailures) {
  UsbAoaRetryPolicy p;
  ASSERT_EQ(p.choose({kDev}, 0), kDev);
  p.threw(100);
  EXPECT_EQ(p.failures(), 1);
  // A throw counts as a failure but waits 30 s, not the 5 s of a first failure. The refused start
  // after it is failure two and waits the normal 15 s: 30'100 + 15'000.
  EXPECT_EQ(p.retryAt(), 30'100);
  p.attempted(30'100, false);
  EXPECT_EQ(p.failures(), 2);
  EXPECT_EQ(p.retryAt(), 45'100);
  EXPECT_FALSE(p.inFlight());
  // States are not looked at while nothing is in flight.
  EXPECT_FALSE(p.observe("error", "driver_not_installed", 50'000));
  EXPECT_EQ(p.driverErrors(), 0);
}

TEST(UsbAoaRetryPolicy, ThirdDriverErrorInARowParksForSixtySecondsAndAgainAtOnce) {
  UsbAoaRetryPolicy p;
  qint64 now = 0;
  EXPECT_FALSE(attemptThen(p, now, "error", "driver_not_installed", now + 100));
  now = *p.retryAt();
  EXPECT_FALSE(attemptThen(p, now, "error", "no_aoa_support", now + 100));
  now = *p.retryAt();
  // Errors seen at 100 and 5'200 give retries at 5'100 and 20'200, so the third is seen at 20'300
  // and parks the device until 80'300.
  const qint64 parkedAt = now + 100;
  EXPECT_EQ(attemptThen(p, now, "error", "driver_not_installed", parkedAt), "driver_not_installed");
  EXPECT_EQ(p.failures(), 2) << "the parking error is not counted as a failure";
  EXPECT_TRUE(p.isParked(kDev));
  EXPECT_EQ(p.retryAt(), parkedAt + 60'000);
  // Time alone does not free the device for canTry; a later choose does, as q shows below.
  EXPECT_FALSE(p.canTry(kDev, parkedAt + 70'000));
  EXPECT_EQ(p.choose({kDev}, parkedAt + 59'999), std::nullopt);
  // Another device is offered meanwhile and starts afresh.
  EXPECT_EQ(p.choose({kDev, kOther}, parkedAt + 1000), kOther);
  EXPECT_EQ(p.failures(), 0);
  EXPECT_EQ(p.choose({kDev}, parkedAt + 2000), std::nullopt) << "still parked";

  // After the minute the device comes back with its counters kept...
  UsbAoaRetryPolicy q;
  now = 0;
  for (int i = 0; i < 3; ++i) {
    attemptThen(q, now, "error", "driver_not_installed", now + 100);
    now = q.retryAt().value_or(now);
  }
  ASSERT_TRUE(q.isParked(kDev));
  const qint64 back = now + 60'000;
  EXPECT_EQ(q.choose({kDev}, back), kDev);
  EXPECT_FALSE(q.isParked(kDev));
  EXPECT_EQ(q.driverErrors(), 3);
  EXPECT_TRUE(q.canTry(kDev, back + 60'000));
  q.attempted(back + 60'000, true);
  // ...so one more such error parks it again at once.
  EXPECT_EQ(q.observe("error", "no_aoa_support", back + 60'100), "no_aoa_support");
  EXPECT_TRUE(q.isParked(kDev));
}

TEST(UsbAoaRetryPolicy, OtherErrorsBreakTheDriverErrorRun) {
  UsbAoaRetryPolicy p;
  qint64 now = 0;
  const char* errors[] = {"driver_not_installed", "driver_not_installed", "accessory_open_failed",
                          "driver_not_installed", "driver_not_installed"};
  for (const char* e : errors) {
    EXPECT_FALSE(attemptThen(p, now, "error", e, now + 100)) << e;
    now = *p.retryAt();
  }
  // The third error set the run back to zero. Without that, the fourth entry would have been the
  // third driver error and parked the device.
  EXPECT_EQ(p.driverErrors(), 2);
  EXPECT_FALSE(p.isParked(kDev));
}

TEST(UsbAoaRetryPolicy, StopHoldsUntilUnplugOrSession) {
  UsbAoaRetryPolicy p;
  attemptThen(p, 0, "error", "x", 100);
  p.stopUntilUnplug();
  EXPECT_TRUE(p.stopped());
  EXPECT_EQ(p.retryAt(), std::nullopt);
  // choose still names a stopped device; canTry is what holds it back, however late it is.
  EXPECT_EQ(p.choose({kDev}, 999'999), kDev);
  EXPECT_FALSE(p.canTry(kDev, 999'999));
  // The device is unplugged: an empty list resets everything.
  EXPECT_EQ(p.choose({}, 1'000'000), std::nullopt);
  EXPECT_FALSE(p.stopped());
  EXPECT_EQ(p.candidate(), std::nullopt);
  EXPECT_EQ(p.failures(), 0);
  EXPECT_EQ(p.choose({kDev}, 1'000'000), kDev);
  EXPECT_TRUE(p.canTry(kDev, 1'000'000));

  p.attempted(1'000'000, true);
  p.stopUntilUnplug();
  EXPECT_FALSE(p.inFlight());
  p.sessionUp();
  EXPECT_FALSE(p.stopped());
  EXPECT_EQ(p.candidate(), std::nullopt);
}

TEST(UsbAoaRetryPolicy, DriverErrorWithoutCandidateIsAPlainFailure) {
  UsbAoaRetryPolicy p;
  // No choose came first, so there is no device to park or to count driver errors for.
  p.attempted(0, true);
  EXPECT_FALSE(p.observe("error", "driver_not_installed", 10));
  EXPECT_EQ(p.failures(), 1);
  EXPECT_EQ(p.driverErrors(), 0);
  EXPECT_EQ(p.retryAt(), std::nullopt) << "no candidate to show";
}
