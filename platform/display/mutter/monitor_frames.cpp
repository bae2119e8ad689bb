#include "platform/display/mutter/monitor_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/display/mutter/monitor_recording.h"
#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/virtual_monitor.h"

namespace platform::display::mutter {
namespace {

// A recording mutter ended is made again at most this often.
constexpr auto kRetry = std::chrono::seconds(1);

}  // namespace

MonitorFrames::MonitorFrames() = default;

MonitorFrames::~MonitorFrames() {
  std::lock_guard lock(mu_);
  DropRecordingLocked();
}

void MonitorFrames::DropRecordingLocked() {
  if (!recording_) return;
  RemoveRecording(recording_.get());
  recording_.reset();
}

bool MonitorFrames::RecordLocked(const Display& d, std::string* why) {
  DropRecordingLocked();
  retryAt_ = std::chrono::steady_clock::now() + kRetry;
  const auto s = CurrentState(why);
  if (!s) return false;
  const std::string connector = ConnectorOf(*s, d.deviceName);
  if (connector.empty()) {
    *why = "mutter lists no monitor as " + d.deviceName;
    return false;
  }
  recording_ = MonitorRecording::Open(connector, d.mode, why);
  if (!recording_) return false;
  // The new stream counts its frames from the start; the last picture shown stands until one comes.
  shown_ = 0;
  AddRecording(recording_.get(), d.Bounds());
  return true;
}

bool MonitorFrames::Open(const Display& d, std::string* why) {
  std::lock_guard lock(mu_);
  if (OwnedMonitor(d)) return true;
  recordingAsked_ = true;
  return RecordLocked(d, why);
}

MonitorFrames::Source MonitorFrames::SourceLocked(const Display& d) {
  Source s;
  if ((s.vm = OwnedMonitor(d))) {
    s.stream = &s.vm->Stream();
    return s;
  }
  if (recordingAsked_ && (!recording_ || !recording_->Alive()) && std::chrono::steady_clock::now() >= retryAt_) {
    std::string why;
    if (!RecordLocked(d, &why)) {
      DropRecordingLocked();
      std::fprintf(stderr, "GNOME desktop: %s is not recorded: %s\n", d.deviceName.c_str(), why.c_str());
    }
  }
  if (recording_) {
    s.recording = recording_;
    s.stream = &recording_->Stream();
  }
  return s;
}

bool MonitorFrames::Changed(const Display& d) {
  std::lock_guard lock(mu_);
  const Source s = SourceLocked(d);
  // A recording that could not be made again: the next frame says so.
  if (!s.stream) return recordingAsked_;
  const uint64_t seq = s.stream->FrameSequence();
  return seq ? seq != shown_ : !blackShown_;
}

bool MonitorFrames::WaitChanged(const Display& d, uint32_t ms) {
  Source s;
  uint64_t shown = 0;
  {
    std::lock_guard lock(mu_);
    s = SourceLocked(d);
    if (!s.stream) return recordingAsked_;
    if (s.stream->FrameSequence() == 0 && !blackShown_) return true;
    shown = shown_;
  }
  // The source's references keep the stream while it is waited on.
  return s.stream->WaitFrame(shown, ms);
}

bool MonitorFrames::Frame(const Display& d, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height) {
  if (!bgra || pitch < width * 4) return false;
  std::lock_guard lock(mu_);
  const Source s = SourceLocked(d);
  if (!s.stream) return false;
  uint64_t seq = 0;
  uint32_t w = 0, h = 0;
  // A virtual monitor turned a quarter: its stream is the desktop as it stands there (the frame's
  // transpose); the frame is that image turned back, as the display scans it out.
  if (d.virtualMonitor && (d.rotation == 2 || d.rotation == 4) && width != height) {
    const uint32_t rw = height, rh = width;
    thread_local std::vector<uint8_t> shown;
    shown.resize(size_t{rw} * rh * 4);
    if (s.stream->LatestFrame(shown.data(), rw * 4, rw, rh, &w, &h, &seq) && w == rw && h == rh) {
      shown_ = seq;
      for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = bgra + size_t{y} * pitch;
        for (uint32_t x = 0; x < width; ++x) {
          const size_t sx = d.rotation == 2 ? rw - 1 - y : y;
          const size_t sy = d.rotation == 2 ? x : rh - 1 - x;
          std::memcpy(row + size_t{x} * 4, shown.data() + (sy * rw + sx) * 4, 3);
          row[x * 4 + 3] = 255;
        }
      }
      return true;
    }
  }
  if (s.stream->LatestFrame(bgra, pitch, width, height, &w, &h, &seq)) {
    shown_ = seq;
    // A stream of another size than the frame: the rest is black.
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = bgra + size_t{y} * pitch;
      const uint32_t from = y < h ? std::min(w, width) : 0;
      for (uint32_t x = from; x < width; ++x) {
        row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = 0;
        row[x * 4 + 3] = 255;
      }
    }
    return true;
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = bgra + size_t{y} * pitch;
    std::memset(row, 0, size_t{width} * 4);
    for (uint32_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
  }
  blackShown_ = true;
  return true;
}

}  // namespace platform::display::mutter
