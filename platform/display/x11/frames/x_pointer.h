#pragma once
// The X desktop's pointer for topology.h's cursor calls: one connection of the process with an
// XCursor on it (opened on first use, again after the server went away). Its position is the
// server's (root coordinates are desktop coordinates), its shape XFixes' (fetched only after
// the server showed another one), and a hide lasts while this process's connection does.
// Calls are serialised inside and wait for the server: off the window's thread.
#include <cstdint>
#include <memory>

#include "platform/display/topology.h"

namespace platform::display::x11 {

// The pointer now, its shape's bits left out unless withShape; false (out untouched) when the
// server did not answer.
bool ReadPointer(Cursor* out, bool withShape = true);
// Moves the pointer without a device; every client sees it moved once this returns.
bool WarpPointer(int32_t x, int32_t y);
bool ShowPointer(bool visible);
// The pointer moved without a device's motion (another program warped it): the next read asks
// the server.
void PointerMovedElsewhere();
// The keyboard's modifier state (the core protocol's mask: Shift 0x1, Control 0x4, ...); false
// (out untouched) when the server did not answer.
bool ReadModifiers(uint16_t* mask);
// Closes the connection (showing the cursor again if it was hidden).
void StopPointer();

// The server's notices about the pointer, on a connection of their own (opened on the first
// wait, again after the server went away): a device moved it (XInput 2.2 raw motion, XTest's
// too) or another cursor shows (XFixes). A client's warp makes no notice: a watcher looks again
// once a wait ends without one. One thread waits; Wake from any thread.
class PointerNotices {
 public:
  PointerNotices();
  ~PointerNotices();
  PointerNotices(const PointerNotices&) = delete;
  PointerNotices& operator=(const PointerNotices&) = delete;

  // True when notices came (or the server cannot give them: then after at most 10 ms, as a
  // poll); false when ms passed without one or Wake was called.
  bool Wait(uint32_t ms);
  void Wake();
  // Waits that ended with notices (for tests).
  uint64_t Notices() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace platform::display::x11
