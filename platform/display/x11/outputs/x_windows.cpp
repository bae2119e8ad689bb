#include "platform/display/x11/outputs/x_windows.h"

#include <algorithm>
#include <cstring>

#include "platform/display/x11/x_reply.h"

namespace platform::display::x11 {
namespace {

constexpr uint32_t kNormalState = 1, kIconicState = 3;
// _NET_MOVERESIZE_WINDOW's first word: north-west gravity, x and y given, asked by a tool (not
// the application, which a window manager may hold to its own placement).
constexpr uint32_t kMoveFlags = 1 | 1u << 8 | 1u << 9 | 2u << 12;

bool Holds(const XRect& r, int64_t x, int64_t y) {
  return x >= r.x && y >= r.y && x < int64_t{r.x} + r.width && y < int64_t{r.y} + r.height;
}

std::pair<int64_t, int64_t> Centre(const XRect& r) {
  return {int64_t{r.x} + r.width / 2, int64_t{r.y} + r.height / 2};
}

// True when w carries WM_STATE Normal or Iconic: a window manager manages it.
bool Managed(Connection& c, xcb_window_t w, xcb_atom_t wmState) {
  if (!wmState) return false;
  Reply<xcb_get_property_reply_t> p(
      xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, w, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr));
  if (!p || p->format != 32 || xcb_get_property_value_length(p.get()) < 4) return false;
  uint32_t state = 0;
  std::memcpy(&state, xcb_get_property_value(p.get()), sizeof state);
  return state == kNormalState || state == kIconicState;
}

// The managed window at or under w (a window manager's frame holds its client a level or two
// down); 0 when there is none.
xcb_window_t ManagedIn(Connection& c, xcb_window_t w, xcb_atom_t wmState, int depth) {
  if (Managed(c, w, wmState)) return w;
  if (depth == 0) return 0;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), w), nullptr));
  if (!tree) return 0;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  for (int i = 0, n = xcb_query_tree_children_length(tree.get()); i < n; ++i)
    if (const xcb_window_t found = ManagedIn(c, kids[i], wmState, depth - 1)) return found;
  return 0;
}

// A window manager runs (its check window exists) and takes _NET_MOVERESIZE_WINDOW.
bool WmMoves(Connection& c) {
  xcb_connection_t* x = c.get();
  const xcb_atom_t check = c.Atom("_NET_SUPPORTING_WM_CHECK"), supported = c.Atom("_NET_SUPPORTED"),
                   move = c.Atom("_NET_MOVERESIZE_WINDOW");
  if (!check || !supported || !move) return false;
  Reply<xcb_get_property_reply_t> w(
      xcb_get_property_reply(x, xcb_get_property(x, 0, c.root(), check, XCB_ATOM_WINDOW, 0, 1), nullptr));
  if (!w || xcb_get_property_value_length(w.get()) < 4) return false;
  xcb_window_t wm = 0;
  std::memcpy(&wm, xcb_get_property_value(w.get()), sizeof wm);
  // A window manager that died leaves its properties behind.
  Reply<xcb_get_window_attributes_reply_t> alive(
      xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, wm), nullptr));
  if (!alive) return false;
  Reply<xcb_get_property_reply_t> list(
      xcb_get_property_reply(x, xcb_get_property(x, 0, c.root(), supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
  if (!list) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(list.get()));
  const int n = xcb_get_property_value_length(list.get()) / 4;
  return std::find(atoms, atoms + n, move) != atoms + n;
}

}  // namespace

std::vector<XTopWindow> WindowsOn(Connection& c, const XRect& monitor) {
  xcb_connection_t* x = c.get();
  std::vector<XTopWindow> out;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, c.root()), nullptr));
  if (!tree) return out;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  // Every question in flight at once, then the answers in order.
  std::vector<xcb_get_window_attributes_cookie_t> attrs;
  std::vector<xcb_get_geometry_cookie_t> geometry;
  for (int i = 0; i < n; ++i) {
    attrs.push_back(xcb_get_window_attributes(x, kids[i]));
    geometry.push_back(xcb_get_geometry(x, kids[i]));
  }
  const xcb_atom_t wmState = c.Atom("WM_STATE");
  for (int i = 0; i < n; ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(x, attrs[i], nullptr));
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x, geometry[i], nullptr));
    if (!a || !g || a->override_redirect || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    const XRect outer{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    const auto [cx, cy] = Centre(outer);
    if (!Holds(monitor, cx, cy)) continue;
    const xcb_window_t client = ManagedIn(c, kids[i], wmState, 3);
    // Unmapped and unmanaged: nothing a person sees or gets back.
    if (!client && a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    out.push_back({kids[i], client ? client : kids[i], outer});
  }
  return out;
}

XRect PlaceOnRemaining(const XRect& outer, const XRect& gone, const std::vector<XRect>& left, const XRect* primary) {
  if (left.empty()) return outer;
  const XRect* to = nullptr;
  if (primary && std::find(left.begin(), left.end(), *primary) != left.end()) {
    to = primary;
  } else {
    const auto [gx, gy] = Centre(gone);
    int64_t best = 0;
    for (const XRect& r : left) {
      const auto [rx, ry] = Centre(r);
      const int64_t d = (rx - gx) * (rx - gx) + (ry - gy) * (ry - gy);
      if (!to || d < best) {
        to = &r;
        best = d;
      }
    }
  }
  int32_t x = to->x + (outer.x - gone.x), y = to->y + (outer.y - gone.y);
  x = std::max(to->x, std::min(x, to->x + to->width - outer.width));
  y = std::max(to->y, std::min(y, to->y + to->height - outer.height));
  return {x, y, outer.width, outer.height};
}

void MoveWindowsOff(Connection& c, const std::vector<XTopWindow>& windows, const XRect& gone,
                    const std::vector<XRect>& left, const XRect* primary) {
  if (windows.empty() || left.empty()) return;
  xcb_connection_t* x = c.get();
  const bool wmMoves = WmMoves(c);
  const xcb_atom_t wmState = c.Atom("WM_STATE");
  for (const XTopWindow& w : windows) {
    // A window that still shows on a display left stays.
    const auto centre = Centre(w.outer);
    if (std::any_of(left.begin(), left.end(), [&](const XRect& r) { return Holds(r, centre.first, centre.second); }))
      continue;
    const XRect to = PlaceOnRemaining(w.outer, gone, left, primary);
    if (wmMoves && Managed(c, w.client, wmState)) {
      xcb_client_message_event_t e{};
      e.response_type = XCB_CLIENT_MESSAGE;
      e.format = 32;
      e.window = w.client;
      e.type = c.Atom("_NET_MOVERESIZE_WINDOW");
      e.data.data32[0] = kMoveFlags;
      e.data.data32[1] = static_cast<uint32_t>(to.x);
      e.data.data32[2] = static_cast<uint32_t>(to.y);
      xcb_send_event(x, 0, c.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&e));
    } else {
      // Without a window manager the window is the root's child and moves itself; under one
      // that lacks the message, the client's configure request goes to it.
      const uint32_t values[] = {static_cast<uint32_t>(to.x), static_cast<uint32_t>(to.y)};
      xcb_configure_window(x, w.client, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    }
  }
  xcb_flush(x);
}

}  // namespace platform::display::x11
