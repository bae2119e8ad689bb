/*
 * Reads the monotonic clock as a nanosecond count, unless a test has installed its own source in
 * gSource, which each read checks first.
 */
#include "platform/base/perf_counter.h"

#include <time.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<int64_t (*)()> gSource{nullptr};

}  // namespace

int64_t QueryPerformanceCounter() {
  if (auto* source = gSource.load(std::memory_order_acquire)) return source();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t QueryPerformanceFrequency() { return 1000000000LL; }

void SetPerformanceCounterForTest(int64_t (*source)()) { gSource.store(source, std::memory_order_release); }

}  // namespace platform
