#include "platform/display/x11/frames/x_pointer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/x_reply.h"
#include "platform/display/x11/frames/x_cursor.h"
#include "platform/display/x11/outputs/x_topology.h"

namespace platform::display::x11 {
namespace {

// Without a device's motion the position last asked for stands this long; a warp by another
// client makes no raw event, and shows within it.
constexpr auto kStillFor = std::chrono::milliseconds(50);

struct Pointer {
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<XCursor> cursor;
  Cursor last;
  uint64_t unitSequence = 0;  // the XCursor's sequence last seen
  uint64_t sequence = 0;      // ours: grows on, across connections
  uint8_t xiOpcode = 0;       // 0: no raw motion events, every read asks the server
  bool moved = true;          // a device moved the pointer since the last answer
  bool answered = false;      // last holds an answer of this connection
  std::chrono::steady_clock::time_point askedAt{};
};

Pointer& P() {
  static auto* p = new Pointer;
  return *p;
}

// Raw motion of every master device on the root; the extension's opcode, 0 without XInput 2.2.
uint8_t SelectRawMotion(Connection& conn) {
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (!xi || !xi->present) return 0;
  // From 2.1 on, raw events come also while another client grabs the device.
  Reply<xcb_input_xi_query_version_reply_t> v(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!v || v->major_version < 2 || (v->major_version == 2 && v->minor_version < 2)) return 0;
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_BEGIN |
             XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_UPDATE};
  xcb_input_xi_select_events(c, conn.root(), 1, &mask.head);
  xcb_flush(c);
  return xi->major_opcode;
}

// A connection to the desktop's X server: one to another server goes (with its cursor unit), and
// one is opened when there is none. True when a new one was opened.
bool Reconnect(std::unique_ptr<Connection>& conn, std::unique_ptr<XCursor>& cursor) {
  const std::string server = ServerName();
  if (conn && !conn->Serves(server)) {
    cursor.reset();
    conn.reset();
  }
  if (conn) return false;
  std::string why;
  conn = Connection::Open(server, &why);
  return true;
}

// Under mu: the cursor unit on a live connection.
XCursor* ReadyLocked(Pointer& p) {
  if (Reconnect(p.conn, p.cursor)) {
    if (!p.conn) return nullptr;
    p.unitSequence = 0;
  }
  if (p.cursor) return p.cursor.get();
  auto c = std::make_unique<XCursor>();
  if (!c->Init(p.conn->get(), p.conn->screen())) return nullptr;
  p.xiOpcode = SelectRawMotion(*p.conn);
  p.moved = true;
  p.answered = false;
  c->SetOtherEvents([&p](const xcb_generic_event_t* e) {
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
    if ((e->response_type & 0x7F) == XCB_GE_GENERIC && ge->extension == p.xiOpcode) p.moved = true;
  });
  p.cursor = std::move(c);
  return p.cursor.get();
}

// The cursor read, with its shape's bits or without them.
void Give(const Cursor& from, Cursor* out, bool withShape) {
  if (withShape) {
    *out = from;
    return;
  }
  out->x = from.x;
  out->y = from.y;
  out->visible = from.visible;
  out->sequence = from.sequence;
  CursorShape& shape = out->shape;
  shape.bits.clear();
  shape.id = from.shape.id;
  shape.type = from.shape.type;
  shape.width = from.shape.width;
  shape.height = from.shape.height;
  shape.pitch = from.shape.pitch;
  shape.hotX = from.shape.hotX;
  shape.hotY = from.shape.hotY;
}

}  // namespace

bool ReadPointer(Cursor* out, bool withShape) {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  const auto at = std::chrono::steady_clock::now();
  if (p.cursor && p.xiOpcode != 0 && p.answered && at - p.askedAt < kStillFor) {
    // The events waiting tell of a new shape or a device's motion; without them the last
    // answer stands for a while, and no round trip is made (a lost server shows in the read).
    const bool shape = p.cursor->ShapeChanged();
    if (!shape && !p.moved && !xcb_connection_has_error(p.conn->get())) {
      Give(p.last, out, withShape);
      return true;
    }
  }
  XCursor* c = ReadyLocked(p);
  if (!c) return false;
  p.moved = false;
  p.askedAt = at;
  Cursor now = p.last;
  if (!c->Read(&now)) return false;
  p.answered = true;
  if (now.sequence != p.unitSequence) {
    p.unitSequence = now.sequence;
    ++p.sequence;
  }
  now.sequence = p.sequence;
  p.last = std::move(now);
  Give(p.last, out, withShape);
  return true;
}

bool WarpPointer(int32_t x, int32_t y) {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  if (!ReadyLocked(p)) return false;
  xcb_connection_t* c = p.conn->get();
  xcb_warp_pointer(c, XCB_NONE, p.conn->root(), 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
  p.moved = true;
  // A round trip: once the call returns, every client sees the pointer there.
  xcb_generic_error_t* error = nullptr;
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error));
  const bool ok = !error && !xcb_connection_has_error(c);
  std::free(error);
  return ok;
}

void PointerMovedElsewhere() {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  p.moved = true;
}

bool ShowPointer(bool visible) {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  XCursor* c = ReadyLocked(p);
  p.moved = true;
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

struct PointerNotices::State {
  int wake = -1;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<XCursor> cursor;  // selects the cursor notices
  bool selected = false;            // raw motion selected too
  std::atomic<uint64_t> notices{0};
};

PointerNotices::PointerNotices() : s_(std::make_unique<State>()) {
  s_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

PointerNotices::~PointerNotices() {
  s_->cursor.reset();
  s_->conn.reset();
  if (s_->wake >= 0) ::close(s_->wake);
}

void PointerNotices::Wake() {
  if (s_->wake < 0) return;
  const uint64_t one = 1;
  while (::write(s_->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

uint64_t PointerNotices::Notices() const { return s_->notices.load(); }

bool PointerNotices::Wait(uint32_t ms) {
  State& s = *s_;
  if (Reconnect(s.conn, s.cursor)) {
    s.selected = false;
    if (s.conn) {
      auto c = std::make_unique<XCursor>();
      if (c->Init(s.conn->get(), s.conn->screen())) s.cursor = std::move(c);
      s.selected = s.cursor && SelectRawMotion(*s.conn) != 0;
    }
  }
  const bool notices = s.conn && s.selected;
  // Without notices (or a server) this is a short poll.
  const int timeout = static_cast<int>(notices ? ms : std::min<uint32_t>(ms, 10));
  pollfd fds[2] = {{s.wake, POLLIN, 0}, {notices ? xcb_get_file_descriptor(s.conn->get()) : -1, POLLIN, 0}};
  bool came = false;
  auto drain = [&] {
    if (!notices) return;
    while (xcb_generic_event_t* e = xcb_poll_for_event(s.conn->get())) {
      came = true;
      std::free(e);
    }
  };
  drain();
  if (!came) {
    int rc;
    do {
      rc = ::poll(fds, 2, timeout);
    } while (rc < 0 && errno == EINTR);
    uint64_t n;
    while (s.wake >= 0 && ::read(s.wake, &n, sizeof n) > 0) {
    }
    drain();
    if (!notices && rc == 0) came = true;
    // A broken connection is opened again at the next wait; until then the caller looks.
    if (notices && xcb_connection_has_error(s.conn->get())) came = true;
  }
  if (came) s.notices.fetch_add(1);
  return came;
}

void StopPointer() {
  Pointer& p = P();
  std::lock_guard lock(p.mu);
  p.cursor.reset();
  p.conn.reset();
}

}  // namespace platform::display::x11
