// qel_x_moving_block WxH+X+Y [fps]: a window over that rectangle of the X server in $DISPLAY,
// a horizontal ramp with a block that walks across and down it one step per frame (60 a second
// unless given), as the stand-in's test desktop moves, until it is killed. bench/cast_memory.sh
// puts it on the tablet's monitor of the X desktop so that its cast has frames to send.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  int w = 0, h = 0, x = 0, y = 0;
  if (argc < 2 || std::sscanf(argv[1], "%dx%d+%d+%d", &w, &h, &x, &y) != 4 || w < 16 || h < 16 || w > 16384 ||
      h > 16384) {
    std::fprintf(stderr, "usage: qel_x_moving_block WxH+X+Y [fps]\n");
    return 2;
  }
  const int fps = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 240) : 60;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "qel_x_moving_block: no X server\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const uint32_t values[] = {screen->black_pixel, 1u};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, win);

  // One graphics context per ramp step and one for the block.
  constexpr int kSteps = 64;
  std::vector<xcb_gcontext_t> ramp(kSteps);
  for (int i = 0; i < kSteps; ++i) {
    ramp[size_t(i)] = xcb_generate_id(c);
    const uint32_t v = 0x20u + uint32_t(i);
    const uint32_t rgb = (v << 16) | ((v + 0x30u) << 8) | (v + 0x60u);
    xcb_create_gc(c, ramp[size_t(i)], win, XCB_GC_FOREGROUND, &rgb);
  }
  const xcb_gcontext_t block = xcb_generate_id(c);
  const uint32_t blockRgb = 0xE0C020;
  xcb_create_gc(c, block, win, XCB_GC_FOREGROUND, &blockRgb);
  const auto paintRamp = [&](int16_t rx, int16_t ry, uint16_t rw, uint16_t rh) {
    for (int i = 0; i < kSteps; ++i) {
      const int x0 = std::max<int>(rx, w * i / kSteps), x1 = std::min<int>(rx + rw, w * (i + 1) / kSteps);
      if (x1 <= x0) continue;
      const xcb_rectangle_t r{int16_t(x0), ry, uint16_t(x1 - x0), rh};
      xcb_poly_fill_rectangle(c, win, ramp[size_t(i)], 1, &r);
    }
  };
  paintRamp(0, 0, uint16_t(w), uint16_t(h));

  const int side = std::max(1, std::min(w, h) / 8);
  const int spanX = w - side + 1, spanY = h - side + 1;
  xcb_rectangle_t last{0, 0, 0, 0};
  const auto period = std::chrono::microseconds(1'000'000 / fps);
  auto next = std::chrono::steady_clock::now();
  for (uint64_t frame = 0; !xcb_connection_has_error(c); ++frame) {
    if (last.width) paintRamp(last.x, last.y, last.width, last.height);
    const int bx = int((frame * 8) % uint64_t(spanX));
    const int by = int((frame * 8 / uint64_t(spanX) * uint64_t(side)) % uint64_t(spanY));
    last = {int16_t(bx), int16_t(by), uint16_t(side), uint16_t(side)};
    xcb_poly_fill_rectangle(c, win, block, 1, &last);
    xcb_flush(c);
    next += period;
    std::this_thread::sleep_until(next);
  }
  return 0;
}
