#pragma once
// The performance counter: nanoseconds of the monotonic clock, the same in every process of the
// machine, so stamps one process writes into shared memory age correctly in another.
#include <cstdint>

namespace platform {

int64_t QueryPerformanceCounter();
// Ticks per second: 1,000,000,000.
int64_t QueryPerformanceFrequency();

// Tests: replaces this process's counter (nullptr restores the clock).
void SetPerformanceCounterForTest(int64_t (*source)());

}  // namespace platform
