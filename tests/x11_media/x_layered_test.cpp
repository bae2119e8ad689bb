// Layered windows on the X desktop (a private Xorg with the dummy driver): made through the
// stand-in's calls, each is an override-redirect ARGB window of the server at its rectangle,
// showing its bitmap, passing the pointer through where it says so (else taking the server's
// pointer events into its procedure), above a normal window once raised, and gone when hidden,
// destroyed or when its process dies.
#include <signal.h>
#include <sys/wait.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/desktop/x11/x_layered.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"
#include "tests/support/xorg_dummy.h"

namespace {

namespace desk = platform::desktop;
using platform::display::Rect;
using testing_support::WaitFor;

// Drives the desktop layer's window calls from the test thread and checks the outcome over an xcb
// connection of the test's own, so the assertions read the X server's state and not just what the
// layer reports. Input faked through XTest comes back as messages to a window procedure, which
// logs them in one mutex-guarded global; the tests pump their thread's queue and search that log.
// Window changes may show up late on the test's connection, hence the polling with deadlines. A
// test must dispatch before it locks the log, because the procedure takes the same lock.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

constexpr const char* kClass = "QelTestLayered";
// Differs from kPillStyle only by kWsExTransparent, so the differing pointer behaviour of the two
// kinds of window in these tests comes down to that flag.
constexpr uint32_t kLedStyle =
    desk::kWsExTopmost | desk::kWsExTransparent | desk::kWsExToolWindow | desk::kWsExLayered | desk::kWsExNoActivate;
constexpr uint32_t kPillStyle = desk::kWsExTopmost | desk::kWsExToolWindow | desk::kWsExLayered | desk::kWsExNoActivate;
// Right and bottom are exclusive: a pointer held in it gets no further than (1099, 899). It is
// larger than the pill's window, so a captured pointer can leave the window and still be inside
// the clip.
const Rect kClip{100, 100, 1100, 900};

// Global because the window procedure is a plain function with no test object to reach; SetUp
// empties it so that one test's messages don't count in the next.
struct Seen {
  std::mutex mu;
  std::vector<desk::Message> messages;
};
Seen gSeen;

// Records every message; takes the capture with a clip on a left press and lets both go on the
// release, as a pill does; asks for a left-right pointer over itself.
intptr_t RecordProc(desk::WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  {
    // The lock ends with this block, before the capture and cursor calls. The mutex is not
    // recursive, so a call that entered this procedure again while it was held would deadlock.
    std::lock_guard lock(gSeen.mu);
    gSeen.messages.push_back({window, message, wParam, lParam});
  }
  if (message == desk::kWmLButtonDown) {
    desk::SetCapture(window);
    desk::ClipCursor(&kClip);
  } else if (message == desk::kWmLButtonUp) {
    desk::ClipCursor(nullptr);
    desk::ReleaseCapture();
  } else if (message == desk::kWmSetCursor) {
    desk::SetCursor(desk::LoadCursor(desk::kIdcSizeWe));
    return 1;
  }
  return 0;
}

// Premultiplied pixels: the left half opaque in four colours, the right half transparent but
// for its top four rows at 100 of 255.
std::vector<uint8_t> Pattern(uint32_t w, uint32_t h) {
  // Everything starts as zero, which is fully transparent; the loop writes only the pixels that
  // are to be seen.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      if (x < w / 2) {
        const bool top = y < h / 2, left = x < w / 4;
        p[0] = top ? 0x20 : 0xE0;   // blue
        p[1] = left ? 0x40 : 0xC0;  // green
        // Red is the column number, so a shifted or mis-strided copy shows up. At width 200 it
        // stays below 100 in the opaque half, which keeps each pattern pixel distinct from a pure
        // red background.
        p[2] = static_cast<uint8_t>(x);
        p[3] = 0xFF;
      } else if (y < 4) {
        // Premultiplied colour may not exceed its alpha, so 100 in all four bytes is white at
        // 100/255, just under half coverage.
        p[0] = p[1] = p[2] = p[3] = 100;
      }
    }
  }
  return px;
}

// Gives the pixel as 0xRRGGBB without its alpha, the form Screen returns, so the two compare
// directly. In a 200 x 100 pattern the pixel (60, 10) has bytes 0x20, 0xC0, 0x3C and yields
// 0x3CC020.
uint32_t Bgr(const std::vector<uint8_t>& px, uint32_t w, uint32_t x, uint32_t y) {
  const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

// Right and bottom edges are exclusive: a rectangle at 0 of width 100 holds x = 99 but not x =
// 100. Coordinates are relative to the window, as the shape extension reports them.
bool Inside(const std::vector<xcb_rectangle_t>& rects, int x, int y) {
  return std::any_of(rects.begin(), rects.end(), [&](const xcb_rectangle_t& r) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  });
}

// Fixture holding the test's own connection to the server, with helpers that ask the server about
// windows, pixels and stacking and that fake device input.
class XLayeredTest : public testing_support::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the display is used.
    if (IsSkipped() || HasFatalFailure()) return;
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen_->root;
    // The registration outlives a single test in the process, so only the first test to get here
    // makes it.
    if (!desk::IsClassRegistered(kClass)) {
      ASSERT_TRUE(desk::RegisterClass(kClass, &RecordProc));
    }
    desk::Message m;
    // Takes leftover messages off this thread's queue without dispatching them; the log is cleared
    // afterwards, so the test starts with both empty.
    while (desk::PeekMessage(&m, true)) {
    }
    std::lock_guard lock(gSeen.mu);
    gSeen.messages.clear();
  }
  void TearDown() override {
    // Windows go before the input state is reset, and the connection closes before the base class
    // tears down. After an early return from SetUp the list is empty and c_ is still null.
    for (desk::WindowHandle w : windows_) desk::DestroyWindowEx(w);
    desk::ResetWindowInput();
    desk::ResetPointerInput();
    if (c_) xcb_disconnect(c_);
    XorgDummyTest::TearDown();
  }

  // A round trip: the server handles a connection's requests in order, so once this reply is here
  // every earlier request on c_ has been processed. The focus itself is of no interest.
  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // A layered window showing the bitmap, raised and shown as the cursor router does.
  desk::WindowHandle Show(uint32_t exStyle, const Rect& r, const std::vector<uint8_t>& px) {
    const desk::WindowHandle w = desk::CreateWindowEx(exStyle, kClass, "QEL led", desk::kWsPopup, r);
    // Expectations rather than assertions, since a fatal assertion needs a void function; a failed
    // creation is recorded and returned as 0.
    EXPECT_NE(w, 0u);
    if (w == 0) return 0;
    windows_.push_back(w);
    const auto width = static_cast<uint32_t>(r.right - r.left), height = static_cast<uint32_t>(r.bottom - r.top);
    // The bitmap is set before the window is shown. The stride is width * 4, so the pixel rows
    // must be tightly packed.
    EXPECT_TRUE(desk::UpdateLayeredWindow(w, r.left, r.top, width, height, px.data(), width * 4));
    EXPECT_TRUE(desk::SetWindowPos(w, desk::kHwndTopmost, 0, 0, 0, 0,
                                   desk::kSwpShowWindow | desk::kSwpNoActivate | desk::kSwpNoMove | desk::kSwpNoSize));
    // Viewable on the test's own connection is the condition for going on. While XWindowOf gives
    // no valid window, MapState returns -1 and the wait continues.
    EXPECT_TRUE(WaitFor([&] { return MapState(desk::x11::XWindowOf(w)) == XCB_MAP_STATE_VIEWABLE; }, 10000));
    return w;
  }

  // A normal window of the root's depth in a 0xRRGGBB colour, hearing its button presses.
  xcb_window_t Plain(const Rect& r, uint32_t rgb) {
    const xcb_window_t win = xcb_generate_id(c_);
    // Values must follow the order of their mask bits, lowest first: the background pixel, then
    // the event mask.
    const uint32_t values[] = {rgb, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, root_, static_cast<int16_t>(r.left), static_cast<int16_t>(r.top),
                      static_cast<uint16_t>(r.right - r.left), static_cast<uint16_t>(r.bottom - r.top), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c_, win);
    Sync();
    return win;
  }

  // Returns -1 when the server has no such window. Unmapped is 0, so Exists, which tests for >= 0,
  // still counts a hidden window as existing.
  int MapState(xcb_window_t win) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, win), nullptr), &std::free);
    return a ? a->map_state : -1;
  }
  bool Exists(xcb_window_t win) { return MapState(win) >= 0; }

  // The screen's pixels (0xRRGGBB), row by row.
  std::vector<uint32_t> Screen(const Rect& r) {
    // Reads the root window's image, so the result is what is on screen with overlapping windows
    // included, not one window's own contents.
    const auto w = static_cast<uint16_t>(r.right - r.left), h = static_cast<uint16_t>(r.bottom - r.top);
    Reply<xcb_get_image_reply_t> img(
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(r.left),
                                          static_cast<int16_t>(r.top), w, h, ~0u),
                            nullptr),
        &std::free);
    std::vector<uint32_t> out;
    // Expects four bytes a pixel. A failed or short read gives an empty vector, which callers have
    // to treat as no match.
    if (!img || xcb_get_image_data_length(img.get()) < w * h * 4) return out;
    const uint8_t* d = xcb_get_image_data(img.get());
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
      out.push_back(static_cast<uint32_t>(d[i * 4]) | static_cast<uint32_t>(d[i * 4 + 1]) << 8 |
                    static_cast<uint32_t>(d[i * 4 + 2]) << 16);
    return out;
  }

  // An empty result stands for an empty region as well as for a failed request.
  std::vector<xcb_rectangle_t> Rects(xcb_window_t win, xcb_shape_kind_t kind) {
    Reply<xcb_shape_get_rectangles_reply_t> r(
        xcb_shape_get_rectangles_reply(c_, xcb_shape_get_rectangles(c_, win, kind), nullptr), &std::free);
    if (!r) return {};
    const xcb_rectangle_t* p = xcb_shape_get_rectangles_rectangles(r.get());
    return {p, p + xcb_shape_get_rectangles_rectangles_length(r.get())};
  }
  // Asked separately from Rects because the server reports a default rectangle for an unshaped
  // window too; only this flag tells a cut window from an uncut one.
  bool BoundingShaped(xcb_window_t win) {
    Reply<xcb_shape_query_extents_reply_t> e(
        xcb_shape_query_extents_reply(c_, xcb_shape_query_extents(c_, win), nullptr), &std::free);
    return e && e->bounding_shaped;
  }

  // Whether a lies above b among the root's children.
  bool Above(xcb_window_t a, xcb_window_t b) {
    Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr), &std::free);
    if (!t) return false;
    // The server lists children from bottom to top, so the larger index is the higher window. If
    // either window is not a direct child of the root, its index stays -1 and the answer is false.
    const xcb_window_t* kids = xcb_query_tree_children(t.get());
    const int n = xcb_query_tree_children_length(t.get());
    int ia = -1, ib = -1;
    for (int i = 0; i < n; ++i) {
      if (kids[i] == a) ia = i;
      if (kids[i] == b) ib = i;
    }
    return ia >= 0 && ib >= 0 && ia > ib;
  }

  // The pointer and its buttons as a device moves them (XTest).
  void MoveTo(int x, int y) {
    // Detail 0 makes the motion absolute, in root coordinates. The Sync after it means the server
    // has taken the move before the next query or button.
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    Sync();
  }
  void Button(uint8_t button, bool down) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
    Sync();
  }
  std::pair<int, int> Pointer() {
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr), &std::free);
    return p ? std::pair<int, int>{p->root_x, p->root_y} : std::pair<int, int>{-1, -1};
  }

  // Runs this thread's messages until a message matching pred was seen; returns it.
  std::optional<desk::Message> Pump(const std::function<bool(const desk::Message&)>& pred) {
    std::optional<desk::Message> found;
    WaitFor(
        [&] {
          desk::Message m;
          while (desk::PeekMessage(&m, true)) desk::DispatchMessage(m);
          // Locked only after the dispatch loop, because RecordProc locks the same mutex.
          std::lock_guard lock(gSeen.mu);
          for (const desk::Message& s : gSeen.messages)
            if (pred(s)) found = s;
          return found.has_value();
        },
        10000);
    return found;
  }
  static std::function<bool(const desk::Message&)> Is(uint32_t message) {
    return [message](const desk::Message& m) { return m.message == message; };
  }
  void Forget() {
    std::lock_guard lock(gSeen.mu);
    gSeen.messages.clear();
  }

  // The next button press on one of the test's own windows.
  bool PressReached(xcb_window_t win) {
    bool reached = false;
    WaitFor(
        [&] {
          while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            // The mask drops the top bit, which marks events sent by another client, and leaves
            // the event type.
            if ((e->response_type & 0x7F) == XCB_BUTTON_PRESS &&
                reinterpret_cast<xcb_button_press_event_t*>(e)->event == win)
              reached = true;
            std::free(e);
          }
          return reached;
        },
        10000);
    return reached;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<desk::WindowHandle> windows_;
};

TEST_F(XLayeredTest, ALightShowsItsBitmapAtItsRectangleAndPassesThePointerThrough) {
  const Rect r{300, 200, 500, 300};
  // Reaches beyond the light on all sides, so each clear pixel of the light has red behind it.
  const xcb_window_t below = Plain({250, 150, 600, 400}, 0xFF0000);
  const std::vector<uint8_t> px = Pattern(200, 100);

  const desk::WindowHandle w = desk::CreateWindowEx(kLedStyle, kClass, "QEL led", desk::kWsPopup, r);
  ASSERT_NE(w, 0u);
  windows_.push_back(w);
  const xcb_window_t x = desk::x11::XWindowOf(w);
  ASSERT_NE(x, 0u);
  {
    // Read before the first SetWindowPos, while the window must exist on the server but not yet be
    // mapped.
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, x), nullptr), &std::free);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->override_redirect);
    EXPECT_EQ(a->map_state, XCB_MAP_STATE_UNMAPPED) << "made hidden";
  }
  ASSERT_TRUE(desk::UpdateLayeredWindow(w, r.left, r.top, 200, 100, px.data(), 200 * 4));
  ASSERT_TRUE(desk::SetWindowPos(w, desk::kHwndTopmost, 0, 0, 0, 0,
                                 desk::kSwpShowWindow | desk::kSwpNoActivate | desk::kSwpNoMove | desk::kSwpNoSize));
  ASSERT_TRUE(WaitFor([&] { return MapState(x) == XCB_MAP_STATE_VIEWABLE; }, 10000));

  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, x), nullptr), &std::free);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->depth, 32) << "an ARGB visual";
  EXPECT_EQ(g->x, r.left);
  EXPECT_EQ(g->y, r.top);
  EXPECT_EQ(g->width, 200);
  EXPECT_EQ(g->height, 100);

  // Opaque pixels are the bitmap's; where it is clear the window below shows.
  std::vector<uint32_t> shown;
  // Keeps the last capture in shown so that the failure message can print real pixels.
  auto matches = [&] {
    shown = Screen(r);
    if (shown.size() != 200u * 100u) return false;
    for (uint32_t yy = 0; yy < 100; ++yy)
      for (uint32_t xx = 0; xx < 200; ++xx) {
        // The right half must be pure red even in the top four rows, where the bitmap has alpha
        // 100: without a compositing manager those pixels are cut away, not blended.
        const uint32_t want = xx < 100 ? Bgr(px, 200, xx, yy) : 0xFF0000;
        if (shown[yy * 200 + xx] != want) return false;
      }
    return true;
  };
  // Index 10150 is row 50, column 150 (50 * 200 + 150), a point in the clear half.
  EXPECT_TRUE(WaitFor(matches, 10000)) << "at (0,0) " << std::hex << (shown.empty() ? 0 : shown[0]) << ", at (150,50) "
                                       << (shown.size() > 10150 ? shown[10150] : 0);

  // No input region: a click on it is the window below's.
  EXPECT_TRUE(Rects(x, XCB_SHAPE_SK_INPUT).empty());
  // Lands on (350, 250), an opaque pixel of the light, so the click cannot get through merely
  // because the bitmap is clear there.
  MoveTo(r.left + 50, r.top + 50);
  Button(1, true);
  Button(1, false);
  EXPECT_TRUE(PressReached(below));
  // Runs whatever is still queued first, so that a message wrongly sent to the light would be in
  // the log when it is checked.
  desk::Message m;
  while (desk::PeekMessage(&m, true)) desk::DispatchMessage(m);
  std::lock_guard lock(gSeen.mu);
  EXPECT_TRUE(gSeen.messages.empty()) << "the light's procedure saw " << gSeen.messages.size() << " messages";
}

TEST_F(XLayeredTest, WithoutACompositingManagerAWindowIsCutToItsHalfCoveredPixels) {
  const desk::WindowHandle w = Show(kLedStyle, {300, 200, 500, 300}, Pattern(200, 100));
  const xcb_window_t x = desk::x11::XWindowOf(w);
  ASSERT_TRUE(WaitFor([&] { return BoundingShaped(x); }, 10000));
  const auto cut = Rects(x, XCB_SHAPE_SK_BOUNDING);
  // Columns 0 to 99 have alpha 255 and stay. Column 100 has alpha 100 in row 0, below half of 255,
  // and (150, 50) has alpha 0, so both are cut.
  EXPECT_TRUE(Inside(cut, 0, 0));
  EXPECT_TRUE(Inside(cut, 99, 99));
  EXPECT_FALSE(Inside(cut, 100, 0)) << "a pixel of 100/255 is left out";
  EXPECT_FALSE(Inside(cut, 150, 50));

  // A compositing manager comes (the screen's selection gets an owner): alpha blends, nothing
  // is cut; it goes: cut again.
  const std::string selection = "_NET_WM_CM_S0";
  xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(selection.size()), selection.c_str()), nullptr);
  ASSERT_NE(a, nullptr);
  const xcb_atom_t cm = a->atom;
  std::free(a);
  const xcb_window_t owner = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, owner, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(c_, owner, cm, XCB_CURRENT_TIME);
  Sync();
  EXPECT_TRUE(WaitFor([&] { return !BoundingShaped(x); }, 10000));
  // Destroying the owner's window makes the server clear the selection, as happens when a real
  // manager exits.
  xcb_destroy_window(c_, owner);
  Sync();
  EXPECT_TRUE(WaitFor([&] { return BoundingShaped(x); }, 10000));
}

TEST_F(XLayeredTest, APillTakesTheServersPointerEventsIntoItsProcedure) {
  const Rect r{400, 300, 600, 340};
  const xcb_window_t below = Plain({350, 250, 700, 400}, 0x0000FF);
  // Opaque but for a clear 10 x 10 corner.
  std::vector<uint8_t> px(200 * 40 * 4, 0xFF);
  // Zeroes all four bytes of a pixel, since clear premultiplied pixels carry no colour either.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) std::fill_n(&px[(y * 200 + x) * 4], 4, 0);
  const desk::WindowHandle w = Show(kPillStyle, r, px);
  const xcb_window_t x = desk::x11::XWindowOf(w);
  // The input region is polled for on its own, because Show waits only for the window to be
  // viewable.
  ASSERT_TRUE(WaitFor([&] { return !Rects(x, XCB_SHAPE_SK_INPUT).empty(); }, 10000));
  const auto input = Rects(x, XCB_SHAPE_SK_INPUT);
  EXPECT_TRUE(Inside(input, 100, 20));
  EXPECT_TRUE(Inside(input, 10, 0));
  EXPECT_FALSE(Inside(input, 2, 2)) << "the clear corner lets the pointer through";

  // Over it: the pointer shape is asked for, and the move arrives in window coordinates.
  MoveTo(500, 320);
  // Desktop (500, 320) less the window's origin (400, 300) is (100, 20).
  const auto move = Pump([](const desk::Message& m) {
    return m.message == desk::kWmMouseMove && desk::ParamX(m.lParam) == 100 && desk::ParamY(m.lParam) == 20;
  });
  ASSERT_TRUE(move.has_value());
  EXPECT_EQ(move->window, w);
  const auto setCursor = Pump(Is(desk::kWmSetCursor));
  ASSERT_TRUE(setCursor.has_value());
  // The low word holds the hit-test code.
  EXPECT_EQ(setCursor->lParam & 0xFFFF, desk::kHtClient);
  EXPECT_EQ(desk::GetCursor(), desk::LoadCursor(desk::kIdcSizeWe));

  // A press takes the capture and the clip: the pointer stays inside, its moves still come.
  Button(1, true);
  // Pump dispatches on this thread, so once it returns the procedure has handled the press and its
  // capture and clip can be checked.
  const auto down = Pump(Is(desk::kWmLButtonDown));
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(desk::ParamX(down->lParam), 100);
  EXPECT_EQ(desk::ParamY(down->lParam), 20);
  EXPECT_EQ(desk::GetCapture(), w);
  Forget();
  MoveTo(1500, 1200);
  // (1500, 1200) is beyond the clip on both axes and is held at its last pixel, (1099, 899).
  EXPECT_EQ(Pointer(), (std::pair<int, int>{kClip.right - 1, kClip.bottom - 1}));
  // Coordinates are still relative to the pill although the pointer has left it: 1099 - 400 = 699
  // and 899 - 300 = 599.
  EXPECT_TRUE(Pump([&](const desk::Message& m) {
                return m.message == desk::kWmMouseMove && desk::ParamX(m.lParam) == kClip.right - 1 - r.left &&
                       desk::ParamY(m.lParam) == kClip.bottom - 1 - r.top;
              }).has_value())
      << "a move outside the window reaches the window holding the capture";
  Button(1, false);
  // The release must have gone through the procedure before the next move, since that is where the
  // clip is lifted.
  ASSERT_TRUE(Pump(Is(desk::kWmLButtonUp)).has_value());
  EXPECT_EQ(desk::GetCapture(), 0u);
  MoveTo(1500, 1200);
  EXPECT_EQ(Pointer(), (std::pair<int, int>{1500, 1200})) << "the clip is gone with the capture";

  // The wheel: one notch a press, signed, at the pointer's desktop position.
  MoveTo(450, 310);
  // Drops the earlier messages, so the wheel entries counted below come from these two notches
  // alone.
  Forget();
  Button(4, true);
  Button(4, false);
  Button(5, true);
  Button(5, false);
  // Waits for the negative delta, which belongs to the second notch; the first is expected in the
  // log by then.
  ASSERT_TRUE(Pump([](const desk::Message& m) {
                return m.message == desk::kWmMouseWheel && desk::WheelDelta(m.wParam) < 0;
              }).has_value());
  {
    std::lock_guard lock(gSeen.mu);
    std::vector<int32_t> deltas;
    for (const desk::Message& m : gSeen.messages) {
      if (m.message != desk::kWmMouseWheel) continue;
      deltas.push_back(desk::WheelDelta(m.wParam));
      // Wheel messages carry desktop coordinates, unlike the moves and presses above, so the
      // window's origin is not subtracted.
      EXPECT_EQ(desk::ParamX(m.lParam), 450);
      EXPECT_EQ(desk::ParamY(m.lParam), 310);
    }
    EXPECT_EQ(deltas, (std::vector<int32_t>{120, -120}));
  }

  // The clear corner is the window below's.
  Forget();
  // (402, 302) is pixel (2, 2) of the pill, inside the clear corner.
  MoveTo(r.left + 2, r.top + 2);
  Button(1, true);
  Button(1, false);
  EXPECT_TRUE(PressReached(below));
  desk::Message m;
  while (desk::PeekMessage(&m, true)) desk::DispatchMessage(m);
  std::lock_guard lock(gSeen.mu);
  // Only presses are ruled out; other messages may still be logged around the pointer's move.
  for (const desk::Message& s : gSeen.messages) EXPECT_NE(s.message, desk::kWmLButtonDown);
}

TEST_F(XLayeredTest, ItStaysAboveANormalWindowOnceRaisedAndGoesWhenHiddenOrDestroyed) {
  const Rect r{300, 200, 400, 260};
  const desk::WindowHandle w = Show(kLedStyle, r, std::vector<uint8_t>(100 * 60 * 4, 0xFF));
  const xcb_window_t x = desk::x11::XWindowOf(w);
  // Builds a predicate for WaitFor. The inner lambda copies r and rgb because it is used after
  // this call has returned.
  auto all = [&](uint32_t rgb) {
    return [this, r, rgb] {
      const auto s = Screen(r);
      // The empty check matters: all_of is true for an empty range, so a failed screen read would
      // otherwise pass as a match.
      return !s.empty() && std::all_of(s.begin(), s.end(), [&](uint32_t p) { return p == rgb; });
    };
  };
  ASSERT_TRUE(WaitFor(all(0xFFFFFF), 10000));

  // A window mapped later lies above it until the next raise.
  const xcb_window_t normal = Plain({250, 150, 450, 300}, 0x00FF00);
  EXPECT_TRUE(Above(normal, x));
  ASSERT_TRUE(desk::SetWindowPos(w, desk::kHwndTopmost, 0, 0, 0, 0,
                                 desk::kSwpNoSize | desk::kSwpNoMove | desk::kSwpNoActivate | desk::kSwpNoOwnerZOrder));
  EXPECT_TRUE(WaitFor([&] { return Above(x, normal); }, 10000));
  EXPECT_TRUE(WaitFor(all(0xFFFFFF), 10000));

  ASSERT_TRUE(desk::ShowWindow(w, false));
  EXPECT_TRUE(WaitFor([&] { return MapState(x) == XCB_MAP_STATE_UNMAPPED; }, 10000));
  EXPECT_TRUE(WaitFor(all(0x00FF00), 10000));
  // Shown again so that the destruction below has to take a visible window off the screen.
  ASSERT_TRUE(desk::ShowWindow(w, true));
  EXPECT_TRUE(WaitFor([&] { return MapState(x) == XCB_MAP_STATE_VIEWABLE; }, 10000));

  ASSERT_TRUE(desk::DestroyWindowEx(w));
  // The handle is already destroyed, so TearDown must not destroy it a second time.
  windows_.clear();
  EXPECT_EQ(desk::x11::XWindowOf(w), 0u);
  EXPECT_TRUE(WaitFor([&] { return !Exists(x); }, 10000));
  EXPECT_TRUE(WaitFor(all(0x00FF00), 10000));
}

TEST_F(XLayeredTest, AKilledOwnerLeavesNoWindow) {
  const pid_t helper = testing_support::StartCaptured(QEL_X11_DESKTOP_HELPER, {"layered", "400", "300", "120", "80"}, dir_);
  auto out = [&] { return testing_support::ReadAll(dir_ / "out"); };
  // Ends on a full line or on the helper's exit, so a helper that fails early does not use up the
  // 20 seconds.
  ASSERT_TRUE(WaitFor([&] { return out().find('\n') != std::string::npos || !testing_support::Running(helper); },
                      20000));
  const std::string line = out();
  // Tests that the output starts with the prefix; on a mismatch the helper's error output is shown
  // too.
  ASSERT_EQ(line.rfind("window ", 0), 0u) << line << testing_support::ReadAll(dir_ / "err");
  // The prefix is seven characters long, so a line "window 4194305" gives the id 4194305.
  const auto x = static_cast<xcb_window_t>(std::stoul(line.substr(7)));
  EXPECT_TRUE(WaitFor([&] { return MapState(x) == XCB_MAP_STATE_VIEWABLE; }, 10000));

  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  // The killed process had no chance to clean up. The server destroys a client's windows when its
  // connection closes, and the id then stops resolving.
  EXPECT_TRUE(WaitFor([&] { return !Exists(x); }, 10000)) << "the server frees it with the connection";
}

}  // namespace
