/*
 * Follows the X pointer through XFixes and the core protocol, keeping the last shape and asking
 * for a new image only after a notice names another cursor. Init must succeed first: it sets the
 * connection that every other call checks. Polled events pass through HandleEvent, which records
 * the announced serial; Shape compares that with the shape it holds. Read joins position, shape
 * and visibility under one sequence number.
 */
#include "platform/display/x11/frames/x_cursor.h"

#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>

#include "platform/display/x11/x_reply.h"

namespace platform::display::x11 {

XCursor::~XCursor() { Release(); }

// Always returns false, so a caller can leave with it; Shape records the text but may still hand
// back the older shape.
bool XCursor::Fail(std::string what) {
  error_ = std::move(what);
  return false;
}

// Releasing first gives back an earlier connection's selection and hidden cursor. c_ is set only
// once the checks pass, so a failed Init leaves the unit idle.
bool XCursor::Init(xcb_connection_t* c, const xcb_screen_t* screen) {
  Release();
  error_.clear();
  if (!c || !screen || xcb_connection_has_error(c)) return Fail("no X connection");
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return Fail("the X server has no XFixes extension");
  Reply<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(
      c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
  if (!v || v->major_version < 2) return Fail("XFixes is older than 2: no cursor images");
  c_ = c;
  root_ = screen->root;
  notifyEvent_ = ext->first_event + XCB_XFIXES_CURSOR_NOTIFY;
  canHide_ = v->major_version >= 4;
  xcb_xfixes_select_cursor_input(c, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_flush(c);
  visible_ = true;
  haveShape_ = false;
  announced_ = false;
  sequence_ = 0;
  return true;
}

// Clearing c_ makes a second call harmless, as when the destructor follows an explicit Release.
void XCursor::Release() {
  if (c_ && !xcb_connection_has_error(c_)) {
    xcb_xfixes_select_cursor_input(c_, root_, 0);
    if (!visible_ && canHide_) xcb_xfixes_show_cursor(c_, root_);
    xcb_flush(c_);
  }
  c_ = nullptr;
  visible_ = true;
}

bool XCursor::HandleEvent(const xcb_generic_event_t* e) {
  // The mask drops the bit that marks events sent by another client.
  if (!c_ || !e || (e->response_type & 0x7F) != notifyEvent_) return false;
  const auto* n = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(e);
  if (n->subtype != XCB_XFIXES_CURSOR_NOTIFY_DISPLAY_CURSOR || n->window != root_) return false;
  shownSerial_ = n->cursor_serial;
  announced_ = true;
  return true;
}

void XCursor::PollEvents() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    // The event is freed right after the sink returns, so a sink must not keep the pointer.
    if (!HandleEvent(e) && others_) others_(e);
    std::free(e);
  }
}

bool XCursor::ShapeChanged() {
  if (!c_) return false;
  PollEvents();
  // Only the last serial announced counts: if the cursor goes from 7 to 9 and back to 7 between
  // polls, the held shape still fits and nothing is fetched.
  return !haveShape_ || (announced_ && shownSerial_ != shape_.id);
}

const CursorShape* XCursor::Shape() {
  if (!c_) return nullptr;
  if (!ShapeChanged()) return &shape_;
  ++fetches_;
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(
      xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
  // announced_ stays set on failure, so the next call asks again.
  if (!r) {
    Fail("the server gave no cursor image");
    return haveShape_ ? &shape_ : nullptr;
  }
  const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
  const size_t count = size_t{r->width} * r->height;
  if (static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r.get())) < count) {
    Fail("the cursor image is shorter than its size");
    return haveShape_ ? &shape_ : nullptr;
  }
  CursorShape s;
  s.id = r->cursor_serial;
  s.type = 2;
  s.width = r->width;
  s.height = r->height;
  s.pitch = s.width * 4;
  s.hotX = r->xhot;
  s.hotY = r->yhot;
  s.bits.resize(count * 4);
  // 0xAARRGGBB, premultiplied, to B, G, R, A.
  for (size_t i = 0; i < count; ++i) {
    // Shifts give the same bytes on any host: 0x80402010 becomes 10 20 40 80.
    const uint32_t v = px[i];
    s.bits[4 * i] = static_cast<uint8_t>(v);
    s.bits[4 * i + 1] = static_cast<uint8_t>(v >> 8);
    s.bits[4 * i + 2] = static_cast<uint8_t>(v >> 16);
    s.bits[4 * i + 3] = static_cast<uint8_t>(v >> 24);
  }
  shape_ = std::move(s);
  haveShape_ = true;
  announced_ = false;
  return &shape_;
}

bool XCursor::Position(int32_t* x, int32_t* y) {
  if (!c_) return false;
  Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
  if (!r || !r->same_screen) return false;
  *x = r->root_x;
  *y = r->root_y;
  return true;
}

bool XCursor::SetVisible(bool visible) {
  if (!c_) return false;
  // Sending a request only on a change keeps hides and shows paired.
  if (visible == visible_) return true;
  if (!canHide_) return Fail("XFixes is older than 4: the cursor cannot be hidden");
  if (visible) {
    xcb_xfixes_show_cursor(c_, root_);
  } else {
    xcb_xfixes_hide_cursor(c_, root_);
  }
  xcb_flush(c_);
  visible_ = visible;
  return true;
}

bool XCursor::Read(Cursor* out) {
  int32_t x = 0, y = 0;
  if (!Position(&x, &y)) return false;
  const CursorShape* s = Shape();
  if (!s) return false;
  if (sequence_ == 0 || x != lastX_ || y != lastY_ || visible_ != lastVisible_ || s->id != lastId_) ++sequence_;
  lastX_ = x;
  lastY_ = y;
  lastVisible_ = visible_;
  lastId_ = s->id;
  out->x = x;
  out->y = y;
  out->visible = visible_;
  // A caller that cleared the bits but kept the id differs in size, so it gets the full shape
  // again.
  if (out->shape.id != s->id || out->shape.bits.size() != s->bits.size()) out->shape = *s;
  out->sequence = sequence_;
  return true;
}

}  // namespace platform::display::x11
