#pragma once
// The thread that signals an event-driven stream's event once per period while it runs.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio/audio_client.h"

namespace platform::audio {

class PeriodTimer {
 public:
  PeriodTimer() = default;
  ~PeriodTimer() { Stop(); }
  PeriodTimer(const PeriodTimer&) = delete;
  PeriodTimer& operator=(const PeriodTimer&) = delete;

  // Signals at once, then every period, until Stop.
  void Start(AudioEvent* event, std::chrono::nanoseconds period);
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::audio
