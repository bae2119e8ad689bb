#pragma once
// The frames of one display as the desktop shows them: on the stand-in desktop the painted
// test desktop, due while the desktop is not still; on the X desktop the server's pixels of the
// display's rectangle (root coordinates), due when DAMAGE reached into it; on the GNOME desktop
// the frames mutter sent for the virtual monitor of this process, or for any other monitor once
// Open asked for it (a recording of it, while this object lasts). The cursor is never in the
// frames.
//
// Lifetime: the owner (a duplication, a swap chain) keeps one per display it shows; on X it holds
// a connection of its own, opened on first use and again after the server went away. Calls are
// serialised inside; Frame() waits for the X server: off the window's thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/display/topology.h"

namespace platform::display {

namespace x11 {
class Connection;
class XCapture;
}  // namespace x11
namespace mutter {
class MonitorFrames;
}  // namespace mutter

class DisplayFrames {
 public:
  DisplayFrames();
  ~DisplayFrames();
  DisplayFrames(const DisplayFrames&) = delete;
  DisplayFrames& operator=(const DisplayFrames&) = delete;

  // Prepares to show d when the desktop needs it (on GNOME: records a monitor that is not this
  // process's virtual monitor); false with why. Blocks on the desktop: off the window's thread.
  bool Open(const Display& d, std::string* why);
  // Whether the desktop shows something new on d since the last frame.
  bool Changed(const Display& d);
  // Changed(), waiting up to ms for a change to come: the X server's damage, mutter's next
  // picture (on the stand-in desktop it does not wait).
  bool WaitChanged(const Display& d, int ms);
  // Writes the frame of d (width x height, unrotated, alpha 255) into bgra. False when the X
  // server gave no image (the connection broke, the rectangle left the root).
  // A turned display's frame is the image as the display scans it out (turned back from the
  // desktop's); a frame of another size than the display keeps the part that fits.
  bool Frame(const Display& d, uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height);
  // The parts of the last frame that changed since the one before, in the display's desktop
  // coordinates: on X the damage DAMAGE reported (the whole display for a first frame), on the
  // stand-in desktop the whole frame. Empty when the last Frame() failed.
  std::vector<Rect> DirtyRects();

 private:
  bool ReadyLocked(const Rect& r);

  std::mutex mu_;
  std::unique_ptr<x11::Connection> conn_;
  std::unique_ptr<x11::XCapture> capture_;
  std::unique_ptr<mutter::MonitorFrames> mutter_;
  std::vector<uint8_t> scratch_;
  std::vector<Rect> dirty_;
};

}  // namespace platform::display
