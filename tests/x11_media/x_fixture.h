#pragma once
// A private Xvfb per test with a connection to it, and the plain xcb calls the tests draw with.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support/xvfb.h"

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, FreeReply>;
using XEvent = std::unique_ptr<xcb_generic_event_t, FreeReply>;

class XServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::PrivateXvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/deps.sh)";
    ASSERT_TRUE(xvfb_.Start("1920x1080x24")) << xvfb_.Error();
    c_ = Connect();
    ASSERT_NE(c_, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  void TearDown() override {
    for (xcb_connection_t* c : connections_) xcb_disconnect(c);
    xvfb_.Stop();
  }

  // Another client of the same server (closed at the end of the test).
  xcb_connection_t* Connect() {
    xcb_connection_t* c = xcb_connect(xvfb_.Display().c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      ADD_FAILURE() << "cannot connect to " << xvfb_.Display();
      return nullptr;
    }
    connections_.push_back(c);
    return c;
  }

  // A round trip: everything sent before it has been done by the server, and its events queued.
  static void Sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  // The sequence number the next request on c gets (sends one request).
  static unsigned NextSequence(xcb_connection_t* c) {
    const xcb_get_input_focus_cookie_t k = xcb_get_input_focus(c);
    xcb_discard_reply(c, k.sequence);
    return k.sequence;
  }

  // A mapped top-level window of the root's depth.
  xcb_window_t MapWindow(xcb_connection_t* c, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t events = 0) {
    const xcb_window_t win = xcb_generate_id(c);
    const uint32_t values[] = {screen_->black_pixel, 1u, events};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c, win);
    Sync(c);
    return win;
  }

  // Fills a rectangle of a drawable with a 0xRRGGBB colour.
  static void Fill(xcb_connection_t* c, xcb_drawable_t d, uint32_t rgb, int16_t x, int16_t y, uint16_t w,
                   uint16_t h) {
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, d, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c, d, gc, 1, &r);
    xcb_free_gc(c, gc);
  }

  // The next event on c that pred takes, waiting up to 10 s for it; null when none came.
  static XEvent NextEvent(xcb_connection_t* c, const std::function<bool(const xcb_generic_event_t*)>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        XEvent ev(e);
        if (pred(ev.get())) return ev;
        continue;
      }
      if (xcb_connection_has_error(c)) return nullptr;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return nullptr;
  }

  testing_support::PrivateXvfb xvfb_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::vector<xcb_connection_t*> connections_;
};
