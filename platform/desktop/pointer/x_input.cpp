/*
 * Turns mouse and keyboard requests into XTest events on a connection it does not own. SendMouse
 * and SendKey translate synthesised input down to Fake, which queues one event, and the sending
 * methods flush. Keys are looked up in a local copy of the server's keyboard mapping, loaded on
 * first need and marked stale by HandleEvent. Remap writes a keysym without a key to a spare
 * keycode, and the press state kept per spare stops that keycode from being reassigned while held.
 * Init has to succeed before anything is sent.
 */
#include "platform/desktop/pointer/x_input.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/display/x11/x_reply.h"

namespace platform::desktop {
namespace {

using display::x11::Reply;

constexpr size_t kMaxSpares = 8;
constexpr int32_t kWheelDelta = 120;

// Protocol coordinates are 16 bits wide: 70000 becomes 32767, where a bare cast would wrap it to
// 4464.
int16_t Clamp16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// Set-1 scan codes after E0 to the kernel's key codes.
std::optional<uint16_t> ExtendedScanToKernel(uint16_t scan) {
  // Only the E0 codes need a table, as SendKey takes plain set-1 codes for kernel codes directly.
  // Keypad Enter, E0 1C, gives 96, which SendKey sends as keycode 104.
  struct Map {
    uint16_t scan, key;
  };
  static constexpr Map kMap[] = {
      {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102}, {0x48, 103},
      {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108}, {0x51, 109}, {0x52, 110},
      {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127}, {0x20, 113}, {0x2E, 114}, {0x30, 115},
      {0x22, 164}, {0x24, 166}, {0x19, 163}, {0x10, 165},
  };
  for (const Map& m : kMap)
    if (m.scan == scan) return m.key;
  return std::nullopt;
}

}  // namespace

XInput::~XInput() { Release(); }

bool XInput::Fail(std::string what) {
  error_ = std::move(what);
  return false;
}

bool XInput::Init(xcb_connection_t* c, const xcb_screen_t* screen) {
  // A second Init first gives back the spares borrowed on the earlier connection, which must
  // therefore still be open.
  Release();
  error_.clear();
  if (!c || !screen || xcb_connection_has_error(c)) return Fail("no X connection");
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) return Fail("the X server has no XTEST extension");
  Reply<xcb_test_get_version_reply_t> v(
      xcb_test_get_version_reply(c, xcb_test_get_version(c, XCB_TEST_MAJOR_VERSION, XCB_TEST_MINOR_VERSION), nullptr));
  if (!v) return Fail("XTEST did not answer its version");
  // Set only after XTEST has answered, so a failed Init leaves c_ null and later sends fail as not
  // initialised.
  c_ = c;
  root_ = screen->root;
  keymapStale_ = true;
  wheelRest_ = hwheelRest_ = 0;
  return true;
}

void XInput::Release() {
  if (c_ && !xcb_connection_has_error(c_)) {
    for (Spare& s : spares_) {
      if (s.down) Fake(XCB_KEY_RELEASE, s.keycode);
      if (!s.keysym) continue;
      const xcb_keysym_t none[2] = {0, 0};
      xcb_change_keyboard_mapping(c_, 1, s.keycode, 2, none);
    }
    xcb_flush(c_);
  }
  spares_.clear();
  heldCharacters_.clear();
  keymap_.clear();
  c_ = nullptr;
}

// Only queues the event; callers flush, which lets SendMouse send a move, buttons and wheels
// together. The root window is passed for motion alone, where it makes x and y root coordinates.
bool XInput::Fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  if (!c_) return Fail("not initialised");
  if (xcb_connection_has_error(c_)) return Fail("the X connection broke");
  xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
  return true;
}

bool XInput::MoveTo(int32_t x, int32_t y) {
  // Detail 0: an absolute move.
  const bool ok = Fake(XCB_MOTION_NOTIFY, 0, Clamp16(x), Clamp16(y));
  if (ok) xcb_flush(c_);
  return ok;
}

bool XInput::Button(uint8_t button, bool down) {
  if (button < 1 || button > 7) return Fail("no such button");
  const bool ok = Fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
  if (ok) xcb_flush(c_);
  return ok;
}

// Adds the delta to the axis's remainder and sends a press and release for each full 120. From a
// rest of 0, a delta of 180 sends one click and keeps 60, and a further 60 completes the next. A
// delta of -300 sends two negative clicks and leaves -60.
bool XInput::Clicks(int32_t* rest, int32_t delta, uint8_t positive, uint8_t negative) {
  *rest += delta;
  while (*rest >= kWheelDelta || *rest <= -kWheelDelta) {
    const uint8_t b = *rest > 0 ? positive : negative;
    // The rest shrinks only after both events were queued, so a click that failed stays owed.
    if (!Fake(XCB_BUTTON_PRESS, b) || !Fake(XCB_BUTTON_RELEASE, b)) return false;
    *rest -= *rest > 0 ? kWheelDelta : -kWheelDelta;
  }
  return true;
}

bool XInput::Wheel(int32_t vertical, int32_t horizontal) {
  const bool ok = Clicks(&wheelRest_, vertical, 4, 5) && Clicks(&hwheelRest_, horizontal, 7, 6);
  if (c_) xcb_flush(c_);
  return ok;
}

bool XInput::Key(xcb_keycode_t keycode, bool down) {
  const bool ok = Fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
  if (ok) xcb_flush(c_);
  // Remap passes over a spare marked down, and Release lets it go; without this record a held
  // keycode could be given another keysym.
  for (Spare& s : spares_)
    if (s.keycode == keycode) s.down = down;
  return ok;
}

bool XInput::Warp(int32_t x, int32_t y) {
  if (!c_) return Fail("not initialised");
  xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, Clamp16(x), Clamp16(y));
  xcb_flush(c_);
  return true;
}

bool XInput::Sync() {
  if (!c_) return Fail("not initialised");
  // The focus itself is unused. The server handles a connection's requests in order, so a reply
  // means the earlier ones were processed.
  Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  return r ? true : Fail("the X server did not answer");
}

bool XInput::HandleEvent(const xcb_generic_event_t* e) {
  // The mask drops the top bit, which marks events sent by another client.
  if (!e || (e->response_type & 0x7F) != XCB_MAPPING_NOTIFY) return false;
  const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(e);
  if (m->request == XCB_MAPPING_KEYBOARD) keymapStale_ = true;
  return true;
}

bool XInput::LoadKeymap() {
  if (!keymapStale_) return true;
  if (!c_) return Fail("not initialised");
  const xcb_setup_t* setup = xcb_get_setup(c_);
  const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  Reply<xcb_get_keyboard_mapping_reply_t> r(
      xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr));
  if (!r) return Fail("the X server gave no keyboard mapping");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
  minKeycode_ = setup->min_keycode;
  perKeycode_ = r->keysyms_per_keycode;
  // Cleared before the KeycodeOf calls below, because they call LoadKeymap again and would recurse
  // without end while it is set.
  keymapStale_ = false;
  // Spares are chosen only while the list is empty. After a reload, those in use carry keysyms and
  // would no longer pass the test for an unused keycode, so the old list has to stay.
  if (spares_.empty() && perKeycode_) {
    // Keycodes without any keysym, from the top, where no keyboard has keys.
    for (int k = static_cast<int>(keymap_.size() / perKeycode_) - 1; k >= 0 && spares_.size() < kMaxSpares; --k) {
      const auto first = keymap_.begin() + k * perKeycode_;
      if (std::all_of(first, first + perKeycode_, [](uint32_t s) { return s == 0; }))
        spares_.push_back({static_cast<xcb_keycode_t>(minKeycode_ + k), 0, false});
    }
  }
  const auto esc = KeycodeOf(0xFF1B);
  const auto enter = KeycodeOf(0xFF0D);
  // Escape and Return are kernel codes 1 and 28, so a server using kernel codes plus 8 has them on
  // 9 and 36.
  evdev_ = esc == 9 && enter == 36;
  return true;
}

std::optional<xcb_keycode_t> XInput::KeycodeOf(uint32_t keysym, bool firstLevel) {
  if (!LoadKeymap() || !perKeycode_ || !keysym) return std::nullopt;
  const size_t keys = keymap_.size() / perKeycode_;
  // Columns are the outer loop, so a key with the keysym on its first level wins over a lower
  // keycode that has it on a later level.
  for (size_t col = 0; col < (firstLevel ? 1u : perKeycode_); ++col)
    for (size_t k = 0; k < keys; ++k)
      if (keymap_[k * perKeycode_ + col] == keysym) return static_cast<xcb_keycode_t>(minKeycode_ + k);
  return std::nullopt;
}

std::optional<xcb_keycode_t> XInput::Remap(uint32_t keysym) {
  if (!LoadKeymap()) return std::nullopt;
  // Takes spares in turn, so the one assigned longest ago tends to lose its keysym first. With 8
  // spares, nextSpare_ at 6 and spare 6 held, spare 7 is taken and nextSpare_ becomes 0.
  for (size_t i = 0; i < spares_.size(); ++i) {
    Spare& s = spares_[(nextSpare_ + i) % spares_.size()];
    if (s.down) continue;
    nextSpare_ = (nextSpare_ + i + 1) % spares_.size();
    // Both levels, so Shift or Caps Lock give the same keysym.
    const xcb_keysym_t syms[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(c_, 1, s.keycode, 2, syms);
    // The local copy is changed at once, so KeycodeOf finds the keysym before the server's
    // MappingNotify leads to a reload.
    const size_t at = size_t(s.keycode - minKeycode_) * perKeycode_;
    std::fill(keymap_.begin() + at, keymap_.begin() + at + perKeycode_, 0);
    keymap_[at] = keysym;
    if (perKeycode_ > 1) keymap_[at + 1] = keysym;
    s.keysym = keysym;
    return s.keycode;
  }
  Fail(spares_.empty() ? "the keyboard mapping has no spare keycode" : "every spare keycode is held down");
  return std::nullopt;
}

bool XInput::KeySym(uint32_t keysym, bool down) {
  std::optional<xcb_keycode_t> code = KeycodeOf(keysym);
  // Only a press may claim a spare; a release with no key to let go would change the mapping for
  // nothing.
  if (!code && down) code = Remap(keysym);
  if (!code) return error_.empty() ? Fail("no key carries the keysym") : false;
  return Key(*code, down);
}

bool XInput::LevelModifiersOn() {
  Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
  return p && (p->mask & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK)) != 0;
}

bool XInput::SendMouse(const MouseInput& in, int32_t rootX, int32_t rootY) {
  if (!c_) return Fail("not initialised");
  bool ok = true;
  if (in.flags & kMouseEventMove) ok = Fake(XCB_MOTION_NOTIFY, 0, Clamp16(rootX), Clamp16(rootY));
  struct Map {
    uint32_t flag;
    uint8_t button;
    bool down;
  };
  static constexpr Map kButtons[] = {
      {kMouseEventLeftDown, 1, true},    {kMouseEventLeftUp, 1, false},   {kMouseEventRightDown, 3, true},
      {kMouseEventRightUp, 3, false},    {kMouseEventMiddleDown, 2, true}, {kMouseEventMiddleUp, 2, false},
  };
  // Fake stands left of ok, so a failed step does not keep later ones from being tried, and the
  // result still reports it.
  for (const Map& b : kButtons)
    if (in.flags & b.flag) ok = Fake(b.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b.button) && ok;
  if (in.flags & kMouseEventWheel) ok = Clicks(&wheelRest_, in.mouseData, 4, 5) && ok;
  if (in.flags & kMouseEventHWheel) ok = Clicks(&hwheelRest_, in.mouseData, 7, 6) && ok;
  xcb_flush(c_);
  return ok;
}

bool XInput::SendKey(const KeyboardInput& in) {
  if (!c_) return Fail("not initialised");
  const bool down = !(in.flags & kKeyEventKeyUp);
  if (in.flags & kKeyEventUnicode) {
    const char32_t ch = in.scanCode;
    // The release goes to the key the press went to, though the mapping may have moved on.
    auto held = std::find_if(heldCharacters_.begin(), heldCharacters_.end(), [&](auto& h) { return h.first == ch; });
    if (!down) {
      // With no recorded press, the release goes to whatever key carries the keysym now, and fails
      // if there is none.
      if (held == heldCharacters_.end()) return KeySym(KeysymOfCharacter(ch), false);
      const xcb_keycode_t code = held->second;
      heldCharacters_.erase(held);
      return Key(code, false);
    }
    // A key whose first level is the character while neither Shift nor Caps Lock is in effect
    // (they would choose another level), else a spare keycode, which carries it on both: no
    // modifier is pressed or released for it.
    const uint32_t keysym = KeysymOfCharacter(ch);
    std::optional<xcb_keycode_t> code;
    if (!LevelModifiersOn()) {
      code = KeycodeOf(keysym, true);
    } else if (LoadKeymap()) {
      // A spare that already has the keysym can be reused under Shift or Caps Lock, which saves
      // another mapping change.
      for (const Spare& s : spares_)
        if (s.keysym == keysym) code = s.keycode;
    }
    if (!code) code = Remap(keysym);
    if (!code) return false;
    if (held == heldCharacters_.end()) heldCharacters_.emplace_back(ch, *code);
    return Key(*code, true);
  }
  if (in.flags & kKeyEventScanCode) {
    if (!LoadKeymap()) return false;
    if (!evdev_) return Fail("the server's keycodes are not the kernel's: scan codes cannot be placed");
    std::optional<uint16_t> key;
    if (in.flags & kKeyEventExtendedKey) {
      key = ExtendedScanToKernel(in.scanCode);
    } else if (in.scanCode >= 0x01 && in.scanCode <= 0x58) {
      // Up to 0x58 the set-1 codes are used as kernel codes unchanged: 0x1E, the A key, is 30 and
      // goes out as keycode 38.
      key = in.scanCode;
    }
    if (!key) return Fail("no key has scan code " + std::to_string(in.scanCode));
    return Key(static_cast<xcb_keycode_t>(*key + 8), down);
  }
  const auto keysym = KeysymOfVirtualKey(in.virtualKey, (in.flags & kKeyEventExtendedKey) != 0);
  if (!keysym) return Fail("no keysym for virtual key " + std::to_string(in.virtualKey));
  return KeySym(*keysym, down);
}

uint32_t XInput::KeysymOfCharacter(char32_t ch) {
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return ch;
  // Control characters typed as text: their keys.
  if (ch == '\r' || ch == '\n') return 0xFF0D;
  if (ch == '\t') return 0xFF09;
  if (ch == '\b') return 0xFF08;
  if (ch == 0x1B) return 0xFF1B;
  // The euro sign, 0x20AC, gives 0x010020AC.
  return 0x01000000u + ch;
}

// The extended flag changes the result only for Enter, Control and Alt; the codes 0xA0 to 0xA5
// name their side themselves.
std::optional<uint32_t> XInput::KeysymOfVirtualKey(uint16_t vk, bool extended) {
  if (vk >= '0' && vk <= '9') return vk;
  if (vk >= 'A' && vk <= 'Z') return vk + 0x20;      // the key's own (lower-case) keysym
  if (vk >= 0x60 && vk <= 0x69) return 0xFFB0 + (vk - 0x60);  // numeric keypad 0-9
  if (vk >= 0x70 && vk <= 0x87) return 0xFFBE + (vk - 0x70);  // F1-F24
  switch (vk) {
    case 0x08: return 0xFF08;  // Backspace
    case 0x09: return 0xFF09;  // Tab
    case 0x0C: return 0xFF0B;  // Clear
    case 0x0D: return extended ? 0xFF8D : 0xFF0D;  // keypad Enter, Return
    case 0x10: return 0xFFE1;  // Shift
    case 0x11: return extended ? 0xFFE4 : 0xFFE3;  // Control
    case 0x12: return extended ? 0xFFEA : 0xFFE9;  // Alt
    case 0x13: return 0xFF13;  // Pause
    case 0x14: return 0xFFE5;  // Caps Lock
    case 0x1B: return 0xFF1B;  // Escape
    case 0x20: return 0x20;
    case 0x21: return 0xFF55;  // Page Up
    case 0x22: return 0xFF56;  // Page Down
    case 0x23: return 0xFF57;  // End
    case 0x24: return 0xFF50;  // Home
    case 0x25: return 0xFF51;  // Left
    case 0x26: return 0xFF52;  // Up
    case 0x27: return 0xFF53;  // Right
    case 0x28: return 0xFF54;  // Down
    case 0x2C: return 0xFF61;  // Print Screen
    case 0x2D: return 0xFF63;  // Insert
    case 0x2E: return 0xFFFF;  // Delete
    case 0x5B: return 0xFFEB;  // left Windows key: Super
    case 0x5C: return 0xFFEC;
    case 0x5D: return 0xFF67;  // Menu
    case 0x6A: return 0xFFAA;  // keypad *
    case 0x6B: return 0xFFAB;  // keypad +
    case 0x6C: return 0xFFAC;  // keypad separator
    case 0x6D: return 0xFFAD;  // keypad -
    case 0x6E: return 0xFFAE;  // keypad .
    case 0x6F: return 0xFFAF;  // keypad /
    case 0x90: return 0xFF7F;  // Num Lock
    case 0x91: return 0xFF14;  // Scroll Lock
    case 0xA0: return 0xFFE1;
    case 0xA1: return 0xFFE2;
    case 0xA2: return 0xFFE3;
    case 0xA3: return 0xFFE4;
    case 0xA4: return 0xFFE9;
    case 0xA5: return 0xFFEA;
    case 0xAD: return 0x1008FF12;  // volume mute
    case 0xAE: return 0x1008FF11;  // volume down
    case 0xAF: return 0x1008FF13;  // volume up
    case 0xB0: return 0x1008FF17;  // next track
    case 0xB1: return 0x1008FF16;  // previous track
    case 0xB2: return 0x1008FF15;  // stop
    case 0xB3: return 0x1008FF14;  // play / pause
    // The punctuation codes give the unshifted characters of a US layout; on a press, KeySym puts
    // one that the current mapping lacks on a spare.
    case 0xBA: return ';';
    case 0xBB: return '=';
    case 0xBC: return ',';
    case 0xBD: return '-';
    case 0xBE: return '.';
    case 0xBF: return '/';
    case 0xC0: return '`';
    case 0xDB: return '[';
    case 0xDC: return '\\';
    case 0xDD: return ']';
    case 0xDE: return '\'';
    default: return std::nullopt;
  }
}

}  // namespace platform::desktop
