#pragma once
// Frames of one rectangle of an X screen's root window, as BGRA with alpha 255 (what the
// compositor paints). Pixels come through MIT-SHM, into one shared segment attached once and
// reused, or through plain GetImage replies where the server lacks MIT-SHM or cannot reach this
// process's memory. A DAMAGE object on the root (raw rectangles) tells whether anything inside
// the rectangle changed since the last capture: on a still desktop Changed() is one read that
// does not wait, and no image is asked for.
//
// Lifetime: the caller owns the connection and keeps it open while the capture lives; the
// capture owns its damage object and segment and gives them back in Release (or its
// destructor). One thread at a time. Capture() waits for the X server: run it off the window's
// thread.
//
// Events: Changed() and Capture() read the events waiting on the connection; those that are not
// this capture's go to the sink set by SetOtherEvents (dropped without one). A caller that reads
// the connection's events itself hands each one to HandleEvent.
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/display/topology.h"

namespace platform::display::x11 {

class XCapture {
 public:
  XCapture() = default;
  ~XCapture();
  XCapture(const XCapture&) = delete;
  XCapture& operator=(const XCapture&) = delete;

  // rect: root coordinates, inside the root. False, with the reason in Error(), when the
  // screen's pixels are not 32-bit BGRX, DAMAGE is missing or the rectangle does not fit.
  // preferShm false takes the GetImage road even where MIT-SHM works.
  bool Init(xcb_connection_t* c, const xcb_screen_t* screen, const Rect& rect, bool preferShm = true);
  void Release();
  // Another rectangle of the root (inside its size of now); the next frame is due at once.
  bool SetRect(const Rect& rect);

  // True when damage reached into the rectangle since the last capture (or none was taken yet).
  bool Changed();
  // Grows with every damage event that reaches into the rectangle.
  uint64_t DamageGeneration() const { return generation_; }

  // Writes the rectangle into bgra: height rows of pitch bytes, alpha 255. False when the
  // server refused the image (the rectangle no longer fits the root, the connection broke).
  bool Capture(uint8_t* bgra, uint32_t pitch);
  // The parts that changed between the previous capture and the last one, relative to the
  // rectangle (the whole rectangle for the first one).
  const std::vector<Rect>& DirtyRects() const { return dirty_; }

  // Takes a damage event of this capture (true) or leaves the event alone (false).
  bool HandleEvent(const xcb_generic_event_t* e);
  void SetOtherEvents(std::function<void(const xcb_generic_event_t*)> sink) { others_ = std::move(sink); }

  bool UsesShm() const { return shmAddr_ != nullptr; }
  uint64_t ImageRequests() const { return imageRequests_; }
  const Rect& Bounds() const { return rect_; }
  const std::string& Error() const { return error_; }

 private:
  void PollEvents();
  bool AttachShm(size_t bytes);
  void DetachShm();
  void AddDamage(const Rect& r);
  bool Fail(std::string what);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  uint16_t rootWidth_ = 0, rootHeight_ = 0;
  bool swapBytes_ = false;  // the server's images are most significant byte first
  bool preferShm_ = true;
  Rect rect_;
  uint8_t damageEvent_ = 0;
  uint32_t damage_ = 0;
  uint32_t shmSeg_ = 0;
  uint8_t* shmAddr_ = nullptr;
  size_t shmSize_ = 0;
  int shmId_ = -1;  // System V segment; -1 for a memory file's mapping
  uint64_t generation_ = 0;
  bool due_ = true;
  uint32_t imageSequence_ = 0;  // events from before it show in the last image
  bool haveImage_ = false;
  std::vector<Rect> pending_, dirty_;
  uint64_t imageRequests_ = 0;
  std::function<void(const xcb_generic_event_t*)> others_;
  std::string error_;
};

}  // namespace platform::display::x11
