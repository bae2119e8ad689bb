#include "platform/display/desktop_frames.h"

#include <algorithm>
#include <cstring>

#include "platform/display/desktop_backend.h"
#include "platform/display/x11/frames/x_capture.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/outputs/x_topology.h"

namespace platform::display {

DisplayFrames::DisplayFrames() = default;

DisplayFrames::~DisplayFrames() {
  // The capture gives its damage object and segment back on its own connection.
  capture_.reset();
  conn_.reset();
}

bool DisplayFrames::ReadyLocked(const Rect& r) {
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
  if (capture_ && capture_->SetRect(r)) return true;
  const xcb_screen_t* screen = nullptr;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_->get())); it.rem; xcb_screen_next(&it))
    if (it.data->root == conn_->root()) screen = it.data;
  if (!screen) return false;
  capture_ = std::make_unique<x11::XCapture>();
  if (!capture_->Init(conn_->get(), screen, r)) {
    capture_.reset();
    return false;
  }
  return true;
}

bool DisplayFrames::Changed(const Display& d) {
  if (DesktopBackend() != Desktop::X11) return !DesktopStill();
  std::lock_guard lock(mu_);
  // Without a capture yet (or after a failed one) a frame is due: the next one tries again.
  if (!ReadyLocked(d.Bounds())) return true;
  return capture_->Changed();
}

bool DisplayFrames::Frame(const Display& d, uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width,
                          uint32_t height) {
  if (DesktopBackend() != Desktop::X11) {
    PaintDesktopFrame(d, frame, bgra, pitch, width, height);
    return true;
  }
  std::lock_guard lock(mu_);
  const Rect r = d.Bounds();
  if (!ReadyLocked(r)) return false;
  const auto rw = static_cast<uint32_t>(r.right - r.left), rh = static_cast<uint32_t>(r.bottom - r.top);
  if (rw == width && rh == height) return capture_->Capture(bgra, pitch);
  // The root shows a rotated display turned; the frame keeps the part that fits.
  scratch_.resize(size_t{rw} * rh * 4);
  if (!capture_->Capture(scratch_.data(), rw * 4)) return false;
  const uint32_t cw = std::min(rw, width), ch = std::min(rh, height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = bgra + size_t{y} * pitch;
    std::memset(row, 0, size_t{width} * 4);
    if (y < ch) std::memcpy(row, scratch_.data() + size_t{y} * rw * 4, size_t{cw} * 4);
    for (uint32_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
  }
  return true;
}

}  // namespace platform::display
