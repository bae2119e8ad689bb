// The desktop's frames, pointer and injected input on a real X server (a private Xorg with the
// dummy driver): what duplication shows is the server's pixels, the cursor calls are the server's
// pointer, and synthesised input moves and clicks it.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/cast/gpu/filters/frame_rotator.h"
#include "platform/desktop/pointer/input_injection.h"
#include "platform/display/desktop_frames.h"
#include "platform/display/output_duplication.h"
#include "platform/display/topology.h"
#include "platform/display/x11/frames/x_pointer.h"
#include "platform/gpu/device.h"
#include "tests/support/child_process.h"
#include "tests/support/frame_pixels.h"
#include "tests/support/xorg_dummy.h"

namespace {

using namespace platform::display;
namespace desktop = platform::desktop;
namespace gpu = platform::gpu;
using testing_support::WaitFor;
using platform::HResult;
using platform::S_OK;

// Drives a private X server from two sides: a plain xcb client draws windows, fakes device moves
// and queries the pointer, while the desktop code captures, reads the cursor or injects input. The
// checks compare the two sides, so the expected pixels, positions and keysyms come from what the
// client drew or the server reports. The fixture's connection must exist before its helpers run.
// Requests from it are buffered, so the helpers end in a round trip before the other side looks.
// Replies belong to the caller and are released with free, which is what this deleter does.
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, FreeReply>;

// A client of the test's server drawing with plain xcb.
class X11DesktopMediaTest : public testing_support::XorgDummyTest {
 protected:
  // The base class goes first because its server supplies the display name. An early return on
  // skip or failure leaves c_ null, which TearDown checks for.
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked for
    // and a null check would miss it.
    ASSERT_FALSE(xcb_connection_has_error(c_));
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  // The client disconnects before the base class tears down its part, and the windows, fonts and
  // cursors it created go with the connection.
  void TearDown() override {
    if (c_) xcb_disconnect(c_);
    XorgDummyTest::TearDown();
  }

  // A round trip: the server answers requests of one connection in order, so once this reply is
  // here everything sent earlier on c_ has been processed. The reply's content is irrelevant and
  // is freed unread.
  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_window_t MapWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t events = 0) {
    const xcb_window_t win = xcb_generate_id(c_);
    // The values must stand in ascending order of their mask bits: background pixel,
    // override-redirect, event mask. Override-redirect set to 1 keeps a window manager from moving
    // or framing the window, so the coordinates the tests compute hold.
    const uint32_t values[] = {screen_->black_pixel, 1u, events};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c_, win);
    // Capture and focus calls on other paths rely on the window being mapped, so the helper waits
    // for the server here.
    Sync();
    return win;
  }

  // The coordinates are relative to the window, not the root. The colour is used directly as the
  // pixel value, which is why tests can compare it with captured 0xRRGGBB pixels.
  void Fill(xcb_window_t win, uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, win, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, win, gc, 1, &r);
    // Freeing the context right after the draw is fine, since the server handles the fill first.
    xcb_free_gc(c_, gc);
    Sync();
  }

  std::pair<int, int> Pointer() {
    XReply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
    // Without a reply the result is (-1, -1), a place no root pointer can have, so a comparison
    // fails instead of dereferencing null.
    return p ? std::pair<int, int>{p->root_x, p->root_y} : std::pair<int, int>{-1, -1};
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

Display Primary() {
  for (const auto& d : Read().displays)
    if (d.primary && d.active) return d;
  // This records a failure without stopping the test; the caller then continues with a default
  // Display.
  ADD_FAILURE() << "no primary display: " << LastError();
  return {};
}

using testing_support::PixelIs;

TEST_F(X11DesktopMediaTest, DuplicationShowsTheWindowOnTheDisplayAndNothingNewWhileStill) {
  const Display d = Primary();
  ASSERT_TRUE(d.active);
  constexpr uint32_t kColours[] = {0xE01010, 0x10C020, 0x2040F0, 0xF0F0F0};
  constexpr int kX = 300, kY = 200, kBlock = 64;
  const xcb_window_t win = MapWindow(kX, kY, kBlock * 4, kBlock);
  // Block i covers columns i * 64 to i * 64 + 63 of the window, so the second one spans 364 to 427
  // on the desktop.
  for (int i = 0; i < 4; ++i) Fill(win, kColours[i], static_cast<int16_t>(i * kBlock), 0, kBlock, kBlock);

  std::shared_ptr<gpu::Device> device;
  ASSERT_EQ(gpu::CreateDevice(d.adapterLuid, 0, &device), S_OK);
  std::unique_ptr<OutputDuplication> dup;
  ASSERT_EQ(DuplicateOutput(device, u"\\\\.\\DISPLAY1", nullptr, &dup), S_OK);
  FrameInfo info;
  std::shared_ptr<gpu::Texture2D> frame;
  ASSERT_EQ(dup->AcquireNextFrame(5000, &info, &frame), S_OK);
  // A non-zero present time marks a frame that carries a new image; zero means at most the pointer
  // changed.
  ASSERT_NE(info.lastPresentTime, 0);
  for (int i = 0; i < 4; ++i) {
    // Samples near two opposite corners of a block catch a shifted or scaled image: for i = 1 they
    // are at columns 366 and 425, both just inside 364 to 427.
    EXPECT_TRUE(PixelIs(frame, kX + i * kBlock + 2, kY + 2, kColours[i]));
    EXPECT_TRUE(PixelIs(frame, kX + i * kBlock + kBlock - 3, kY + kBlock - 3, kColours[i]));
  }
  EXPECT_TRUE(PixelIs(frame, kX - 2, kY + 10, 0x000000));  // the root around it
  // A frame has to be released before the next one can be acquired, so successful acquires below
  // are paired with a release too.
  ASSERT_EQ(dup->ReleaseFrame(), S_OK);

  // A still desktop: what comes is at most the pointer, never a new image.
  for (int i = 0; i < 3; ++i) {
    const HResult hr = dup->AcquireNextFrame(200, &info, &frame);
    // A timeout hands out no frame, so there is nothing to release.
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) continue;
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(info.lastPresentTime, 0);
    dup->ReleaseFrame();
  }

  // Drawing on the display brings the next image, whose changed rectangles are what was drawn.
  Fill(win, 0x808000, 0, 0, kBlock, kBlock);
  bool present = false;
  // Pointer-only frames may come before the image, so up to 20 waits of 500 ms are made, about 10
  // seconds at worst.
  for (int i = 0; i < 20 && !present; ++i) {
    const HResult hr = dup->AcquireNextFrame(500, &info, &frame);
    if (hr != S_OK) continue;
    present = info.lastPresentTime != 0;
    if (present) {
      EXPECT_TRUE(PixelIs(frame, kX + 10, kY + 10, 0x808000));
      ASSERT_GT(info.totalMetadataBufferSize, 0u);
      // The sizes are in bytes, both for the buffer offered and for the amount written, hence the
      // divisions by sizeof(Rect).
      std::vector<Rect> rects(info.totalMetadataBufferSize / sizeof(Rect));
      uint32_t got = 0;
      ASSERT_EQ(dup->GetFrameDirtyRects(info.totalMetadataBufferSize, rects.data(), &got), S_OK);
      rects.resize(got / sizeof(Rect));
      ASSERT_FALSE(rects.empty());
      // The change may be reported as several rectangles, so their union is compared, not their
      // number.
      Rect all = rects[0];
      for (const Rect& r : rects) {
        all = {std::min(all.left, r.left), std::min(all.top, r.top), std::max(all.right, r.right),
               std::max(all.bottom, r.bottom)};
      }
      const Rect b = d.Bounds();
      // Dirty rectangles are relative to the display while the window was placed on the desktop,
      // so the display's origin is subtracted. Right and bottom are exclusive: on a display
      // starting at 0 the columns are 300 to 364.
      EXPECT_EQ(all.left, kX - b.left);
      EXPECT_EQ(all.top, kY - b.top);
      EXPECT_EQ(all.right, kX - b.left + kBlock);
      EXPECT_EQ(all.bottom, kY - b.top + kBlock);
    }
    dup->ReleaseFrame();
  }
  EXPECT_TRUE(present);
}

// A turned display's frame is the image the display scans out: what the cast's rotation pass
// turns upright again is what the root shows there.
TEST_F(X11DesktopMediaTest, ATurnedDisplaysFrameIsTheRootTurnedBack) {
  constexpr int kX = 100, kY = 50, kW = 240, kH = 160;  // the display on the desktop
  constexpr uint32_t kQuarters[2][2] = {{0xE01010, 0x10C020}, {0x2040F0, 0xF0F000}};
  const xcb_window_t win = MapWindow(kX, kY, kW, kH);
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx)
      Fill(win, kQuarters[qy][qx], static_cast<int16_t>(qx * kW / 2), static_cast<int16_t>(qy * kH / 2), kW / 2, kH / 2);
  // A corner mark, so a mirror image cannot pass.
  Fill(win, 0xFFFFFF, 0, 0, 8, 8);
  // The expected colour at a point relative to the display's corner. The white mark wins over the
  // quarter beneath it; the quarters change at column 120 and row 80.
  const auto desktopAt = [&](int x, int y) {
    return x < 8 && y < 8 ? 0xFFFFFFu : kQuarters[y >= kH / 2][x >= kW / 2];
  };

  for (uint32_t rotation : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(rotation);
    // These two rotations are quarter turns, so the native image is 160 by 240 while the display
    // still covers 240 by 160 on the desktop.
    const bool swapped = rotation == 2 || rotation == 4;
    Display d = Primary();
    d.x = kX;
    d.y = kY;
    d.rotation = rotation;
    d.mode.width = swapped ? kH : kW;
    d.mode.height = swapped ? kW : kH;
    const uint32_t nw = d.mode.width, nh = d.mode.height;
    // Four bytes per pixel with no padding, matching the nw * 4 stride passed below.
    std::vector<uint8_t> native(size_t{nw} * nh * 4);
    DisplayFrames frames;
    ASSERT_TRUE(frames.Frame(d, 1, native.data(), nw * 4, nw, nh));
    const host::FrameRotatorParams p = host::MakeFrameRotatorParams(rotation);
    // Every seventh pixel from 1 keeps the check quick and still visits all four quarters; (1, 1)
    // is the sample that lands in the corner mark.
    for (int y = 1; y < kH; y += 7)
      for (int x = 1; x < kW; x += 7) {
        // Where the rotation pass samples the native image for desktop pixel (x, y).
        const float u = (x + 0.5f) / kW, v = (y + 0.5f) / kH;
        // Each row holds the factors for u and v and then an offset, so a quarter turn can take
        // the native column from the desktop row.
        const float su = p.rowU[0] * u + p.rowU[1] * v + p.rowU[2];
        const float sv = p.rowV[0] * u + p.rowV[1] * v + p.rowV[2];
        const auto nx = static_cast<uint32_t>(su * nw), ny = static_cast<uint32_t>(sv * nh);
        const uint8_t* px = native.data() + (size_t{ny} * nw + nx) * 4;
        // Bytes lie in blue, green, red order, so they are reassembled into 0xRRGGBB; the fourth
        // is ignored.
        const uint32_t got = uint32_t{px[2]} << 16 | uint32_t{px[1]} << 8 | px[0];
        ASSERT_EQ(got, desktopAt(x, y)) << "desktop " << x << "," << y << " from native " << nx << "," << ny;
      }
  }
}

// The frames follow the screen as RandR grows it: a display beyond the size the server had
// when the frames' connection was made still shows.
TEST_F(X11DesktopMediaTest, FramesReachBeyondTheScreenSizeOfTheirConnectionsStart) {
  const Display first = Primary();
  DisplayFrames frames;
  std::vector<uint8_t> px(64 * 64 * 4);
  Display d = first;
  d.mode = {64, 64, 60};
  // This capture happens at the old screen size, so the later one has to cope with a size that
  // changed under the same object.
  ASSERT_TRUE(frames.Frame(d, 1, px.data(), 64 * 4, 64, 64));
  const Rect b = first.Bounds();
  // Only the width grows, by 200 columns. A 1920-wide display would give a 2120-wide screen, with
  // the window at 2020 to 2083, wholly past the old edge.
  const auto grown = testing_support::RunXTool(
      "xrandr", {"--fb", std::to_string(b.right + 200) + "x" + std::to_string(b.bottom)});
  ASSERT_EQ(grown.code, 0) << grown.err;
  const xcb_window_t win = MapWindow(static_cast<int16_t>(b.right + 100), 0, 64, 64);
  Fill(win, 0x10C020, 0, 0, 64, 64);
  d.x = b.right + 100;
  ASSERT_TRUE(frames.Frame(d, 2, px.data(), 64 * 4, 64, 64));
  // The first pixel of 0x10C020 in blue, green, red order.
  EXPECT_EQ(px[0], 0x20);
  EXPECT_EQ(px[1], 0xC0);
  EXPECT_EQ(px[2], 0x10);
}

TEST_F(X11DesktopMediaTest, TheCursorIsTheServersPointerWithItsShape) {
  MoveCursor(321, 456);
  EXPECT_EQ(Pointer(), (std::pair<int, int>{321, 456}));
  const Cursor warped = ReadCursor();
  EXPECT_EQ(warped.x, 321);
  EXPECT_EQ(warped.y, 456);
  EXPECT_TRUE(warped.visible);

  // A device move made by another client.
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, 700, 650, 0);
  Sync();
  Cursor moved;
  EXPECT_TRUE(WaitFor([&] {
    moved = ReadCursor();
    return moved.x == 700 && moved.y == 650;
  }, 5000));
  EXPECT_EQ(moved.x, 700);
  EXPECT_EQ(moved.y, 650);
  // The sequence must grow when the pointer moves; by how much is left open, since one move may be
  // seen in steps.
  EXPECT_GT(moved.sequence, warped.sequence);

  // Another cursor on the root under the pointer: a new shape with a new id.
  const xcb_font_t font = xcb_generate_id(c_);
  xcb_open_font(c_, font, 6, "cursor");
  const xcb_cursor_t cross = xcb_generate_id(c_);
  // In the cursor font the glyph after a shape is its mask, hence the two neighbouring numbers.
  // The colours are black on white.
  xcb_create_glyph_cursor(c_, cross, font, font, 34, 35, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  // No window is mapped in this test, so the pointer is over the root and takes its cursor at
  // once.
  xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cross);
  Sync();
  Cursor shaped;
  EXPECT_TRUE(WaitFor([&] {
    shaped = ReadCursor();
    return shaped.shape.id != moved.shape.id;
  }, 5000));
  EXPECT_FALSE(shaped.shape.bits.empty());
  // The bitmap is pitch times height bytes, with no header or tail.
  EXPECT_EQ(shaped.shape.bits.size(), size_t(shaped.shape.pitch) * shaped.shape.height);

  ShowCursor(false);
  EXPECT_FALSE(ReadCursor().visible);
  ShowCursor(true);
  EXPECT_TRUE(ReadCursor().visible);
}

// The pointer's notices: none while nothing happens, one for a device's move and one for another
// cursor; a wake ends a wait without one.
TEST_F(X11DesktopMediaTest, PointerNoticesComeForMovesAndShapesOnly) {
  platform::display::x11::PointerNotices notices;
  // The first wait opens the notices' connection; what it finds then is not counted on.
  notices.Wait(0);
  // Drains leftovers until 50 ms pass without a notice, so the next check starts from quiet.
  while (notices.Wait(50)) {
  }
  EXPECT_FALSE(notices.Wait(200)) << "nothing happened";
  // The wake is given before the wait begins, on the same thread, so it has to be kept for that
  // wait.
  notices.Wake();
  EXPECT_FALSE(notices.Wait(60'000)) << "a wake ends the wait";

  const struct {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"a device move (XTest)",
       [&] { xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, 401, 303, 0); }},
      {"a relative device move",
       [&] { xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, 5, 5, 0); }},
      {"another cursor",
       [&] {
         const xcb_font_t font = xcb_generate_id(c_);
         xcb_open_font(c_, font, 6, "cursor");
         const xcb_cursor_t cross = xcb_generate_id(c_);
         xcb_create_glyph_cursor(c_, cross, font, font, 34, 35, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
         xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cross);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    // The case only queues its requests; this sends them and waits until the server has handled
    // them.
    Sync();
    EXPECT_TRUE(notices.Wait(60'000));
    // One action may cause more than one notice. Draining them keeps a late one from being
    // credited to the next case.
    while (notices.Wait(50)) {
    }
    EXPECT_FALSE(notices.Wait(100));
  }
}

TEST_F(X11DesktopMediaTest, InjectedMouseAndTouchMoveAndClickTheServersPointer) {
  const Display d = Primary();
  const Rect b = d.Bounds();
  // The window reaches from the root's origin to the display's far corner, so a click anywhere on
  // the display is reported to this client.
  const xcb_window_t win = MapWindow(0, 0, static_cast<uint16_t>(b.right), static_cast<uint16_t>(b.bottom),
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE);
  (void)win;
  struct Case {
    desktop::MouseInput in;
    int x, y;
  };
  // Order matters, as the relative case starts where the one before ended. Absolute coordinates
  // run from 0 to 65535 across the display, both ends included, so 65535 is column right - 1, and
  // 100 to the left of that is right - 101.
  const Case cases[] = {
      {{0, 0, 0, desktop::kMouseEventMove | desktop::kMouseEventAbsolute}, b.left, b.top},
      {{65535, 65535, 0, desktop::kMouseEventMove | desktop::kMouseEventAbsolute}, b.right - 1, b.bottom - 1},
      {{-100, -50, 0, desktop::kMouseEventMove}, b.right - 101, b.bottom - 51},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(desktop::SendInput(std::vector<desktop::MouseInput>{k.in}), 1u);
    // The server applies XTest input from its queue, perhaps after later requests.
    EXPECT_TRUE(WaitFor([&] { return Pointer() == std::pair<int, int>{k.x, k.y}; }, 5000))
        << Pointer().first << "," << Pointer().second;
    EXPECT_EQ(ReadCursor().x, k.x);
  }

  // A click where the pointer is.
  desktop::MouseInput click{0, 0, 0, desktop::kMouseEventLeftDown | desktop::kMouseEventLeftUp};
  ASSERT_EQ(desktop::SendInput(std::vector<desktop::MouseInput>{click}), 1u);
  int presses = 0, releases = 0;
  WaitFor([&] {
    // The round trip also reads whatever events have arrived into xcb's queue, where the poll
    // below finds them.
    Sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      // The top bit only tells whether another client sent the event, so it is masked off before
      // comparing types.
      const uint8_t type = e->response_type & 0x7F;
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        // Press and release events have the same layout, so one cast serves both.
        auto* be = reinterpret_cast<xcb_button_press_event_t*>(e);
        EXPECT_EQ(be->detail, 1);
        EXPECT_EQ(be->root_x, b.right - 101);
        EXPECT_EQ(be->root_y, b.bottom - 51);
        (type == XCB_BUTTON_PRESS ? presses : releases)++;
      }
      std::free(e);
    }
    // The release follows the press, so seeing it means both have been counted.
    return releases > 0;
  }, 5000);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);

  // A touch contact is the pointer with its left button down.
  ASSERT_TRUE(desktop::InitializeTouchInjection(1, desktop::kFeedbackDefault));
  desktop::TouchInfo t;
  t.pointer = {desktop::kPointerTypeTouch, 0,
               desktop::kPointerFlagDown | desktop::kPointerFlagInRange | desktop::kPointerFlagInContact, 640, 480};
  ASSERT_TRUE(desktop::InjectTouchInput(&t, 1));
  XReply<xcb_query_pointer_reply_t> p;
  // Keeps the latest reply in p, freeing the one before, so the checks after the wait look at the
  // very reply that satisfied it. Position and buttons come from one reply and so belong to the
  // same moment.
  const auto query = [&] {
    p.reset(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
    return p != nullptr;
  };
  EXPECT_TRUE(WaitFor([&] { return query() && p->root_x == 640 && p->root_y == 480 && (p->mask & XCB_BUTTON_MASK_1); },
                      5000));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->root_x, 640);
  EXPECT_EQ(p->root_y, 480);
  EXPECT_TRUE(p->mask & XCB_BUTTON_MASK_1);
  // Type, id and position stay as they were; the changed flags alone end the contact.
  t.pointer.flags = desktop::kPointerFlagUp;
  ASSERT_TRUE(desktop::InjectTouchInput(&t, 1));
  EXPECT_TRUE(WaitFor([&] { return query() && !(p->mask & XCB_BUTTON_MASK_1); }, 5000));
  desktop::ResetInjection();
}

// The injector's keys reach the server: a window with the focus reads each press as the
// keysym its Shift state picks.
TEST_F(X11DesktopMediaTest, InjectedKeysReachTheServerAsTheirKeysyms) {
  const xcb_window_t win = MapWindow(0, 0, 400, 300, XCB_EVENT_MASK_KEY_PRESS);
  // Key events go to the focused window, and the server refuses focus for a window that isn't
  // viewable, so the mapping has to come first.
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
  Sync();
  // Shift is held around Q, so the Q press arrives with Shift in its state.
  std::vector<desktop::KeyboardInput> keys = {{0x10, 0, 0, 0}, {'Q', 0, 0, 0}, {'Q', 0, desktop::kKeyEventKeyUp, 0},
                                              {0x10, 0, desktop::kKeyEventKeyUp, 0}};
  for (char32_t ch : std::u32string(U"Đệ")) {
    // Both letters fit in one 16-bit unit (0x0110 and 0x1EC7), so each needs just one press and
    // one release.
    keys.push_back({0, static_cast<uint16_t>(ch), desktop::kKeyEventUnicode, 0});
    keys.push_back({0, static_cast<uint16_t>(ch), desktop::kKeyEventUnicode | desktop::kKeyEventKeyUp, 0});
  }
  ASSERT_EQ(desktop::SendInput(keys), keys.size());
  Sync();
  std::vector<uint32_t> keysyms;
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    if ((e->response_type & 0x7F) == XCB_KEY_PRESS) {
      const auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      // The event carries a keycode, not a character, so the server's current mapping for that one
      // keycode is read.
      XReply<xcb_get_keyboard_mapping_reply_t> m(
          xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, k->detail, 1), nullptr));
      const xcb_keysym_t* syms = m ? xcb_get_keyboard_mapping_keysyms(m.get()) : nullptr;
      const int n = m ? xcb_get_keyboard_mapping_keysyms_length(m.get()) : 0;
      // The state is the one before the event, so the Shift press itself counts as unshifted and
      // yields its first keysym.
      const bool shift = k->state & XCB_MOD_MASK_SHIFT;
      // The second keysym is used when Shift is down and that level is filled; zero means an empty
      // level and falls back to the first.
      if (n > 0) keysyms.push_back(shift && n > 1 && syms[1] ? syms[1] : syms[0]);
    }
    std::free(e);
  }
  // Shift, Q at its second level, and the two letters by their Unicode keysyms.
  EXPECT_EQ(keysyms, (std::vector<uint32_t>{0xFFE1, 'Q', 0x1000110, 0x1001EC7}));
  desktop::ResetInjection();
}

}  // namespace
