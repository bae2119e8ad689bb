/*
 * Opens a libxcb connection, proves it usable, then serves atoms, events and a health check on it.
 * Open works through its checks in order (a display name, an answering server, the screen, the
 * RandR extension, its version) and hands out a Connection once all have passed; the first failure
 * writes why and returns null. After that the atom cache is the state that changes, under its own
 * mutex.
 */
#include "platform/display/x11/x_connection.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>

namespace platform::display::x11 {

std::unique_ptr<Connection> Connection::Open(const std::string& display, std::string* why) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) {
      *why = "DISPLAY is not set";
      return nullptr;
    }
    name = env;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screenNumber);
  // xcb_connect hands back an object even when it fails, and that object still has to be
  // disconnected.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    *why = "no X server answers at DISPLAY " + name;
    return nullptr;
  }
  // From here conn owns c, so the early returns below close the connection through the destructor.
  std::unique_ptr<Connection> conn(new Connection);
  conn->c_ = c;
  conn->name_ = name;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // ":1.2" gives screenNumber 2, so the iterator steps twice; it.rem reaches 0 when the server has
  // fewer screens.
  for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    *why = "the X server at " + name + " has no screen " + std::to_string(screenNumber);
    return nullptr;
  }
  conn->root_ = it.data->root;
  conn->screen_ = it.data;
  conn->screenNumber_ = screenNumber;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) {
    *why = "the X server at " + name + " has no RandR extension";
    return nullptr;
  }
  conn->randrEventBase_ = ext->first_event;
  xcb_randr_query_version_reply_t* v =
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION), nullptr);
  if (!v) {
    *why = "the X server at " + name + " did not answer the RandR version query";
    return nullptr;
  }
  const uint32_t major = v->major_version, minor = v->minor_version;
  std::free(v);
  if (major < 1 || (major == 1 && minor < 5)) {
    *why = "the X server at " + name + " has RandR " + std::to_string(major) + "." + std::to_string(minor) +
           "; 1.5 or later is needed";
    return nullptr;
  }
  return conn;
}

Connection::~Connection() {
  if (c_) xcb_disconnect(c_);
}

bool Connection::Broken() const {
  if (xcb_connection_has_error(c_)) return true;
  // A server that went away has closed its end of the stream, which libxcb only learns at its
  // next read or write (a request sent meanwhile is lost). The hang-up shows at once, though
  // events it sent before are still unread.
  pollfd p{xcb_get_file_descriptor(c_), POLLRDHUP, 0};
  // The timeout of 0 keeps this from blocking. POLLHUP, POLLERR and POLLNVAL are reported without
  // being asked for.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

xcb_atom_t Connection::Atom(const std::string& name) {
  std::lock_guard lock(atomsMutex_);
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  // A failed lookup is not cached, so the next call asks the server again.
  if (atom != XCB_ATOM_NONE) atoms_[name] = atom;
  return atom;
}

void Connection::SelectRandrEvents() {
  xcb_randr_select_input(c_, root_,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
  // Without the flush the request could sit in libxcb's output buffer and no events would come.
  xcb_flush(c_);
}

}  // namespace platform::display::x11
