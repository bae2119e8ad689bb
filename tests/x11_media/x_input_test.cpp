// XTest input on a private Xvfb: moves are seen by QueryPointer and by XInput 2 motion events of
// a test window, buttons and wheels as XInput 2 button events, keys as KeyPress events with the
// keycodes of the server's (evdev) keymap, characters without a key through a spare keycode.
#include "platform/desktop/pointer/x_input.h"

#include <xcb/xinput.h>

#include <vector>

#include "tests/x11_media/x_fixture.h"

namespace {

namespace desk = platform::desktop;
using desk::XInput;

// Input goes out through input_ on c_, and a second client, watcher_, observes it on a window of
// its own. A test first calls WatchPointer or WatchKeys, because X delivers an event only to
// clients that had selected it beforehand, then sends input and takes the matching events off the
// watcher's queue. The readers drop whatever they do not look for, so events must be asked for in
// the order they arrive. The key tests also read the server's keyboard mapping, since a keycode
// alone does not say which character it carries.
constexpr int16_t kWinX = 200, kWinY = 100;

class XInputTest : public XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    // Init below needs the connection and the screen, which the base SetUp leaves null when it
    // skips or fails early.
    if (IsSkipped() || HasFatalFailure()) return;
    watcher_ = Connect();
    ASSERT_NE(watcher_, nullptr);
    ASSERT_TRUE(input_.Init(c_, screen_)) << input_.Error();
  }
  // The base class disconnects c_ in its TearDown, before the input_ member is destroyed, so the
  // release cannot be left to the destructor. GoogleTest runs this after a skipped SetUp too, so
  // Release must also work on an input_ that was never initialised.
  void TearDown() override {
    input_.Release();  // while its connection is open
    XServerTest::TearDown();
  }

  // The watcher's window, with XInput 2 pointer events selected.
  void WatchPointer() {
    window_ = MapWindow(watcher_, kWinX, kWinY, 400, 300);
    // This data belongs to the connection and must not be freed, unlike the version reply below.
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(watcher_, &xcb_input_id);
    ASSERT_TRUE(xi && xi->present);
    xiOpcode_ = xi->major_opcode;
    // A client has to announce its XInput 2 version before it uses the rest of that protocol; the
    // reply itself is not needed.
    std::free(xcb_input_xi_query_version_reply(watcher_, xcb_input_xi_query_version(watcher_, 2, 2), nullptr));
    // The request expects the mask words directly behind their header. The 1 in the header is the
    // number of 32-bit words that follow, here just bits, so the two must stay adjacent.
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_MOTION | XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS |
               XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE};
    xcb_input_xi_select_events(watcher_, window_, 1, &mask.head);
    // The selection must be in force before c_ sends any input, and the server keeps no order
    // between two connections without a round trip.
    Sync(watcher_);
  }

  // The watcher's window with the focus and key events selected.
  void WatchKeys() {
    const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    window_ = MapWindow(watcher_, kWinX, kWinY, 400, 300, events);
    // Key events go to the focus window, and only a viewable window can take the focus; MapWindow
    // has already mapped it and waited for the server.
    xcb_set_input_focus(watcher_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    Sync(watcher_);
  }

  // The next XInput 2 event of a type on the watcher's window.
  XEvent NextXi(uint16_t type) {
    // The 0x7F strips the bit that marks events sent by another client. XInput 2 events share one
    // generic event code, so the extension's opcode and the event type tell them apart.
    return NextEvent(watcher_, [&](const xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_GE_GENERIC) return false;
      const auto* g = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
      return g->extension == xiOpcode_ && g->event_type == type;
    });
  }
  // Motion, press and release events have the same layout in xcb, so one cast serves all three.
  // The pointer is good only as long as e lives.
  static const xcb_input_button_press_event_t* Xi(const XEvent& e) {
    return reinterpret_cast<const xcb_input_button_press_event_t*>(e.get());
  }

  // The next KeyPress or KeyRelease on the watcher's window: its keycode, 0 when none came.
  xcb_keycode_t NextKey(bool press) {
    // Looking for a release discards any press still queued before it, so callers ask for the
    // press first.
    const uint8_t type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    XEvent e = NextEvent(watcher_, [&](const xcb_generic_event_t* ev) { return (ev->response_type & 0x7F) == type; });
    return e ? reinterpret_cast<const xcb_key_press_event_t*>(e.get())->detail : 0;
  }

  // The first keysym of a keycode in the server's mapping, as the watcher reads it now.
  uint32_t KeysymAt(xcb_keycode_t code) {
    XReply<xcb_get_keyboard_mapping_reply_t> r(
        xcb_get_keyboard_mapping_reply(watcher_, xcb_get_keyboard_mapping(watcher_, code, 1), nullptr));
    return r && xcb_get_keyboard_mapping_keysyms_length(r.get()) > 0 ? xcb_get_keyboard_mapping_keysyms(r.get())[0]
                                                                     : 0;
  }

  xcb_connection_t* watcher_ = nullptr;
  xcb_window_t window_ = 0;
  // The server assigns extension opcodes at run time; WatchPointer fills this in, and NextXi
  // matches nothing useful before that.
  uint8_t xiOpcode_ = 0;
  XInput input_;
};

TEST_F(XInputTest, MovesReachQueryPointerAndXi2Motion) {
  WatchPointer();
  ASSERT_TRUE(input_.MoveTo(350, 260));
  // The watcher asks on another connection, so without this its query could overtake the move.
  ASSERT_TRUE(input_.Sync());
  XReply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(watcher_, xcb_query_pointer(watcher_, screen_->root),
                                                              nullptr));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->root_x, 350);
  EXPECT_EQ(p->root_y, 260);
  XEvent m = NextXi(XCB_INPUT_MOTION);
  ASSERT_TRUE(m);
  // XInput 2 coordinates are 16.16 fixed point, and the shift leaves whole pixels. The event_x
  // below counts from the window's corner: 350 - 200 = 150.
  EXPECT_EQ(Xi(m)->root_x >> 16, 350);
  EXPECT_EQ(Xi(m)->root_y >> 16, 260);
  EXPECT_EQ(Xi(m)->event_x >> 16, 350 - kWinX);
  EXPECT_EQ(Xi(m)->event_y >> 16, 260 - kWinY);

  // The warp moves the pointer as well, outside the window here.
  ASSERT_TRUE(input_.Warp(1900, 1000));
  ASSERT_TRUE(input_.Sync());
  p.reset(xcb_query_pointer_reply(watcher_, xcb_query_pointer(watcher_, screen_->root), nullptr));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->root_x, 1900);
  EXPECT_EQ(p->root_y, 1000);
}

TEST_F(XInputTest, ButtonsAndWheelsArriveAsXi2ButtonEvents) {
  WatchPointer();
  // Button events go to the window under the pointer, so it is first placed inside the window, at
  // 210,110, and the motion event confirms that it got there.
  ASSERT_TRUE(input_.MoveTo(kWinX + 10, kWinY + 10));
  ASSERT_TRUE(NextXi(XCB_INPUT_MOTION));
  struct Case {
    const char* name;
    std::function<bool(XInput&)> act;
    std::vector<uint32_t> buttons;  // pressed, each released again
  };
  // A wheel click is 120 units: -240 gives two presses of button 5, and 60 twice gives one of
  // button 4. Buttons 4 and 5 are up and down, 6 and 7 left and right. The cases share one input_,
  // and their amounts add up to whole clicks, so no fraction carries over into the next case.
  const std::vector<Case> cases = {
      {"left", [](XInput& in) { return in.Button(1, true) && in.Button(1, false); }, {1}},
      {"middle and right", [](XInput& in) { return in.Button(2, true) && in.Button(2, false) &&
                                                   in.Button(3, true) && in.Button(3, false); }, {2, 3}},
      {"one click up", [](XInput& in) { return in.Wheel(120, 0); }, {4}},
      {"two clicks down", [](XInput& in) { return in.Wheel(-240, 0); }, {5, 5}},
      {"half clicks add up", [](XInput& in) { return in.Wheel(60, 0) && in.Wheel(60, 0); }, {4}},
      {"left and right", [](XInput& in) { return in.Wheel(0, -120) && in.Wheel(0, 120); }, {6, 7}},
      {"mouse input: left down and up with a move",
       [](XInput& in) {
         // The two zeros at the front are not the target; the position comes from the arguments of
         // SendMouse, here 230,140.
         desk::MouseInput m{0, 0, 0, desk::kMouseEventMove | desk::kMouseEventLeftDown | desk::kMouseEventLeftUp, 0};
         return in.SendMouse(m, kWinX + 30, kWinY + 40);
       },
       {1}},
      {"mouse input: wheel",
       [](XInput& in) {
         // Neither input has the move flag, so the 0, 0 passed as position must be ignored. The
         // pointer check after the loop relies on this, as it still expects 230,140.
         return in.SendMouse({0, 0, -120, desk::kMouseEventWheel, 0}, 0, 0) &&
                in.SendMouse({0, 0, 120, desk::kMouseEventHWheel, 0}, 0, 0);
       },
       {5, 7}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(k.act(input_)) << input_.Error();
    // Each press is followed by its own release, so {5, 5} needs two full pairs. A surplus press
    // would stay queued and show up as a wrong button in the next case.
    for (uint32_t b : k.buttons) {
      XEvent down = NextXi(XCB_INPUT_BUTTON_PRESS);
      ASSERT_TRUE(down);
      EXPECT_EQ(Xi(down)->detail, b);
      XEvent up = NextXi(XCB_INPUT_BUTTON_RELEASE);
      ASSERT_TRUE(up);
      EXPECT_EQ(Xi(up)->detail, b);
    }
  }
  // The move of the mouse input landed where it said.
  XReply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(watcher_, xcb_query_pointer(watcher_, screen_->root),
                                                              nullptr));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->root_x, kWinX + 30);
  EXPECT_EQ(p->root_y, kWinY + 40);
  EXPECT_FALSE(input_.Button(8, true));
}

TEST_F(XInputTest, KeysArriveWithTheKeymapsKeycodes) {
  WatchKeys();
  struct Case {
    const char* name;
    desk::KeyboardInput key;
    xcb_keycode_t keycode;  // evdev
  };
  // The fields are the virtual key, the scan code or character, and the flags. The expected
  // keycode is the evdev code plus 8: A is 0x1E, or 30, which gives 38. The extended flag picks
  // the other key where two share a virtual key, as with Enter at 36 and keypad Enter at 104.
  const Case cases[] = {
      {"A", {'A', 0, 0, 0}, 38},
      {"7", {'7', 0, 0, 0}, 16},
      {"Enter", {0x0D, 0, 0, 0}, 36},
      {"keypad Enter", {0x0D, 0, desk::kKeyEventExtendedKey, 0}, 104},
      {"Escape", {0x1B, 0, 0, 0}, 9},
      {"Backspace", {0x08, 0, 0, 0}, 22},
      {"Tab", {0x09, 0, 0, 0}, 23},
      {"Left", {0x25, 0, desk::kKeyEventExtendedKey, 0}, 113},
      {"Down", {0x28, 0, desk::kKeyEventExtendedKey, 0}, 116},
      {"Shift", {0x10, 0, 0, 0}, 50},
      {"right Control", {0x11, 0, desk::kKeyEventExtendedKey, 0}, 105},
      {"Alt", {0x12, 0, 0, 0}, 64},
      {"F1", {0x70, 0, 0, 0}, 67},
      {"F12", {0x7B, 0, 0, 0}, 96},
      {"volume up", {desk::kVkVolumeUp, 0, 0, 0}, 123},
      {"volume down", {desk::kVkVolumeDown, 0, 0, 0}, 122},
      {"scan code of A", {0, 0x1E, desk::kKeyEventScanCode, 0}, 38},
      {"scan code of Up (E0)", {0, 0x48, desk::kKeyEventScanCode | desk::kKeyEventExtendedKey, 0}, 111},
      {"character a", {0, 'a', desk::kKeyEventUnicode, 0}, 38},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    desk::KeyboardInput up = k.key;
    up.flags |= desk::kKeyEventKeyUp;
    ASSERT_TRUE(input_.SendKey(k.key)) << input_.Error();
    ASSERT_TRUE(input_.SendKey(up)) << input_.Error();
    EXPECT_EQ(NextKey(true), k.keycode);
    EXPECT_EQ(NextKey(false), k.keycode);
  }
  // Input that maps to no key is refused by the return value, and the error gives the virtual key
  // in decimal, 0xFF as 255.
  EXPECT_FALSE(input_.SendKey({0xFF, 0, 0, 0}));
  EXPECT_NE(input_.Error().find("virtual key 255"), std::string::npos);
  EXPECT_FALSE(input_.SendKey({0, 0x7F, desk::kKeyEventScanCode, 0}));
}

TEST_F(XInputTest, CharactersWithoutAKeyGoThroughASpareKeycodeGivenBackAtRelease) {
  WatchKeys();
  std::vector<xcb_keycode_t> used;
  // é comes twice to show that a character keeps the keycode it was given. A does have a key, but
  // that key's first keysym is a, so A needs a keycode of its own as well.
  for (char32_t ch : {U'é', U'A', U'€', U'é'}) {
    SCOPED_TRACE(static_cast<uint32_t>(ch));
    ASSERT_TRUE(input_.SendKey({0, static_cast<uint16_t>(ch), desk::kKeyEventUnicode, 0})) << input_.Error();
    ASSERT_TRUE(input_.SendKey({0, static_cast<uint16_t>(ch), desk::kKeyEventUnicode | desk::kKeyEventKeyUp, 0}));
    const xcb_keycode_t code = NextKey(true);
    ASSERT_NE(code, 0);
    EXPECT_EQ(NextKey(false), code);
    // The key pressed carries the character's keysym.
    EXPECT_EQ(KeysymAt(code), XInput::KeysymOfCharacter(ch));
    used.push_back(code);
  }
  EXPECT_NE(used[0], used[1]);
  EXPECT_NE(used[1], used[2]);
  EXPECT_EQ(used[3], used[0]);  // still on its key
  input_.Release();
  // The watcher reads the mapping on its own connection, so the changes made on c_ must be done
  // first.
  Sync(c_);
  for (xcb_keycode_t code : used) EXPECT_EQ(KeysymAt(code), 0u);
}

// Characters and keys as a client reads them: the keysym of each KeyPress at the level its
// Shift state picks, in the keymap of the moment.
TEST_F(XInputTest, TextArrivesAsItsCharactersWithShiftHeldOrNot) {
  WatchKeys();
  const auto vk = [](uint16_t code, bool up = false) {
    return desk::KeyboardInput{code, 0, up ? desk::kKeyEventKeyUp : 0u, 0};
  };
  // Each character becomes a press and a release. The field holds 16 bits, so only characters up
  // to U+FFFF survive the cast; Đ, U+0110, does.
  const auto text = [](const std::u32string& t) {
    std::vector<desk::KeyboardInput> keys;
    for (char32_t ch : t) {
      keys.push_back({0, static_cast<uint16_t>(ch), desk::kKeyEventUnicode, 0});
      keys.push_back({0, static_cast<uint16_t>(ch), desk::kKeyEventUnicode | desk::kKeyEventKeyUp, 0});
    }
    return keys;
  };
  // One Shift press and one release enclose the whole sequence, so Shift stays down across all of
  // its keys.
  const auto shifted = [&](std::vector<desk::KeyboardInput> keys) {
    keys.insert(keys.begin(), vk(0x10));
    keys.push_back(vk(0x10, true));
    return keys;
  };
  struct Case {
    const char* name;
    std::vector<desk::KeyboardInput> keys;
    std::u32string typed;  // what the presses other than Shift's mean
    bool shift;            // the presses carry the Shift state
  };
  // Shift changes what a virtual key types, so 1 becomes !, but must not change characters sent as
  // such: the a in the last case has to stay lower case.
  const Case cases[] = {
      {"virtual key A", {vk('A'), vk('A', true)}, U"a", false},
      {"Shift and virtual key A", shifted({vk('A'), vk('A', true)}), U"A", true},
      {"Shift and virtual key 1", shifted({vk('1'), vk('1', true)}), U"!", true},
      {"Vietnamese text", text(U"Đệ Việt đẹp"), U"Đệ Việt đẹp", false},
      {"text with Shift held", shifted(text(U"aĐệ1")), U"aĐệ1", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const desk::KeyboardInput& in : k.keys) ASSERT_TRUE(input_.SendKey(in)) << input_.Error();
    ASSERT_TRUE(input_.Sync());
    std::u32string typed;
    // The count of characters ends the loop, and Shift's own presses are skipped without counting.
    // If too few arrive, NextEvent gives up after its 10 seconds and the assertion ends the test.
    while (typed.size() < k.typed.size()) {
      XEvent e = NextEvent(watcher_, [](const xcb_generic_event_t* ev) {
        return (ev->response_type & 0x7F) == XCB_KEY_PRESS;
      });
      ASSERT_TRUE(e) << "typed so far: " << typed.size();
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(e.get());
      // All keys of the case have been sent by now, so this sees the mapping as it stands after
      // the last one. A keycode reused for a second character within one text would make the first
      // read wrongly.
      XReply<xcb_get_keyboard_mapping_reply_t> m(
          xcb_get_keyboard_mapping_reply(watcher_, xcb_get_keyboard_mapping(watcher_, key->detail, 1), nullptr));
      ASSERT_TRUE(m);
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(m.get());
      const int n = xcb_get_keyboard_mapping_keysyms_length(m.get());
      const bool shift = (key->state & XCB_MOD_MASK_SHIFT) != 0;
      // The second keysym counts only when Shift is down and the slot is filled; otherwise the
      // first one stands.
      uint32_t sym = n > 0 ? syms[0] : 0;
      if (shift && n > 1 && syms[1]) sym = syms[1];
      if (sym == 0xFFE1 || sym == 0xFFE2) continue;  // Shift itself
      // With Shift held, even characters sent as such must arrive with the Shift state set. For
      // those to read back unchanged, the second keysym of their keycode must be the same
      // character or empty.
      EXPECT_EQ(shift, k.shift) << "keysym 0x" << std::hex << sym;
      // Latin-1 keysyms are their characters; the others carry the code point.
      typed.push_back((sym >> 24) == 1 ? sym & 0xFFFFFF : sym);
    }
    EXPECT_EQ(typed, k.typed);
  }
  // Nothing of Shift is left down.
  XReply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(watcher_, xcb_query_pointer(watcher_, screen_->root),
                                                              nullptr));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mask & XCB_MOD_MASK_SHIFT, 0);
}

}  // namespace
