#include "platform/display/mutter/monitor_frames.h"

#include <algorithm>
#include <cstring>

#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/virtual_monitor.h"

namespace platform::display::mutter {

bool MonitorFrames::Changed(const Display& d) {
  const auto vm = OwnedMonitor(d);
  if (!vm) return false;
  std::lock_guard lock(mu_);
  const uint64_t seq = vm->FrameSequence();
  return seq ? seq != shown_ : !blackShown_;
}

bool MonitorFrames::Frame(const Display& d, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height) {
  const auto vm = OwnedMonitor(d);
  if (!vm || !bgra || pitch < width * 4) return false;
  std::lock_guard lock(mu_);
  const uint64_t seq = vm->FrameSequence();
  uint32_t w = 0, h = 0;
  if (seq && vm->LatestFrame(bgra, pitch, width, height, &w, &h)) {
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
