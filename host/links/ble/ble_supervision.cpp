// Keeping the pairing service advertising: status events, the restart ladder, the watchdog,
// provider recreation and the radio bounce.
#include <algorithm>
#include <cstdio>

#include "host/links/ble/ble_plugin.h"
#include "platform/process/com.h"

namespace host {

namespace ble = platform::ble;
using Status = ble::GattServiceProviderAdvertisementStatus;

namespace {

// Advertising without all of its data still counts as on, so it triggers no restart.
bool On(Status s) { return s == Status::Started || s == Status::StartedWithoutAllAdvertisementData; }

// The unsigned cast prints a negative code as its 32-bit pattern: -1 gives "ffffffff".
std::string Hex(int32_t hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<uint32_t>(hr));
  return buf;
}

}  // namespace

// Sorts a status change into three paths: on resets the ladder, Stopped climbs it, and Aborted
// climbs it or, when repeated, bounces the radio. Other statuses are only recorded and logged.
void BlePlugin::OnAdvertisementStatusChanged(const std::shared_ptr<BleServiceState>& sp, int32_t g,
                                             const ble::GattServiceProviderAdvertisementStatusChangedEventArgs& args) {
  BleServiceState& s = *sp;
  const Status st = args.Status;
  const int32_t n = static_cast<int32_t>(st);
  {
    std::lock_guard lock(s.mu);
    s.advertising = On(st);
    s.phase = "advertise status=" + std::to_string(n);
  }
  // An event from an earlier generation must not restart anything for the present one.
  if (g != s.generation.load()) return;
  s.Log("[ble " + TimeStamp() + "] advertise status=" + std::to_string(n) +
        (On(st) ? " (dang phat)" : st == Status::Aborted ? " (ABORTED - radio/stack BT tu huy)" : " (DUNG)"));
  if (On(st)) {
    s.restartAttempts = 0;
    return;
  }
  if (!s.wanted.load()) return;
  if (st == Status::Stopped) return ScheduleAdvertiseRestart(sp, g);
  if (st != Status::Aborted) return;
  const int64_t now = s.clock->NowMs();
  // The window runs from the previous abort: one at 10 s and one at 100 s are 90 s apart and count
  // 2, while a gap of 120 s or more starts again at 1. kNever is half the minimum so that this
  // subtraction cannot overflow on the first abort.
  const int32_t count = now - s.lastAbort.load() >= kAbortWindowMs ? 1 : s.abortCount.load() + 1;
  s.abortCount = count;
  s.lastAbort = now;
  s.Log("[ble " + TimeStamp() + "] Aborted lan " + std::to_string(count) + " trong 2 phut (bouncing=" +
        (s.bouncing.load() ? "1" : "0") + ")");
  // The count is tested first, so a single abort does not claim the flag. The exchange lets one
  // bounce run at a time; aborts arriving during it take the ladder below.
  if (count >= 2 && !s.bouncing.exchange(true)) {
    s.Log("[ble] Aborted " + std::to_string(count) + " lan trong 2 phut -> da radio Bluetooth roi dung lai");
    s.Spawn([](const std::shared_ptr<BleServiceState>& st2) { BounceAndRecreate(st2); });
    return;
  }
  ScheduleAdvertiseRestart(sp, g);
}

void BlePlugin::ScheduleAdvertiseRestart(const std::shared_ptr<BleServiceState>& sp, int32_t g) {
  BleServiceState& s = *sp;
  // One restart waits at a time, so a status event and the watchdog reporting the same stop do not
  // both climb the ladder.
  if (s.restartPending.exchange(true)) return;
  const int32_t k = s.restartAttempts.fetch_add(1);
  // fetch_add returned the old count: the first attempt waits 1000 ms, the second 2000, and from
  // the fifth on the clamp holds it at 30000.
  const int64_t delay = kRestartLadderMs[std::clamp(k, 0, 4)];
  s.Spawn([g, delay](const std::shared_ptr<BleServiceState>& st) { RestartAdvertising(st, g, delay); });
}

void BlePlugin::RestartAdvertising(const std::shared_ptr<BleServiceState>& sp, int32_t g, int64_t delayMs) {
  BleServiceState& s = *sp;
  platform::ComScope com(platform::Apartment::Mta);
  const bool slept = s.clock->SleepMs(delayMs);
  // Released before any return below; left set, it would block every later restart. It also lets a
  // failure of this attempt schedule the next one.
  s.restartPending = false;
  // The service may have been stopped or started anew during the sleep, so both are checked only
  // now.
  if (!slept || !s.wanted.load() || g != s.generation.load()) return;
  ble::GattServiceProvider provider = s.CurrentProvider();
  if (!provider) return;
  try {
    // The provider may have recovered by itself during the delay.
    if (On(provider.AdvertisementStatus())) return;
    provider.StartAdvertising({true, true});
    s.Log("[ble] advertise: bat lai sau " + std::to_string(delayMs) + "ms");
  } catch (...) {
    s.Log("[ble] advertise: bat lai loi -> dung lai provider");
    RestartProvider(sp, false);
  }
}

void BlePlugin::AdvertiseWatchdog(const std::shared_ptr<BleServiceState>& sp) {
  BleServiceState& s = *sp;
  platform::ComScope com(platform::Apartment::Mta);
  // Sleeping in the condition means each continue waits a full period, and a sleep that returns
  // false ends the worker.
  while (s.clock->SleepMs(kWatchdogPeriodMs)) {
    if (!s.wanted.load()) continue;
    ble::GattServiceProvider provider = s.CurrentProvider();
    if (!provider) continue;
    try {
      const Status st = provider.AdvertisementStatus();
      if (st == Status::Stopped || st == Status::Aborted) {
        s.Log("[ble] watchdog: advertise status=" + std::to_string(static_cast<int32_t>(st)) + " -> bat lai");
        // Catches stops for which no event led to a restart. It takes the current generation, so
        // only a change during the delay cancels the attempt.
        ScheduleAdvertiseRestart(sp, s.generation.load());
      }
    } catch (...) {
      // Tried again next period.
    }
  }
}

// Decides whether a recreation is due and queues it; nothing is rebuilt on the calling worker.
// With force, the 30 s gap and the pairing check are skipped, but host info and wanted are still
// required.
void BlePlugin::RestartProvider(const std::shared_ptr<BleServiceState>& sp, bool force) {
  BleServiceState& s = *sp;
  const int64_t now = s.clock->NowMs();
  if (!force && now - s.lastRecreation.load() < kRecreationGapMs) return;
  std::string hostInfo;
  {
    std::lock_guard lock(s.mu);
    // A pairing in progress keeps its provider.
    if (!force && !s.state.empty() && s.state != "{}") return;
    hostInfo = s.hostInfo;
  }
  if (hostInfo.empty() || !s.wanted.load()) return;
  // Set only once every check has passed, so a refused call does not push the next permitted
  // recreation further away.
  s.lastRecreation = now;
  const int32_t n = ++s.consecutiveRecreations;
  s.Log("[ble] dung lai GattServiceProvider (lan " + std::to_string(n) + " lien tiep)");
  // Behind the jobs already asked for; a stop or start meanwhile makes it moot.
  const int32_t g = s.generation.load();
  s.Enqueue([hostInfo, n, g](const std::shared_ptr<BleServiceState>& st) {
    if (!st->wanted.load() || st->generation.load() != g) return;
    RecreateService(st, hostInfo, n);
  });
}

void BlePlugin::RecreateService(const std::shared_ptr<BleServiceState>& sp, const std::string& hostInfo, int32_t n) {
  BleServiceState& s = *sp;
  platform::ComScope com(platform::Apartment::Mta);
  // Recreations 1 and 2 in a row only rebuild the service; the third bounces the radio first and
  // restarts the count. This runs in the job queue, so later jobs wait through the bounce.
  if (n > 2) {
    BounceRadio(s);
    s.consecutiveRecreations = 0;
  }
  CreateService(sp, hostInfo);
}

void BlePlugin::BounceAndRecreate(const std::shared_ptr<BleServiceState>& sp) {
  BleServiceState& s = *sp;
  platform::ComScope com(platform::Apartment::Mta);
  BounceRadio(s);
  // With the count at zero, the next abort counts 1 and goes to the ladder instead of straight
  // into another bounce.
  s.abortCount = 0;
  // Cleared whether or not the bounce worked, since BounceRadio catches its own failures;
  // otherwise no later bounce could start.
  s.bouncing = false;
  RestartProvider(sp, true);
}

// Turns the first Bluetooth radio off and on again, blocking its worker for at least the two
// pauses, 6.5 s together, when they run in full. The counter includes attempts that were denied or
// found no radio.
void BlePlugin::BounceRadio(BleServiceState& s) {
  ++s.radioBounces;
  ble::Radio turnedOff;
  try {
    const ble::RadioAccessStatus access = ble::Radio::RequestAccessAsync().get();
    if (access != ble::RadioAccessStatus::Allowed) {
      s.radioDenied = true;
      s.Log("[ble] radio: khong duoc phep dieu khien (" + std::to_string(static_cast<int32_t>(access)) +
            ") - can bat 'Cho phep app dieu khien radio' trong Privacy");
      return;
    }
    for (ble::Radio& radio : ble::Radio::GetRadiosAsync().get()) {
      if (radio.Kind() != ble::RadioKind::Bluetooth) continue;
      s.Log("[ble] radio Bluetooth: TAT -> BAT (advertise Aborted lap)");
      // Remembered before the switch is asked for, so a failure in any of the next steps still
      // reaches the recovery below.
      turnedOff = radio;
      radio.SetStateAsync(ble::RadioState::Off).get();
      // The result is ignored on purpose of order: even if the sleep is cut short, the radio must
      // be turned on again.
      s.clock->SleepMs(kRadioOffMs);
      radio.SetStateAsync(ble::RadioState::On).get();
      turnedOff = {};
      s.clock->SleepMs(kRadioSettleMs);
      return;
    }
    s.Log("[ble] radio: khong thay radio Bluetooth");
  } catch (const ble::RuntimeError& e) {
    s.Log("[ble] radio bounce loi: 0x" + Hex(e.hr()));
  } catch (...) {
    s.Log("[ble] radio bounce loi khong xac dinh");
  }
  // A radio this bounce turned off is not left off.
  if (turnedOff) {
    // Reached with a radio only after an exception between off and on; a second failure is
    // swallowed so that the caller can still clear its flags.
    try {
      turnedOff.SetStateAsync(ble::RadioState::On).get();
    } catch (...) {
    }
  }
}

}  // namespace host
