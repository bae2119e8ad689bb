#pragma once
// Input given to an X server through XTest, as if from its own devices: pointer moves to root
// coordinates, buttons 1 to 3, wheels (buttons 4 to 7, one click per 120 of wheel delta), keys
// by keycode, by keysym or as the keyboard input programs synthesise (virtual-key codes, set-1
// scan codes or characters); and a warp of the pointer that no device made.
// A keysym or character that no key carries is put on a spare keycode (one without keysyms),
// which keeps it until that keycode is needed for another one; Release gives the spare keycodes
// back their empty mapping.
//
// Lifetime: the caller owns the connection and keeps it open while this lives. One thread at a
// time. Sends do not wait for the server (Sync does); a keysym's first use reads the keyboard
// mapping once, which waits: run it off the window's thread. The keymap is read again after a
// MappingNotify handed to HandleEvent.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/pointer/input_injection.h"

namespace platform::desktop {

class XInput {
 public:
  XInput() = default;
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  // False, with the reason in Error(), without XTest.
  bool Init(xcb_connection_t* c, const xcb_screen_t* screen);
  void Release();

  bool MoveTo(int32_t x, int32_t y);
  // button 1 left, 2 middle, 3 right, 4 to 7 wheel up, down, left, right.
  bool Button(uint8_t button, bool down);
  // Wheel deltas in 120ths of a click (positive: up, right); remainders are kept per axis.
  bool Wheel(int32_t vertical, int32_t horizontal);
  bool Key(xcb_keycode_t keycode, bool down);
  // The key carrying the keysym (a spare keycode takes it when none does).
  bool KeySym(uint32_t keysym, bool down);
  // Moves the pointer without any device (no XTest event).
  bool Warp(int32_t x, int32_t y);

  // One synthesised mouse input at a root position the caller has worked out: the move when it
  // says so, then its buttons and wheels in the order the system reports them.
  bool SendMouse(const MouseInput& in, int32_t rootX, int32_t rootY);
  // One synthesised key: a character (kKeyEventUnicode: on a key whose level in effect carries
  // it, so a Shift or Caps Lock held does not change it; a press asks the server for its
  // modifier state), a set-1 scan code (kKeyEventScanCode, kKeyEventExtendedKey for the E0
  // codes; needs the evdev keycodes) or a virtual-key code.
  // False, with the reason in Error(), for a key it has no keysym for.
  bool SendKey(const KeyboardInput& in);

  // The keysym of a virtual-key code (extended: the right-hand or dedicated key); none for
  // codes it does not know.
  static std::optional<uint32_t> KeysymOfVirtualKey(uint16_t vk, bool extended);
  // The keysym of a character (Latin-1 as itself, the rest as 0x01000000 + code point).
  static uint32_t KeysymOfCharacter(char32_t ch);
  // The keycode carrying the keysym in the keyboard mapping (first level preferred; with
  // firstLevel, only there).
  std::optional<xcb_keycode_t> KeycodeOf(uint32_t keysym, bool firstLevel = false);

  // Waits until the server has taken everything sent.
  bool Sync();
  bool HandleEvent(const xcb_generic_event_t* e);
  const std::string& Error() const { return error_; }

 private:
  bool Fail(std::string what);
  bool LoadKeymap();
  std::optional<xcb_keycode_t> Remap(uint32_t keysym);
  bool Fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  // Shift or Caps Lock in the server's modifier state now (waits for it).
  bool LevelModifiersOn();
  bool Clicks(int32_t* rest, int32_t delta, uint8_t positive, uint8_t negative);

  struct Spare {
    xcb_keycode_t keycode = 0;
    uint32_t keysym = 0;  // 0: empty
    bool down = false;
  };

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  bool keymapStale_ = true;
  xcb_keycode_t minKeycode_ = 0;
  uint8_t perKeycode_ = 0;
  std::vector<uint32_t> keymap_;  // perKeycode_ keysyms per keycode from minKeycode_
  std::vector<Spare> spares_;
  size_t nextSpare_ = 0;
  bool evdev_ = false;  // keycodes are the kernel's key codes + 8
  int32_t wheelRest_ = 0, hwheelRest_ = 0;
  std::vector<std::pair<char32_t, xcb_keycode_t>> heldCharacters_;
  std::string error_;
};

}  // namespace platform::desktop
