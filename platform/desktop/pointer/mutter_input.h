#pragma once
// Input on the GNOME desktop: a remote-desktop session of this process's own (mutter takes a
// session's input only from the bus client that made it) with a screen cast of every monitor
// shown, so a position of the desktop lands through the stream of the monitor under it, in that
// stream's pixels. The session is made on first use and again when the monitors moved or mutter
// ended it; it ends with the process's bus connection. A record that makes a session waits
// 300 ms for its devices. Calls block on the bus: off the window's thread. False with why.
#include <cstdint>
#include <string>

namespace platform::desktop::mutter_input {

bool MoveTo(int32_t x, int32_t y, std::string* why);
// button: a Linux input code (BTN_LEFT 0x110, BTN_RIGHT 0x111, BTN_MIDDLE 0x112).
bool Button(int32_t button, bool down, std::string* why);
// Wheel clicks (positive away from the user, or right).
bool Wheel(bool horizontal, int32_t steps, std::string* why);
// A finger (slot) down, moved or up at a desktop position.
bool TouchDown(uint32_t slot, int32_t x, int32_t y, std::string* why);
bool TouchMotion(uint32_t slot, int32_t x, int32_t y, std::string* why);
bool TouchUp(uint32_t slot, std::string* why);
bool Keysym(uint32_t keysym, bool down, std::string* why);
// An evdev key code (the scan code's kernel key).
bool Keycode(uint32_t code, bool down, std::string* why);

// Ends the session (tests, and the desktop chosen again).
void Reset();

}  // namespace platform::desktop::mutter_input
