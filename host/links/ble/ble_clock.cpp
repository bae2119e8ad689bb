#include "host/links/ble/ble_clock.h"

#include <chrono>
#include <thread>

namespace host {
namespace {

class SteadyClock : public BleClock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool SleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
};

}  // namespace

std::shared_ptr<BleClock> SteadyBleClock() {
  // Never destroyed: detached workers sleep on it while the process ends.
  static auto* clock = new std::shared_ptr<BleClock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace host
