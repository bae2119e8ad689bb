#pragma once
// Count and time of automatic resumes from sleep, written by the main window.
#include <atomic>
#include <cstdint>

namespace host {

struct PowerResumeStats {
  std::atomic<uint64_t> lastResumeTick{0};  // monotonic ms; 0 before the first
  std::atomic<uint32_t> count{0};
};

PowerResumeStats& ResumeStats();
// Monotonic milliseconds (the system tick count).
uint64_t TickCountMs();

}  // namespace host
