#pragma once
// One connection to an X server through libxcb, with the RandR extension checked (1.5 or
// later). The desktop calls keep one per process; a waiter or a capture opens its own.
// The connection is thread-safe as libxcb is; whoever owns the object closes it.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform::display::x11 {

class Connection {
 public:
  // Connects to display (empty: $DISPLAY). None, with why, when DISPLAY is unset, nothing
  // answers there, or the server lacks RandR 1.5.
  static std::unique_ptr<Connection> Open(const std::string& display, std::string* why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  // The screen of root(), and its number on the server.
  xcb_screen_t* screen() const { return screen_; }
  int screenNumber() const { return screenNumber_; }
  // The display name connected to (":1", "host:0.0").
  const std::string& name() const { return name_; }
  // True once the server has gone away (its end of the stream closed, though nothing was read
  // since) or the stream broke.
  bool Broken() const;
  // False once the connection is broken or is not to server (empty: any), the display the
  // desktop calls use now: time to open another.
  bool Serves(const std::string& server) const { return !Broken() && (server.empty() || name_ == server); }
  // The first event code of RandR.
  uint8_t randrEventBase() const { return randrEventBase_; }
  // The atom of name, interned on first use (none when the server refuses it).
  xcb_atom_t Atom(const std::string& name);
  // Asks for RandR's screen, CRTC, output and output-property events on the root window.
  void SelectRandrEvents();

 private:
  Connection() = default;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_screen_t* screen_ = nullptr;
  int screenNumber_ = 0;
  std::string name_;
  uint8_t randrEventBase_ = 0;
  std::mutex atomsMutex_;
  std::map<std::string, xcb_atom_t> atoms_;
};

}  // namespace platform::display::x11
