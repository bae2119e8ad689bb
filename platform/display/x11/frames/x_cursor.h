#pragma once
// The X server's pointer as the desktop's Cursor: its shape from XFixes (premultiplied ARGB,
// which is the alpha shape's BGRA byte for byte), fetched only after XFixes announced another
// cursor, its position from QueryPointer, and hiding through XFixes.
// A shape's id is the server's cursor serial: every cursor the server makes has its own, so a
// new shape always brings another id and the same cursor shown again brings back its own.
//
// Lifetime: the caller owns the connection and keeps it open while this lives; Release (or the
// destructor) shows the cursor again if this hid it. One thread at a time; Shape(), Position()
// and Read() wait for the X server, so they run off the window's thread.
//
// Events: ShapeChanged() and Read() read the events waiting on the connection; those that are
// not this unit's go to the sink set by SetOtherEvents (dropped without one). A caller that
// reads the connection's events itself hands each one to HandleEvent.
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/display/topology.h"

namespace platform::display::x11 {

class XCursor {
 public:
  XCursor() = default;
  ~XCursor();
  XCursor(const XCursor&) = delete;
  XCursor& operator=(const XCursor&) = delete;

  // False, with the reason in Error(), without XFixes 2 (cursor images and their notices).
  bool Init(xcb_connection_t* c, const xcb_screen_t* screen);
  void Release();

  // True when the server shows another cursor than the last shape fetched (or none was yet).
  bool ShapeChanged();
  // The shape on show: fetched when it changed, else the one kept. Null when the server gave none.
  const CursorShape* Shape();
  // The pointer's root position; false when the server did not answer or the pointer is on
  // another screen.
  bool Position(int32_t* x, int32_t* y);
  // Hides or shows the cursor for every client (XFixes 4); false without it.
  bool SetVisible(bool visible);
  bool Visible() const { return visible_; }
  // Position, visibility and shape together; the sequence grows whenever one of them moved
  // since the last read. The shape's bits are copied only when out holds another shape.
  // False when the server did not answer.
  bool Read(Cursor* out);

  // Takes a cursor notice of this unit (true) or leaves the event alone (false).
  bool HandleEvent(const xcb_generic_event_t* e);
  void SetOtherEvents(std::function<void(const xcb_generic_event_t*)> sink) { others_ = std::move(sink); }

  uint64_t ShapeFetches() const { return fetches_; }
  const std::string& Error() const { return error_; }

 private:
  void PollEvents();
  bool Fail(std::string what);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  uint8_t notifyEvent_ = 0;
  bool canHide_ = false;
  bool visible_ = true;
  bool haveShape_ = false;
  uint32_t shownSerial_ = 0;  // of the cursor last announced
  bool announced_ = false;
  CursorShape shape_;
  int32_t lastX_ = 0, lastY_ = 0;
  bool lastVisible_ = true;
  uint32_t lastId_ = 0;
  uint64_t sequence_ = 0;
  uint64_t fetches_ = 0;
  std::function<void(const xcb_generic_event_t*)> others_;
  std::string error_;
};

}  // namespace platform::display::x11
