#pragma once
// Process-wide values of the runner that other threads read.
#include <atomic>

namespace host {

struct HostRuntime {
  // Written once before the watchdog starts; only read afterwards.
  std::atomic<bool> side{false};
  std::atomic<bool> windowExists{false};
  // Mirrors of the main window's state, kept by the window on the platform thread.
  std::atomic<bool> windowShown{false};
  std::atomic<bool> windowMinimized{false};
  // Read by the watchdog's restart: the window was visible and not minimised.
  std::atomic<bool> windowVisible{true};
};

HostRuntime& Runtime();

// Name of the UI engine in log lines.
inline constexpr const char* kEngineName = "engine";

}  // namespace host
