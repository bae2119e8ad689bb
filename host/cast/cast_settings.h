#pragma once
// The screen caster's settings, requests and statistics: one record per process, written by the
// channel handler on the platform thread and read by the cast threads. Every field is one
// atomic; only the two keys and the peer address are kept together under keyMu.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/cast/pacing/pace_settings.h"
#include "host/links/media/listen_socket.h"

namespace host {

inline constexpr int32_t kDefaultVideoPort = 8182;
inline constexpr int32_t kDefaultCursorPort = 8183;

struct CastSettings : PaceSettings {
  // Read once when a session starts.
  std::atomic<bool> transportUsb{false};
  std::mutex keyMu;
  std::vector<uint8_t> keyScreen;  // under keyMu
  std::vector<uint8_t> keyCursor;  // under keyMu
  std::string peerIp;              // under keyMu; empty = any peer (and on USB)
  // On TCP, the sockets the caster listens on for the casting's life (under keyMu); none: each
  // session's servers bind videoPort and cursorPort themselves.
  std::shared_ptr<HeldListener> videoListener;
  std::shared_ptr<HeldListener> cursorListener;
  std::atomic<int32_t> videoPort{kDefaultVideoPort};
  std::atomic<int32_t> cursorPort{kDefaultCursorPort};
  std::atomic<int32_t> codec{0};  // VideoCodec: 0 H.264, 1 H.265, 2 AV1
  std::atomic<int32_t> bitDepth{8};
  std::atomic<int32_t> kbps{40000};
  std::atomic<int32_t> pct{0};
  std::atomic<int32_t> panelW{0};
  std::atomic<int32_t> panelH{0};
  std::atomic<bool> clientRotates{false};
  std::atomic<bool> driverCapture{false};
  std::atomic<bool> driverFailed{false};
  std::atomic<bool> requireVirtual{false};

  // Requests, taken with an exchange by the cast threads.
  std::atomic<bool> forceIdr{false};
  std::atomic<bool> resyncCursor{false};

  // Casting state.
  std::atomic<bool> running{false};
  std::atomic<bool> sessionLive{false};
  std::atomic<bool> clientChanged{false};
  std::atomic<int32_t> failedRuns{0};

  // Sleeps for the time; false at once, or as soon as casting stops (running clear).
  bool PauseWhileRunning(std::chrono::milliseconds time) {
    std::unique_lock lock(waitMu_);
    return !waitCv_.wait_for(lock, time, [&] { return !running.load(); });
  }
  // Ends casting: the session at its next check, every wait of the cast threads at once.
  void RequestStop() {
    running = false;
    sessionLive = false;
    { std::lock_guard lock(waitMu_); }
    waitCv_.notify_all();
  }

  // Colour grade, read every frame.
  std::atomic<int32_t> brR{50}, brG{50}, brB{50};
  std::atomic<int32_t> coR{50}, coG{50}, coB{50};
  std::atomic<int32_t> gaR{100}, gaG{100}, gaB{100};
  std::atomic<int32_t> vibR{0}, vibG{0}, vibB{0}, hue{0};

  // Statistics of the current casting.
  std::atomic<int32_t> bits{8};
  std::atomic<uint64_t> framesSent{0};
  std::atomic<uint64_t> bytesEnc{0};
  std::atomic<int32_t> encUs{0};
  std::atomic<int32_t> sendUs{0};

 private:
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

// Set when casting stopped or the device changed: the input injector releases held contacts.
inline std::atomic<bool> InputResetRequest{false};

}  // namespace host
