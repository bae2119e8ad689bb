#pragma once
// Small pieces shared by the group-owner, legacy-group and WLAN routines of the Wi-Fi Direct
// plugin: a turn-taking lock whose waits run on the plugin's clock, the bounded wait for a
// runtime operation, and the form in which a peer's name enters a log line.
#include <atomic>
#include <cstdint>
#include <string>

#include "host/links/wifi_direct/wifi_direct_state.h"
#include "platform/radio/wifi_direct.h"

namespace host::wfd {

// One holder at a time for a long radio operation (an advertisement start polls for seconds).
// A waiter sleeps on the plugin's clock, so a manual clock in tests still moves while it waits;
// the holder's release wakes it.
class ClockBaton {
 public:
  void Acquire();
  void Release();

 private:
  std::atomic<bool> busy_{false};
};

class BatonHold {
 public:
  explicit BatonHold(ClockBaton& baton) : baton_(baton) { baton_.Acquire(); }
  ~BatonHold() { baton_.Release(); }
  BatonHold(const BatonHold&) = delete;
  BatonHold& operator=(const BatonHold&) = delete;

 private:
  ClockBaton& baton_;
};

// Waits on the plugin's clock until the operation has left Started, at most limitMs. True when
// it ended in time; otherwise it is cancelled and false.
template <class T>
bool WaitAsync(platform::wfd::AsyncOp<T>& op, uint64_t limitMs) {
  using platform::wfd::AsyncStatus;
  op.Completed([](AsyncStatus) { WfdTime().Notify(); });
  const bool done = WfdTime().WaitFor([&op] { return op.Status() != AsyncStatus::Started; }, limitMs);
  if (!done) op.Cancel();
  return done;
}

// Longest part of a peer's name that a log line shows, in bytes.
inline constexpr size_t kLogNameBytes = 96;

// A peer's name as log lines show it: control characters (line breaks included), the
// bidirectional controls and bytes that are no UTF-8 become '?', and a name longer than
// kLogNameBytes is cut at a character and ends with "…".
std::string LogSafeName(const std::string& name);

}  // namespace host::wfd
