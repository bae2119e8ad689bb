#pragma once
// The record of the Bluetooth LE pairing service: one per process in the product (tests make
// their own). The texts and maps are guarded by mu; the atomics are read and changed without
// it; the provider and characteristic references by refsMu (the creation and stop jobs swap
// them, the delayed restarts and the watchdog read copies).
//
// Lifetimes: the plugin, every worker and every handler hold the record (handlers weakly), so
// it outlives the plugin; the product's record is never destroyed. Workers are detached; the
// creation, stop and recreation jobs run one at a time, in the order requested.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/links/ble/ble_clock.h"
#include "host/links/ble/ble_requests.h"
#include "platform/radio/bluetooth.h"

namespace host {

struct BleServiceState : std::enable_shared_from_this<BleServiceState> {
  using LogSink = std::function<void(std::string_view line)>;
  // A time no tick count reaches: "never happened".
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;

  // clock: the supervision's; log: where the lines go (the process log when empty).
  explicit BleServiceState(std::shared_ptr<BleClock> clock = SteadyBleClock(), LogSink log = {});
  // The product's record (never destroyed).
  static std::shared_ptr<BleServiceState> Process();

  // Under mu.
  std::mutex mu;
  bool advertising = false;
  std::string phase;
  std::string hostInfo;
  std::string lastClientRequest;
  ClientRequestBook clientRequests;
  std::map<std::string, platform::ble::GattSession> connections;
  std::string state;
  std::string error;
  RefusalLog refusals;

  std::atomic<bool> wanted{false};
  std::atomic<int32_t> generation{0};
  std::atomic<bool> restartPending{false};
  std::atomic<int32_t> restartAttempts{0};
  std::atomic<int32_t> consecutiveRecreations{0};
  std::atomic<bool> bouncing{false};
  std::atomic<int32_t> abortCount{0};
  std::atomic<int64_t> lastAbort{kNever};
  std::atomic<int64_t> lastRecreation{kNever};
  std::atomic<int32_t> radioBounces{0};
  std::atomic<bool> radioDenied{false};
  std::atomic<bool> watchdogStarted{false};

  // Under refsMu.
  std::mutex refsMu;
  platform::ble::GattServiceProvider provider;
  platform::ble::EventToken providerStatusToken = 0;
  platform::ble::GattLocalCharacteristic hostInfoChar;
  platform::ble::GattLocalCharacteristic clientReqChar;
  platform::ble::GattLocalCharacteristic stateChar;

  platform::ble::GattServiceProvider CurrentProvider() {
    std::lock_guard lock(refsMu);
    return provider;
  }

  const std::shared_ptr<BleClock> clock;
  void Log(std::string_view line) const;

  // A detached worker holding the record.
  void Spawn(std::function<void(const std::shared_ptr<BleServiceState>&)> work);
  // A creation, stop or recreation job, after the ones requested before it.
  void Enqueue(std::function<void(const std::shared_ptr<BleServiceState>&)> job);
  // Waits (real time, bounded) until no worker runs; false when some still do. For tests and
  // the bench: the watchdog counts until its clock is closed.
  bool WaitIdle(int limitMs);
  int LiveWorkers();
  // A creation, stop or recreation job runs or waits.
  bool JobsPending();

 private:
  void RunJobs();

  const LogSink log_;
  std::mutex workMu_;
  std::condition_variable workCv_;
  int live_ = 0;
  bool runner_ = false;
  std::deque<std::function<void(const std::shared_ptr<BleServiceState>&)>> jobs_;
};

}  // namespace host
