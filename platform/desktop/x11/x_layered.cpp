/*
 * Keeps an X window for each layered window handle, shows its bitmap there and turns the server's
 * pointer events into window messages. One Layer, reached through L(), holds the shared state, and
 * both the public calls and the event thread lock its mutex before touching it. CreateLayered
 * opens the connection through Ensure; calls that come without a connection or a known handle do
 * nothing. UpdateLayered uploads the pixels to a pixmap and keeps their alpha, from which Reshape
 * derives the window's shapes, again when a compositing manager starts or ends. Run reads the
 * events, has Handle translate them under the lock and posts the messages after releasing it.
 */
#include "platform/desktop/x11/x_layered.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/x11/outputs/x_topology.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/x_reply.h"

namespace platform::desktop::x11 {
namespace {

namespace dx = display::x11;

using dx::Reply;

// Selected on every window the pointer does not go through. Enter and leave are needed besides
// motion to keep underPointer current.
constexpr uint32_t kPointerEvents = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                    XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                    XCB_EVENT_MASK_LEAVE_WINDOW;
constexpr uint32_t kGrabEvents =
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
// Below half coverage a pixel is left out where alpha cannot blend.
constexpr uint8_t kHalfCovered = 128;

// What was last asked of the server for one window. The calls compare new values with these, so
// that unchanged shapes, cursors and mapping cost no request.
struct Win {
  xcb_window_t id = 0;
  xcb_pixmap_t pixmap = 0;
  bool transparent = false;  // the pointer goes through
  int32_t x = 0, y = 0;
  uint32_t w = 1, h = 1;
  uint32_t pixW = 0, pixH = 0;  // the pixmap's size
  bool mapped = false;
  bool hasImage = false;
  std::vector<uint8_t> alpha;  // of the bitmap shown, w * h
  // Needed beside the list below: with an empty list, true means cut away to nothing and false
  // means not cut at all.
  bool boundingCut = false;    // a bounding shape is set
  // The rectangles last sent for each kind of shape, in the order Region makes them.
  std::vector<xcb_rectangle_t> bounding, input;
  xcb_cursor_t cursor = XCB_CURSOR_NONE;
};

// The state of the one connection and its windows. Server ids in here mean something only on the
// connection that made them, so Forget drops them all together.
struct Layer {
  std::mutex mu;
  std::shared_ptr<dx::Connection> conn;
  // Borrowed from conn and valid only while conn is held.
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  // Ensure overwrites depth, visual and colormap as one set; windows, pixmaps and the graphics
  // context must all agree on them.
  uint8_t depth = 24;
  xcb_visualid_t visual = 0;
  xcb_colormap_t colormap = 0;
  bool argb = false;
  bool shape = false;
  // The number of the extension's first event, assigned by the server at run time; Handle adds the
  // event's offset to it.
  uint8_t xfixesEvent = 0;
  bool xfixes = false;
  xcb_atom_t cmSelection = XCB_ATOM_NONE;
  bool composited = false;
  xcb_gcontext_t gc = 0;  // for pixmaps of the windows' depth
  xcb_font_t cursorFont = 0;
  std::map<uint16_t, xcb_cursor_t> cursors;  // by glyph
  std::map<WindowHandle, Win> windows;
  // The way back from an event's window to its handle. An entry is added and erased together with
  // the one in windows.
  std::map<xcb_window_t, WindowHandle> byX;
  WindowHandle captured = 0;
  // The input-only window that bounds the grab; 0 while the pointer is free.
  xcb_window_t confine = 0;
  WindowHandle underPointer = 0;
  // An eventfd written after each opening, so the thread leaves its poll and takes up the new
  // connection.
  int wake = -1;
  bool threadStarted = false;
};

// Never deleted, so the detached thread can go on using it while the process runs its static
// destructors.
Layer& L() {
  static auto* l = new Layer;
  return *l;
}

bool SameRect(const xcb_rectangle_t& a, const xcb_rectangle_t& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
// Compares in order, which is enough because Region lists the same pixels in the same order each
// time.
bool SameRects(const std::vector<xcb_rectangle_t>& a, const std::vector<xcb_rectangle_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameRect);
}

// The pixels at or above the threshold as rectangles: runs of each row, a row with the same
// runs as the one above taken into its band.
std::vector<xcb_rectangle_t> Region(const std::vector<uint8_t>& alpha, uint32_t w, uint32_t h, uint8_t threshold) {
  std::vector<xcb_rectangle_t> out;
  // With width 4, threshold 128 and two rows of alpha 0 200 200 0, the first row gives the
  // rectangle x 1, y 0, 2 by 1. The second has the same run and starts where that one ends, so its
  // height becomes 2 and nothing is added.
  size_t bandStart = 0, bandEnd = 0;  // the last band's rectangles in out
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<xcb_rectangle_t> row;
    const uint8_t* a = alpha.data() + static_cast<size_t>(y) * w;
    for (uint32_t x = 0; x < w;) {
      if (a[x] < threshold) {
        ++x;
        continue;
      }
      // Goes to the first pixel below the threshold or to the row's end, so the run is [x, end)
      // and at least one pixel wide.
      uint32_t end = x;
      while (end < w && a[end] >= threshold) ++end;
      row.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(end - x), 1});
      x = end;
    }
    // The sizes are compared before out[bandStart] is read: on the first row, or after a row
    // without pixels, the band is empty and differs in size from any row with runs, so nothing out
    // of range is touched.
    bool same = !row.empty() && bandEnd - bandStart == row.size() && static_cast<uint32_t>(out[bandStart].y + out[bandStart].height) == y;
    for (size_t i = 0; same && i < row.size(); ++i)
      same = out[bandStart + i].x == row[i].x && out[bandStart + i].width == row[i].width;
    if (same) {
      // The whole band grows at once, which keeps its rectangles of equal height for the
      // comparison with the next row.
      for (size_t i = bandStart; i < bandEnd; ++i) ++out[i].height;
      continue;
    }
    // A row without runs also comes here and leaves an empty band, so the rows on either side of a
    // gap are not joined.
    bandStart = out.size();
    out.insert(out.end(), row.begin(), row.end());
    bandEnd = out.size();
  }
  return out;
}

// Sets one kind of shape of a window to the rectangles, in as many requests as it takes.
void SendShape(Layer& l, xcb_window_t id, xcb_shape_kind_t kind, const std::vector<xcb_rectangle_t>& rects) {
  // The server's limit counts units of 4 bytes, and 16 bytes go to the request's header. A limit
  // of 65535 units leaves 262124 bytes, room for 32765 rectangles of 8 bytes.
  const size_t max = std::max<size_t>((xcb_get_maximum_request_length(l.c) * 4 - 16) / sizeof(xcb_rectangle_t), 1);
  size_t at = 0;
  // The body runs once even for an empty list: a set with no rectangles makes the region empty,
  // which CreateLayered uses for windows the pointer goes through.
  do {
    const size_t n = std::min(max, rects.size() - at);
    // The first request replaces the old region and the later ones add to it. 40000 rectangles
    // under a limit of 32765 go as a set of 32765 and a union of 7235.
    xcb_shape_rectangles(l.c, at == 0 ? XCB_SHAPE_SO_SET : XCB_SHAPE_SO_UNION, kind, XCB_CLIP_ORDERING_UNSORTED, id,
                         0, 0, static_cast<uint32_t>(n), rects.data() + at);
    at += n;
  } while (at < rects.size());
}

// The window's regions from its bitmap: its input where the bitmap is not fully transparent
// (none for a window the pointer goes through); its outline cut to half coverage where alpha
// cannot blend.
void Reshape(Layer& l, Win& w) {
  if (!l.shape) return;
  // Both are needed: a manager cannot blend pixels of a visual without alpha, and without a
  // manager the alpha is not used.
  const bool blends = l.composited && l.argb;
  if (blends) {
    // Setting the shape from no pixmap takes the bounding shape away, and the window is its full
    // rectangle again.
    if (w.boundingCut) xcb_shape_mask(l.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, w.id, 0, 0, XCB_PIXMAP_NONE);
    w.boundingCut = false;
    w.bounding.clear();
  } else {
    // Before the first bitmap the list is empty, so a window mapped early shows nothing instead of
    // its bare background.
    std::vector<xcb_rectangle_t> rects =
        w.hasImage ? Region(w.alpha, w.w, w.h, kHalfCovered) : std::vector<xcb_rectangle_t>{};
    // Comparing the lists alone would not do: a new window has an empty list and no cut, and an
    // empty region would then never be sent.
    if (!w.boundingCut || !SameRects(rects, w.bounding)) {
      SendShape(l, w.id, XCB_SHAPE_SK_BOUNDING, rects);
      w.bounding = std::move(rects);
      w.boundingCut = true;
    }
  }
  // A window the pointer goes through got its empty input region in CreateLayered and must not
  // receive one from its alpha.
  if (w.transparent || !w.hasImage) return;
  // Threshold 1 takes in every pixel with some alpha, so faint pixels take clicks even where half
  // coverage cuts the outline.
  std::vector<xcb_rectangle_t> rects = Region(w.alpha, w.w, w.h, 1);
  if (SameRects(rects, w.input)) return;
  SendShape(l, w.id, XCB_SHAPE_SK_INPUT, rects);
  w.input = std::move(rects);
}

// The visual of 32-bit pixels with alpha (Render's picture formats say which).
bool FindArgbVisual(Layer& l, xcb_screen_t* screen) {
  // This data belongs to xcb's cache and is not freed, unlike the replies held in Reply.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(l.c, &xcb_render_id);
  if (!ext || !ext->present) return false;
  Reply<xcb_render_query_pict_formats_reply_t> f(
      xcb_render_query_pict_formats_reply(l.c, xcb_render_query_pict_formats(l.c), nullptr));
  if (!f) return false;
  xcb_render_pictformat_t argb = 0;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(f.get()); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const xcb_render_pictforminfo_t& p = *it.data;
    // Alpha in the top byte, then red, green and blue: the layout of the bitmaps handed to
    // UpdateLayered, so their bytes can be sent without conversion.
    if (p.type == XCB_RENDER_PICT_TYPE_DIRECT && p.depth == 32 && p.direct.alpha_mask == 0xFF &&
        p.direct.alpha_shift == 24 && p.direct.red_shift == 16 && p.direct.green_shift == 8 &&
        p.direct.blue_shift == 0) {
      argb = p.id;
      break;
    }
  }
  if (argb == 0) return false;
  // Render lists visuals by screen and depth with the format of each. A visual counts once it has
  // the format found above and also appears among the given screen's own 32-bit visuals.
  for (auto s = xcb_render_query_pict_formats_screens_iterator(f.get()); s.rem; xcb_render_pictscreen_next(&s)) {
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v)) {
        if (v.data->format != argb) continue;
        // The visual must be one of this screen's.
        for (auto sd = xcb_screen_allowed_depths_iterator(screen); sd.rem; xcb_depth_next(&sd)) {
          if (sd.data->depth != 32) continue;
          for (auto sv = xcb_depth_visuals_iterator(sd.data); sv.rem; xcb_visualtype_next(&sv)) {
            if (sv.data->visual_id != v.data->visual) continue;
            // Depth and visual are set only on a match; on false Ensure fills them from the root
            // window.
            l.visual = v.data->visual;
            l.depth = 32;
            return true;
          }
        }
      }
    }
  }
  return false;
}

// By convention a compositing manager owns the screen's selection while it runs. This is a round
// trip to the server, made at opening; later changes come as events where the XFixes extension is
// there.
bool CompositorRuns(Layer& l) {
  if (l.cmSelection == XCB_ATOM_NONE) return false;
  Reply<xcb_get_selection_owner_reply_t> o(
      xcb_get_selection_owner_reply(l.c, xcb_get_selection_owner(l.c, l.cmSelection), nullptr));
  // A failed query counts as no manager, so the windows are cut rather than left with alpha that
  // may not blend.
  return o && o->owner != XCB_WINDOW_NONE;
}

void Run();

// Sends nothing: what the ids name ends with its connection. Handles known before are no longer
// found, so calls for them do nothing until CreateLayered makes their windows again. The thread
// and its eventfd stay for the next connection.
void Forget(Layer& l) {
  l.windows.clear();
  l.byX.clear();
  l.cursors.clear();
  l.captured = 0;
  l.confine = 0;
  l.underPointer = 0;
  l.gc = 0;
  l.cursorFont = 0;
  l.c = nullptr;
  // The event thread may hold a copy for the moment, so the connection ends when the last holder
  // lets go.
  l.conn.reset();
}

// The connection, opened (again) as needed; false when no server answers.
bool Ensure(Layer& l) {
  const std::string server = dx::ServerName();
  // Checked on each new window, so a change of server is noticed here, and the windows of the old
  // connection are dropped before a new one opens.
  if (l.conn && !l.conn->Serves(server)) Forget(l);
  if (l.conn) return true;
  std::string why;
  std::shared_ptr<dx::Connection> conn = dx::Connection::Open(server, &why);
  if (!conn) return false;
  l.conn = conn;
  l.c = conn->get();
  l.root = conn->root();
  xcb_screen_t* screen = conn->screen();
  l.argb = FindArgbVisual(l, screen);
  if (l.argb) {
    // A window whose visual differs from its parent's needs a colormap of that visual; inheriting
    // the root's would make the server refuse the window.
    l.colormap = xcb_generate_id(l.c);
    xcb_create_colormap(l.c, XCB_COLORMAP_ALLOC_NONE, l.colormap, l.root, l.visual);
  } else {
    l.depth = screen->root_depth;
    l.visual = screen->root_visual;
    l.colormap = screen->default_colormap;
  }
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(l.c, &xcb_shape_id);
  l.shape = false;
  if (shape && shape->present) {
    // 1.0 is turned down, 1.1 and 2.0 are taken. Without input regions no shape is used at all,
    // and the windows stay plain rectangles.
    Reply<xcb_shape_query_version_reply_t> v(xcb_shape_query_version_reply(l.c, xcb_shape_query_version(l.c), nullptr));
    // Input regions came with 1.1.
    l.shape = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 1));
  }
  // The selection is named for the screen: screen 0 gives _NET_WM_CM_S0.
  l.cmSelection = conn->Atom("_NET_WM_CM_S" + std::to_string(conn->screenNumber()));
  const xcb_query_extension_reply_t* xf = xcb_get_extension_data(l.c, &xcb_xfixes_id);
  l.xfixes = false;
  if (xf && xf->present && l.cmSelection != XCB_ATOM_NONE) {
    // The extension wants its version agreed on before other requests of it are made, so this
    // comes ahead of the selection request below.
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(l.c, xcb_xfixes_query_version(l.c, 5, 0), nullptr));
    if (v && v->major_version >= 1) {
      l.xfixes = true;
      l.xfixesEvent = xf->first_event;
      // Hears of a compositing manager starting or ending.
      xcb_xfixes_select_selection_input(l.c, l.root, l.cmSelection,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
  }
  // Asked after the events were selected: a manager that starts between the two steps is then
  // reported as an event instead of being missed.
  l.composited = CompositorRuns(l);
  l.cursorFont = xcb_generate_id(l.c);
  // 6 is the length of the name. The glyph cursors of ShowLayeredPointerShape are made from this
  // font.
  xcb_open_font(l.c, l.cursorFont, 6, "cursor");
  xcb_flush(l.c);
  // Once for the process; a later connection is served by the same thread, which reads l.conn anew
  // on each turn.
  if (!l.threadStarted) {
    l.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    l.threadStarted = true;
    std::thread(Run).detach();
  }
  const uint64_t one = 1;
  // Without this the thread would find the new connection only when its poll times out, up to a
  // second later. If no eventfd could be made, that timeout is what remains.
  if (l.wake >= 0) (void)!::write(l.wake, &one, sizeof one);
  return true;
}

// The pointer stays good until the entry is erased, as map nodes do not move, and may be used only
// while the lock is held.
Win* Find(Layer& l, WindowHandle window) {
  auto it = l.windows.find(window);
  return it == l.windows.end() ? nullptr : &it->second;
}

void SetName(Layer& l, xcb_window_t id, const std::string& windowClass, const std::string& title) {
  xcb_change_property(l.c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  // WM_NAME above is typed as a Latin-1 string, so the title is also given as UTF-8 for window
  // managers and tools that read that property.
  const xcb_atom_t netName = l.conn->Atom("_NET_WM_NAME"), utf8 = l.conn->Atom("UTF8_STRING");
  if (netName != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
    xcb_change_property(l.c, XCB_PROP_MODE_REPLACE, id, netName, utf8, 8, static_cast<uint32_t>(title.size()),
                        title.data());
  // WM_CLASS holds two strings in one property, the instance and the class, each ended by a zero
  // byte. For the class Tip that is 4 + 4 = 8 bytes.
  std::string cls = "qel";
  // Pushed as a character because appending the literal "\0" would add nothing.
  cls.push_back('\0');
  cls += windowClass;
  cls.push_back('\0');
  xcb_change_property(l.c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(cls.size()), cls.data());
}

// Grabs the pointer for the captured window, confined when a clip window is up.
void Grab(Layer& l) {
  // Called with captured and confine already set. Events go to this window alone wherever the
  // pointer is, as owner_events is 0. A grab by the same client replaces its earlier one, so
  // calling this again is how the confinement changes. Waiting for the reply also flushes the
  // requests before it, so callers need no flush.
  Win* w = Find(l, l.captured);
  if (!w) return;
  // A grab refused (another program holds one) leaves the window its implicit grab.
  std::free(xcb_grab_pointer_reply(l.c,
                             xcb_grab_pointer(l.c, 0, w->id, static_cast<uint16_t>(kGrabEvents),
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, l.confine,
                                              XCB_CURSOR_NONE, XCB_CURRENT_TIME),
                             nullptr));
}

// The server ends a grab when its confining window goes, so a caller that wants to keep the
// capture must call Grab afterwards.
void DropConfine(Layer& l) {
  if (l.confine == 0) return;
  xcb_destroy_window(l.c, l.confine);
  l.confine = 0;
}

// ---- events ----

struct Post {
  WindowHandle window;
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
};

// The delta goes in bits 16 to 31: 120 gives 0x00780000 and -120 gives 0xFF880000. The step
// through 16 unsigned bits keeps the sign of a negative delta from filling the bits above.
uint64_t WheelParam(int32_t delta) { return static_cast<uint64_t>(static_cast<uint16_t>(static_cast<int16_t>(delta))) << 16; }

// What one event of the server means for the windows; the messages to post.
void Handle(Layer& l, const xcb_generic_event_t* e, std::vector<Post>* out) {
  // The top bit only marks events sent by another client. Errors of unchecked requests arrive here
  // with type 0 and match nothing below.
  const uint8_t type = e->response_type & 0x7F;
  auto handleOf = [&](xcb_window_t id) -> WindowHandle {
    // Events still queued for a destroyed window find no handle and are dropped by the cases
    // below.
    auto it = l.byX.find(id);
    return it == l.byX.end() ? 0 : it->second;
  };
  // The parameter of the set-cursor message: the mouse message that caused it in the high word,
  // hit code 1 for the client area in the low one.
  constexpr int64_t kSetCursorClient = (static_cast<int64_t>(kWmMouseMove) << 16) | 1;
  switch (type) {
    case XCB_MOTION_NOTIFY: {
      const auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(e);
      const WindowHandle h = handleOf(m->event);
      if (h == 0) return;
      // As on Windows, a captured pointer asks for no cursor. Otherwise the cursor message goes
      // ahead of the move, and underPointer is set first because ShowLayeredPointerShape will look
      // it up.
      if (l.captured == 0) {
        l.underPointer = h;
        out->push_back({h, kWmSetCursor, h, kSetCursorClient});
      }
      // Relative to the window that gets the event, so during a capture the position can be
      // negative or beyond its size.
      out->push_back({h, kWmMouseMove, 0, PointParam(m->event_x, m->event_y)});
      return;
    }
    case XCB_ENTER_NOTIFY: {
      const auto* m = reinterpret_cast<const xcb_enter_notify_event_t*>(e);
      const WindowHandle h = handleOf(m->event);
      // The other modes come from a grab starting or ending, not from the pointer moving.
      if (h == 0 || m->mode != XCB_NOTIFY_MODE_NORMAL) return;
      // Recorded before the capture check, so that an enter during a capture is not lost.
      l.underPointer = h;
      if (l.captured != 0) return;
      out->push_back({h, kWmSetCursor, h, kSetCursorClient});
      out->push_back({h, kWmMouseMove, 0, PointParam(m->event_x, m->event_y)});
      return;
    }
    case XCB_LEAVE_NOTIFY: {
      const auto* m = reinterpret_cast<const xcb_leave_notify_event_t*>(e);
      const WindowHandle h = handleOf(m->event);
      // Clears only its own window; if another has been entered meanwhile, that one stays.
      if (h != 0 && m->mode == XCB_NOTIFY_MODE_NORMAL && l.underPointer == h) l.underPointer = 0;
      return;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
      const WindowHandle h = handleOf(b->event);
      if (h == 0) return;
      const bool down = type == XCB_BUTTON_PRESS;
      // Button messages carry window coordinates and wheel messages screen coordinates, as their
      // Windows namesakes do.
      const int64_t client = PointParam(b->event_x, b->event_y), screen = PointParam(b->root_x, b->root_y);
      switch (b->detail) {
        case 1: out->push_back({h, down ? kWmLButtonDown : kWmLButtonUp, 0, client}); return;
        case 2: out->push_back({h, down ? kWmMButtonDown : kWmMButtonUp, 0, client}); return;
        case 3: out->push_back({h, down ? kWmRButtonDown : kWmRButtonUp, 0, client}); return;
        // The wheel is buttons 4 (away from the user) to 7 (right), one notch a press.
        case 4: if (down) out->push_back({h, kWmMouseWheel, WheelParam(120), screen}); return;
        // The server sends a release for each notch as well; posting it too would scroll twice.
        case 5: if (down) out->push_back({h, kWmMouseWheel, WheelParam(-120), screen}); return;
        case 6: if (down) out->push_back({h, kWmMouseHWheel, WheelParam(-120), screen}); return;
        case 7: if (down) out->push_back({h, kWmMouseHWheel, WheelParam(120), screen}); return;
        default: return;
      }
    }
    default:
      break;
  }
  // Not a case of the switch, because the number is known only once the server is asked.
  if (l.xfixes && type == l.xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto* s = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(e);
    if (s->selection != l.cmSelection) return;
    // A selection window destroyed or its client closed means that the manager ended, whatever
    // owner the event names.
    const bool composited = s->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && s->owner != XCB_WINDOW_NONE;
    // One manager taking over from another changes nothing for the shapes.
    if (composited == l.composited) return;
    l.composited = composited;
    // The alpha kept in each Win lets the outlines be cut or restored here without waiting for new
    // bitmaps.
    for (auto& [handle, w] : l.windows) Reshape(l, w);
    xcb_flush(l.c);
  }
}

void Run() {
  Layer& l = L();
  for (;;) {
    // A copy of its own keeps the connection alive through the poll and the reads below, which run
    // without the lock while another thread may call Forget.
    std::shared_ptr<dx::Connection> conn;
    int wake = -1;
    {
      std::lock_guard lock(l.mu);
      conn = l.conn;
      wake = l.wake;
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {-1, POLLIN, 0}};
    // A broken connection is left out of the poll: its descriptor would be ready at once each time
    // and the loop would spin.
    nfds_t n = 1;
    if (conn && !conn->Broken()) {
      fds[1].fd = xcb_get_file_descriptor(conn->get());
      n = 2;
    }
    ::poll(fds, n, 1000);
    uint64_t drop = 0;
    // The first read sets the counter to zero and the next one fails at once, as the descriptor
    // does not block, which ends the loop.
    while (::read(wake, &drop, sizeof drop) > 0) {
    }
    if (!conn) continue;
    std::vector<Post> posts;
    // Tried after a timeout as well. A call waiting for a reply on another thread may have read
    // events into xcb's queue, and the socket then shows nothing to poll for.
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn->get())) {
      {
        std::lock_guard lock(l.mu);
        // Events of a replaced connection are dropped, since its window ids may be in use again on
        // the new one.
        if (l.conn == conn) Handle(l, e, &posts);
      }
      std::free(e);
    }
    // Outside the lock: the owners' queues have locks of their own.
    for (const Post& p : posts) PostMessage(p.window, p.message, p.wParam, p.lParam);
  }
}

}  // namespace

bool LayeredOnX() { return display::DesktopBackend() == display::Desktop::X11; }

// The handle enters the maps only after the server has accepted the window, so a failure leaves no
// entry behind.
bool CreateLayered(WindowHandle window, uint32_t exStyle, const std::string& windowClass, const std::string& title,
                   const display::Rect& rect) {
  Layer& l = L();
  std::lock_guard lock(l.mu);
  if (!Ensure(l)) return false;
  Win w;
  w.id = xcb_generate_id(l.c);
  w.transparent = (exStyle & kWsExTransparent) != 0;
  w.x = rect.left;
  w.y = rect.top;
  // The server refuses a size of 0, so a rectangle with left 10 and right 10 becomes 1 wide.
  w.w = static_cast<uint32_t>(std::max(rect.right - rect.left, 1));
  w.h = static_cast<uint32_t>(std::max(rect.bottom - rect.top, 1));
  // Values in the order of their mask bits.
  const uint32_t values[] = {0, 0, 1, w.transparent ? 0u : kPointerEvents, l.colormap};
  // Checked, so the server's refusal is known here and not as an error event later.
  const xcb_void_cookie_t made = xcb_create_window_checked(
      l.c, l.depth, w.id, l.root, static_cast<int16_t>(w.x), static_cast<int16_t>(w.y), static_cast<uint16_t>(w.w),
      static_cast<uint16_t>(w.h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, l.visual,
      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
      values);
  if (xcb_generic_error_t* err = xcb_request_check(l.c, made)) {
    std::free(err);
    return false;
  }
  SetName(l, w.id, windowClass, title);
  // Done once here, since Reshape leaves the input of such windows alone.
  if (l.shape && w.transparent) SendShape(l, w.id, XCB_SHAPE_SK_INPUT, {});
  Reshape(l, w);
  xcb_flush(l.c);
  l.byX[w.id] = window;
  l.windows[window] = std::move(w);
  return true;
}

void DestroyLayered(WindowHandle window) {
  Layer& l = L();
  std::lock_guard lock(l.mu);
  Win* w = Find(l, window);
  if (!w || !l.conn) return;
  // The grab and its confining window belong to the capture and go with it.
  if (l.captured == window) {
    xcb_ungrab_pointer(l.c, XCB_CURRENT_TIME);
    DropConfine(l);
    l.captured = 0;
  }
  if (l.underPointer == window) l.underPointer = 0;
  xcb_destroy_window(l.c, w->id);
  if (w->pixmap) xcb_free_pixmap(l.c, w->pixmap);
  xcb_flush(l.c);
  // Before the next line, because w points into the entry that it erases.
  l.byX.erase(w->id);
  l.windows.erase(window);
}

bool IsLayeredOnX(WindowHandle window) {
  if (window == 0) return false;
  Layer& l = L();
  std::lock_guard lock(l.mu);
  return Find(l, window) != nullptr;
}

void PlaceLayered(WindowHandle window, const display::Rect* rect, bool raise, bool show, bool hide) {
  Layer& l = L();
  std::lock_guard lock(l.mu);
  Win* w = Find(l, window);
  if (!w || !l.conn) return;
  if (rect) {
    w->x = rect->left;
    w->y = rect->top;
    w->w = static_cast<uint32_t>(std::max(rect->right - rect->left, 1));
    w->h = static_cast<uint32_t>(std::max(rect->bottom - rect->top, 1));
    // In the order of the mask bits below. A negative position keeps its bits: -5 goes as
    // 0xFFFFFFFB, which the server reads as -5.
    const uint32_t v[] = {static_cast<uint32_t>(w->x), static_cast<uint32_t>(w->y), w->w, w->h};
    xcb_configure_window(l.c, w->id,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         v);
  }
  // Ahead of the mapping, so a window shown and raised in one call appears on top at once.
  if (raise) {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(l.c, w->id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  // The flag stands for what was last sent, so showing a window already mapped costs nothing.
  if (show && !w->mapped) {
    xcb_map_window(l.c, w->id);
    w->mapped = true;
  } else if (hide && w->mapped) {
    xcb_unmap_window(l.c, w->id);
    w->mapped = false;
  }
  xcb_flush(l.c);
}

void UpdateLayered(WindowHandle window, int32_t x, int32_t y, uint32_t width, uint32_t height, const uint8_t* bgra,
                   uint32_t pitch) {
  // The protocol carries sizes in 16 bits and the offsets and shape positions in signed 16, so
  // 0x7FFF is the largest side that fits all of them.
  if (width == 0 || height == 0 || width > 0x7FFF || height > 0x7FFF || !bgra) return;
  Layer& l = L();
  std::lock_guard lock(l.mu);
  Win* w = Find(l, window);
  if (!w || !l.conn) return;
  if (width != w->w || height != w->h || x != w->x || y != w->y) {
    w->x = x;
    w->y = y;
    w->w = width;
    w->h = height;
    const uint32_t v[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), width, height};
    xcb_configure_window(l.c, w->id,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         v);
  }
  // Kept while the size stays the same, so an animation reuses one pixmap. An old one may be freed
  // while it still is the background: the server holds its storage until nothing refers to it.
  if (w->pixmap == 0 || w->pixW != width || w->pixH != height) {
    if (w->pixmap) xcb_free_pixmap(l.c, w->pixmap);
    w->pixmap = xcb_generate_id(l.c);
    xcb_create_pixmap(l.c, l.depth, w->pixmap, w->id, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    w->pixW = width;
    w->pixH = height;
    // A graphics context serves any drawable of the same root and depth, so the one made for the
    // first pixmap does for all windows.
    if (l.gc == 0) {
      l.gc = xcb_generate_id(l.c);
      xcb_create_gc(l.c, l.gc, w->pixmap, 0, nullptr);
    }
  }
  // The rows in requests the server takes; the bytes are the visual's pixels as they stand
  // (blue, green, red, alpha in memory: 0xAARRGGBB on this byte order).
  const uint32_t row = width * 4;
  // The limit again in units of 4 bytes, less 24 for this request's header. With 65535 units
  // 262116 bytes are left; at width 800 a row is 3200 bytes and 81 rows fit, so 200 rows go as 81,
  // 81 and 38.
  const uint32_t maxBytes = xcb_get_maximum_request_length(l.c) * 4 - 24;
  const uint32_t rowsPer = std::max<uint32_t>(maxBytes / row, 1);
  std::vector<uint8_t> packed;
  w->alpha.resize(static_cast<size_t>(width) * height);
  for (uint32_t y0 = 0; y0 < height; y0 += rowsPer) {
    const uint32_t rows = std::min(rowsPer, height - y0);
    const uint8_t* src = bgra + static_cast<size_t>(y0) * pitch;
    // The request has no field for a pitch, so rows with padding are first copied close together.
    // src then has a stride of row in both cases, which the alpha loop below relies on.
    if (pitch != row) {
      packed.resize(static_cast<size_t>(rows) * row);
      for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(packed.data() + static_cast<size_t>(r) * row, src + static_cast<size_t>(r) * pitch, row);
      src = packed.data();
    }
    xcb_put_image(l.c, XCB_IMAGE_FORMAT_Z_PIXMAP, w->pixmap, l.gc, static_cast<uint16_t>(width),
                  static_cast<uint16_t>(rows), 0, static_cast<int16_t>(y0), 0, l.depth, rows * row, src);
    // The fourth byte of each pixel. It is kept on this side so Reshape can work later without
    // reading the pixmap back.
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t i = 0; i < width; ++i)
        w->alpha[static_cast<size_t>(y0 + r) * width + i] = src[static_cast<size_t>(r) * row + i * 4 + 3];
  }
  // The background is the bitmap: the server repaints it by itself whenever it shows.
  xcb_change_window_attributes(l.c, w->id, XCB_CW_BACK_PIXMAP, &w->pixmap);
  // A new background is not painted by itself. Width and height 0 mean up to the window's edges,
  // so this repaints all of it.
  xcb_clear_area(l.c, 0, w->id, 0, 0, 0, 0);
  // Set before Reshape, which treats a window without an image as empty.
  w->hasImage = true;
  Reshape(l, *w);
  xcb_flush(l.c);
}

void CaptureToLayered(WindowHandle window) {
  Layer& l = L();
  std::lock_guard lock(l.mu);
  if (!l.conn) return;
  // An unknown handle releases the capture just as 0 does.
  if (window == 0 || !Find(l, window)) {
    // With no capture there is nothing to release, and no request is sent.
    if (l.captured == 0) return;
    xcb_ungrab_pointer(l.c, XCB_CURRENT_TIME);
    DropConfine(l);
    l.captured = 0;
    xcb_flush(l.c);
    return;
  }
  // Set before Grab, which looks the window up by it, and kept even if the server refuses. A
  // confining window from an earlier capture stays in force.
  l.captured = window;
  Grab(l);
}

void ConfineLayeredCapture(const display::Rect* rect) {
  Layer& l = L();
  std::lock_guard lock(l.mu);
  if (!l.conn) return;
  // An empty or inverted rectangle frees the pointer just as null does.
  if (!rect || rect->right <= rect->left || rect->bottom <= rect->top) {
    if (l.confine == 0) return;
    DropConfine(l);
    // The grab ended with its confining window, so the capture takes a new one, now without
    // bounds.
    if (l.captured != 0) Grab(l);
    xcb_flush(l.c);
    return;
  }
  // A clip without a capture is ignored and not remembered for a later one.
  if (l.captured == 0) return;
  // The grab keeps the pointer inside a window: an input-only one at the clip, under every
  // other window (the grab takes the pointer's events meanwhile anyway).
  DropConfine(l);
  l.confine = xcb_generate_id(l.c);
  // Override-redirect, so no window manager takes the window for its own.
  const uint32_t values[] = {1};
  xcb_create_window(l.c, 0, l.confine, l.root, static_cast<int16_t>(rect->left), static_cast<int16_t>(rect->top),
                    static_cast<uint16_t>(rect->right - rect->left), static_cast<uint16_t>(rect->bottom - rect->top),
                    0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
  const uint32_t below = XCB_STACK_MODE_BELOW;
  xcb_configure_window(l.c, l.confine, XCB_CONFIG_WINDOW_STACK_MODE, &below);
  // Before Grab: the server refuses a grab whose confining window is not viewable.
  xcb_map_window(l.c, l.confine);
  Grab(l);
}

void ShowLayeredPointerShape(uint64_t cursor) {
  Layer& l = L();
  std::lock_guard lock(l.mu);
  if (!l.conn) return;
  // The captured window comes first, as it gets the pointer's events wherever the pointer is.
  Win* w = Find(l, l.captured != 0 ? l.captured : l.underPointer);
  if (!w) return;
  // The glyphs of the server's cursor font; the arrow is the desktop's own pointer.
  uint16_t glyph = 0;
  switch (cursor & 0xFFFF) {
    case kIdcSizeWe: glyph = 108; break;    // sb_h_double_arrow
    case kIdcSizeNs: glyph = 116; break;    // sb_v_double_arrow
    case kIdcSizeNwse: glyph = 14; break;   // bottom_right_corner
    case kIdcSizeNesw: glyph = 12; break;   // bottom_left_corner
    default: break;
  }
  // None makes the window use its parent's cursor, here the root window's.
  xcb_cursor_t id = XCB_CURSOR_NONE;
  if (glyph != 0) {
    // Each glyph's cursor is made once per connection and shared by the windows.
    auto it = l.cursors.find(glyph);
    if (it == l.cursors.end()) {
      id = xcb_generate_id(l.c);
      // In the cursor font the mask of a shape is the glyph after it, hence glyph + 1. The colours
      // are black on a white edge.
      xcb_create_glyph_cursor(l.c, id, l.cursorFont, l.cursorFont, glyph, glyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF,
                              0xFFFF);
      l.cursors[glyph] = id;
    } else {
      id = it->second;
    }
  }
  // Each uncaptured move posts a set-cursor message, so most calls would otherwise repeat the same
  // cursor.
  if (w->cursor == id) return;
  w->cursor = id;
  xcb_change_window_attributes(l.c, w->id, XCB_CW_CURSOR, &id);
  xcb_flush(l.c);
}

uint32_t XWindowOf(WindowHandle window) {
  Layer& l = L();
  std::lock_guard lock(l.mu);
  Win* w = Find(l, window);
  return w ? w->id : 0;
}

}  // namespace platform::desktop::x11
