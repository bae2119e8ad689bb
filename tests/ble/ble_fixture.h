#pragma once
// The Bluetooth LE plugin on the simulated air of a private system root, with a clock that
// moves only when the test says so and the plugin's log lines kept in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/method_channel.h"
#include "host/links/ble/ble_plugin.h"
#include "platform/radio/bluetooth_air.h"
#include "tests/support/temp_root.h"

namespace ble_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using Status = platform::ble::GattServiceProviderAdvertisementStatus;
using platform::ble::BluetoothError;
namespace air = platform::ble::air;

// Sleepers wait until the test moves time past their end, or until Close.
class TestBleClock : public host::BleClock {
 public:
  int64_t NowMs() override;
  bool SleepMs(int64_t ms) override;

  void Advance(int64_t ms);
  // The lengths asked for by the threads sleeping now (those not yet due), sorted.
  std::vector<int64_t> Sleeps();
  int Count(int64_t ms) {
    const auto v = Sleeps();
    return static_cast<int>(std::count(v.begin(), v.end(), ms));
  }
  // Waits (real time, bounded) until pred holds for the current sleeps.
  bool WaitSleeps(const std::function<bool(const std::vector<int64_t>&)>& pred, int limitMs = 20000);
  // Waits until n threads sleep for ms.
  bool WaitSleeping(int64_t ms, int n = 1) {
    return WaitSleeps([&](const std::vector<int64_t>& v) { return std::count(v.begin(), v.end(), ms) == n; });
  }
  void Close();

 private:
  struct Sleeper {
    int64_t due;
    int64_t ms;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_ = 5'000'000;
  uint64_t next_ = 0;
  bool closed_ = false;
  std::map<uint64_t, Sleeper> sleepers_;
};

// Polls cond (real time, bounded) until it holds; returns cond().
bool WaitFor(const std::function<bool()>& cond, int limitMs = 20000);

class BleTest : public TempRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  MethodReply Call(const std::string& method, EncodableMap args = {});
  EncodableMap Status();
  std::string Phase();
  bool Advertising();
  std::vector<std::string> Requests();
  std::vector<std::string> Lines();
  int CountLines(const std::string& prefix);
  bool HasLine(const std::string& prefix) { return CountLines(prefix) > 0; }
  void ClearLines();
  // start_advertise with the host info, then waits for the Started status.
  void StartAndWait(const std::string& hostInfo = "{\"id\":\"host\"}");
  // The first advertisement of the pairing service on the air (waits for it).
  air::Advertisement FindService();
  // A central of that device id connected to the service.
  std::unique_ptr<air::Central> Connect(const std::string& deviceId);
  // Moves the clock on by ms; the watchdog's turns on the way run one at a time, so what
  // it does never races with what the other sleepers do.
  void Run(int64_t ms);
  std::string ReadText(air::Central& c, const char* uuid);
  int JournalCount(const std::string& prefix);

  std::shared_ptr<TestBleClock> clock_;
  std::shared_ptr<host::BleServiceState> state_;
  engine::BinaryMessenger messenger_;
  std::unique_ptr<host::BlePlugin> plugin_;
  int64_t dogDue_ = 0;  // when the watchdog wakes next (0: not started)

 private:
  std::mutex linesMu_;
  std::vector<std::string> lines_;
};

}  // namespace ble_test
