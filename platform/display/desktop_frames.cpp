/*
 * Delivers one display's picture from whichever desktop is in use: painted frames on the simulated
 * one, mutter's on GNOME, or a capture of the root window on X. On X, each call first passes
 * through ReadyLocked, which opens or repairs the connection and fits the capture to the display's
 * rectangle. The mutex guards the connection, capture, scratch buffer and dirty list. Frame
 * records the dirty rectangles that DirtyRects later hands out, so they describe the latest Frame
 * call.
 */
#include "platform/display/desktop_frames.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "platform/display/desktop_backend.h"
#include "platform/display/mutter/monitor_frames.h"
#include "platform/display/x11/frames/x_capture.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/outputs/x_topology.h"

namespace platform::display {

DisplayFrames::DisplayFrames() : mutter_(std::make_unique<mutter::MonitorFrames>()) {}

DisplayFrames::~DisplayFrames() {
  // The capture gives its damage object and segment back on its own connection.
  capture_.reset();
  conn_.reset();
}

// Call with mu_ held. Leaves conn_ and capture_ usable for r, or returns false with capture_
// empty, so that the next call starts afresh.
bool DisplayFrames::ReadyLocked(const Rect& r) {
  // The capture works on the connection's handle, so it has to go before the connection it was
  // created from.
  if (conn_ && conn_->Broken()) {
    capture_.reset();
    conn_.reset();
  }
  if (!conn_) {
    std::string why;
    conn_ = x11::Connection::Open(x11::ServerName(), &why);
    if (!conn_) return false;
  }
  const Rect& b = capture_ ? capture_->Bounds() : r;
  if (capture_ && b.left == r.left && b.top == r.top && b.right == r.right && b.bottom == r.bottom) return true;
  // Tries to move the existing capture first; if that fails, a new one is built for the new
  // rectangle.
  if (capture_ && capture_->SetRect(r)) return true;
  capture_ = std::make_unique<x11::XCapture>();
  if (!capture_->Init(conn_->get(), conn_->screen(), r)) {
    capture_.reset();
    return false;
  }
  return true;
}

bool DisplayFrames::Open(const Display& d, std::string* why) {
  return DesktopBackend() != Desktop::Mutter || mutter_->Open(d, why);
}

bool DisplayFrames::Changed(const Display& d) {
  if (DesktopBackend() == Desktop::Mutter) return mutter_->Changed(d);
  if (DesktopBackend() != Desktop::X11) return !DesktopStill();
  std::lock_guard lock(mu_);
  // Without a capture yet (or after a failed one) a frame is due: the next one tries again.
  if (!ReadyLocked(d.Bounds())) return true;
  return capture_->Changed();
}

bool DisplayFrames::WaitChanged(const Display& d, int ms) {
  if (DesktopBackend() == Desktop::Mutter) return mutter_->WaitChanged(d, uint32_t(std::max(ms, 0)));
  if (DesktopBackend() != Desktop::X11) return Changed(d);
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (!ReadyLocked(d.Bounds())) return true;
    // Notices may already have been read into xcb's own queue, where poll would not see them, so
    // the queue is checked before sleeping.
    if (capture_->Changed()) return true;
    // The descriptor is copied out and the lock released before polling; otherwise Frame would be
    // blocked for the whole wait.
    fd = xcb_get_file_descriptor(conn_->get());
  }
  // The server's DAMAGE notices come on the connection; reading them is Changed()'s.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, ms);
  // A timeout and a wake-up for an unrelated event look alike here, so the answer comes from
  // checking again.
  return Changed(d);
}

bool DisplayFrames::Frame(const Display& d, uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width,
                          uint32_t height) {
  if (DesktopBackend() == Desktop::Mutter) {
    const bool ok = mutter_->Frame(d, bgra, pitch, width, height);
    std::lock_guard lock(mu_);
    dirty_.clear();
    if (ok) dirty_.assign(1, Rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)});
    return ok;
  }
  if (DesktopBackend() != Desktop::X11) {
    PaintDesktopFrame(d, frame, bgra, pitch, width, height);
    const Rect b = d.Bounds();
    std::lock_guard lock(mu_);
    dirty_.assign(1, Rect{0, 0, b.right - b.left, b.bottom - b.top});
    return true;
  }
  std::lock_guard lock(mu_);
  // Cleared before anything can fail, so a failed frame leaves no stale rectangles.
  dirty_.clear();
  const Rect r = d.Bounds();
  if (!ReadyLocked(r)) return false;
  const auto rw = static_cast<uint32_t>(r.right - r.left), rh = static_cast<uint32_t>(r.bottom - r.top);
  const bool turned = d.rotation >= 2 && d.rotation <= 4;
  // Same size and not turned: the capture writes straight into the caller's buffer and the scratch
  // copy is skipped.
  if (!turned && rw == width && rh == height) {
    if (!capture_->Capture(bgra, pitch)) return false;
    dirty_ = capture_->DirtyRects();
    return true;
  }
  scratch_.resize(size_t{rw} * rh * 4);
  if (!capture_->Capture(scratch_.data(), rw * 4)) return false;
  // These stay in desktop coordinates even when the pixels below are turned or cropped.
  dirty_ = capture_->DirtyRects();
  // The root shows the display as the desktop has it; the frame is the image as the display
  // scans it out (turned back), keeping the part that fits (a clone of another size).
  if (!turned) {
    // A clone of another size: row by row.
    const uint32_t cw = std::min(rw, width), ch = std::min(rh, height);
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = bgra + size_t{y} * pitch;
      // Blanks the row first so that uncovered parts are black. A 1920 x 1080 source in a 2560 x
      // 1440 frame fills the top left corner.
      std::memset(row, 0, size_t{width} * 4);
      if (y < ch) std::memcpy(row, scratch_.data() + size_t{y} * rw * 4, size_t{cw} * 4);
      for (uint32_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
    }
    return true;
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = bgra + size_t{y} * pitch;
    for (uint32_t x = 0; x < width; ++x) {
      int64_t sx = x, sy = y;
      // Maps each frame pixel back to its place in the captured rectangle. For rotation 2 with a
      // 1080 x 1920 rectangle, frame pixel (0, 0) reads (1079, 0) and (1919, 0) reads (1079,
      // 1919).
      switch (d.rotation) {
        case 2:
          sx = int64_t{rw} - 1 - y;
          sy = x;
          break;
        case 3:
          sx = int64_t{rw} - 1 - x;
          sy = int64_t{rh} - 1 - y;
          break;
        case 4:
          sx = y;
          sy = int64_t{rh} - 1 - x;
          break;
        default:
          break;
      }
      uint8_t* px = row + size_t{x} * 4;
      // A frame larger than the turned rectangle maps outside it; those pixels become black.
      if (sx < 0 || sy < 0 || sx >= rw || sy >= rh) {
        px[0] = px[1] = px[2] = 0;
      } else {
        std::memcpy(px, scratch_.data() + (size_t(sy) * rw + size_t(sx)) * 4, 3);
      }
      px[3] = 255;
    }
  }
  return true;
}

std::vector<Rect> DisplayFrames::DirtyRects() {
  std::lock_guard lock(mu_);
  return dirty_;
}

}  // namespace platform::display
