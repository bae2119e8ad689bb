#pragma once
// The frames of a display on the GNOME desktop: those of the stream of the virtual monitor this
// process made for it, else (once Open asked for it) those of a recording of the monitor that
// lasts as long as this object, made again when mutter ended it. A new frame only when mutter
// delivered one (it sends on damage), which a waiter learns as it comes. Until the first arrives the display shows black once, so
// nothing waits for mutter to paint.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/display/topology.h"

namespace platform::display::mutter {

class MonitorRecording;
class PipeWireStream;
class VirtualMonitor;

class MonitorFrames {
 public:
  MonitorFrames();
  ~MonitorFrames();
  MonitorFrames(const MonitorFrames&) = delete;
  MonitorFrames& operator=(const MonitorFrames&) = delete;

  // For a display that no monitor of this process shows: records its monitor; false with why.
  bool Open(const Display& d, std::string* why);
  bool Changed(const Display& d);
  // Waits (at most ms) for a frame Frame() has not given yet; true when there is one (at once when
  // one is due already).
  bool WaitChanged(const Display& d, uint32_t ms);
  // False when nothing of this process shows d (no monitor, no recording that could be made).
  bool Frame(const Display& d, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height);

 private:
  struct Source {
    std::shared_ptr<VirtualMonitor> vm;          // keeps its stream
    std::shared_ptr<MonitorRecording> recording;  // or this one
    PipeWireStream* stream = nullptr;
  };
  Source SourceLocked(const Display& d);
  bool RecordLocked(const Display& d, std::string* why);
  void DropRecordingLocked();

  std::mutex mu_;
  uint64_t shown_ = 0;  // the stream's frame shown last
  bool blackShown_ = false;
  bool recordingAsked_ = false;
  std::shared_ptr<MonitorRecording> recording_;
  std::chrono::steady_clock::time_point retryAt_{};
};

}  // namespace platform::display::mutter
