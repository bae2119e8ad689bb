#pragma once
// The frames of a display on the GNOME desktop: those of the stream of the virtual monitor this
// process made for it, a new one only when mutter delivered one (it sends on damage). Until the
// first arrives the display shows black once, so nothing waits for mutter to paint.
#include <cstdint>
#include <mutex>

#include "platform/display/topology.h"

namespace platform::display::mutter {

class MonitorFrames {
 public:
  bool Changed(const Display& d);
  // False when no monitor of this process shows d.
  bool Frame(const Display& d, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height);

 private:
  std::mutex mu_;
  uint64_t shown_ = 0;  // the stream's frame shown last
  bool blackShown_ = false;
};

}  // namespace platform::display::mutter
