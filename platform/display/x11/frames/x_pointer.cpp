#include "platform/display/x11/frames/x_pointer.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/x_reply.h"
#include "platform/display/x11/frames/x_cursor.h"
#include "platform/display/x11/outputs/x_topology.h"

namespace platform::display::x11 {
namespace {

struct Pointer {
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<XCursor> cursor;
  Cursor last;
  uint64_t unitSequence = 0;  // the XCursor's sequence last seen
  uint64_t sequence = 0;      // ours: grows on, across connections
};

Pointer& P() {
  static auto* p = new Pointer;
  return *p;
}

// Under mu: the cursor unit on a live connection.
XCursor* ReadyLocked(Pointer& p) {
  const std::string server = ServerName();
  if (p.conn && !p.conn->Serves(server)) {
    p.cursor.reset();
    p.conn.reset();
  }
  if (!p.conn) {
    std::string why;
    p.conn = Connection::Open(server, &why);
    if (!p.conn) return nullptr;
    p.unitSequence = 0;
  }
  if (p.cursor) return p.cursor.get();
  auto c = std::make_unique<XCursor>();
  if (!c->Init(p.conn->get(), p.conn->screen())) return nullptr;
  p.cursor = std::move(c);
  return p.cursor.get();
}

}  // namespace

bool ReadPointer(Cursor* out) {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  XCursor* c = ReadyLocked(p);
  Cursor now = p.last;
  if (!c || !c->Read(&now)) return false;
  if (now.sequence != p.unitSequence) {
    p.unitSequence = now.sequence;
    ++p.sequence;
  }
  now.sequence = p.sequence;
  p.last = now;
  *out = std::move(now);
  return true;
}

bool WarpPointer(int32_t x, int32_t y) {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  if (!ReadyLocked(p)) return false;
  xcb_connection_t* c = p.conn->get();
  xcb_warp_pointer(c, XCB_NONE, p.conn->root(), 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
  // A round trip: once the call returns, every client sees the pointer there.
  xcb_generic_error_t* error = nullptr;
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error));
  const bool ok = !error && !xcb_connection_has_error(c);
  std::free(error);
  return ok;
}

bool ShowPointer(bool visible) {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  XCursor* c = ReadyLocked(p);
  return c && c->SetVisible(visible);
}

bool ReadModifiers(uint16_t* mask) {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  if (!ReadyLocked(p)) return false;
  xcb_connection_t* c = p.conn->get();
  Reply<xcb_query_pointer_reply_t> r(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, p.conn->root()), nullptr));
  if (!r) return false;
  *mask = r->mask;
  return true;
}

void StopPointer() {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  p.cursor.reset();
  p.conn.reset();
}

}  // namespace platform::display::x11
