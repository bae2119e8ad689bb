// The root window's capture on a private Xvfb: a window of coloured blocks drawn with plain xcb
// calls comes back where it is, through MIT-SHM and through GetImage; damage decides whether a
// frame is due, and a still screen costs no request at all.
#include "platform/display/x11/frames/x_capture.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tests/x11_media/x_fixture.h"

namespace {

using platform::display::Rect;
using platform::display::x11::XCapture;

constexpr int16_t kWinX = 100, kWinY = 50;
constexpr int kBlock = 100, kCols = 4, kRows = 3;
constexpr uint32_t kColours[kCols * kRows] = {0xE01010, 0x10E010, 0x1010E0, 0xF0F000, 0x00F0F0, 0xF000F0,
                                              0x804020, 0x208040, 0x402080, 0xFFFFFF, 0x7F7F7F, 0x013579};

class XCaptureTest : public XServerTest {
 protected:
  // The blocks, each kBlock square, left to right and top to bottom.
  void DrawPattern(xcb_connection_t* c) {
    window_ = MapWindow(c, kWinX, kWinY, kCols * kBlock, kRows * kBlock);
    for (int i = 0; i < kCols * kRows; ++i)
      Fill(c, window_, kColours[i], int16_t((i % kCols) * kBlock), int16_t((i / kCols) * kBlock), kBlock, kBlock);
    Sync(c);
  }

  // Every block's pixels (inside a 2-pixel margin) within 3 code values of its colour and
  // alpha 255, in a frame of the rectangle r.
  static void ExpectBlocks(const std::vector<uint8_t>& frame, uint32_t pitch, const Rect& r) {
    int worst = 0, blocksSeen = 0;
    for (int i = 0; i < kCols * kRows; ++i) {
      const int left = kWinX + (i % kCols) * kBlock, top = kWinY + (i / kCols) * kBlock;
      bool seen = false;
      for (int y = std::max(top + 2, r.top); y < std::min(top + kBlock - 2, r.bottom); ++y)
        for (int x = std::max(left + 2, r.left); x < std::min(left + kBlock - 2, r.right); ++x) {
          const uint8_t* p = &frame[size_t(y - r.top) * pitch + size_t(x - r.left) * 4];
          const uint32_t want = kColours[i];
          worst = std::max({worst, std::abs(p[0] - int(want & 0xFF)), std::abs(p[1] - int((want >> 8) & 0xFF)),
                            std::abs(p[2] - int(want >> 16)), std::abs(p[3] - 255)});
          seen = true;
        }
      blocksSeen += seen;
    }
    EXPECT_LE(worst, 3);
    EXPECT_GT(blocksSeen, 0);
  }

  xcb_window_t window_ = 0;
};

TEST_F(XCaptureTest, BlocksComeBackAtTheirPlaceThroughEitherRoad) {
  DrawPattern(c_);
  struct Case {
    const char* name;
    bool shm;
    Rect rect;
  };
  const Case cases[] = {
      {"whole screen, MIT-SHM", true, {0, 0, 1920, 1080}},
      {"offset rectangle, MIT-SHM", true, {133, 71, 133 + 301, 71 + 207}},
      {"whole screen, GetImage", false, {0, 0, 1920, 1080}},
      {"offset rectangle, GetImage", false, {133, 71, 133 + 301, 71 + 207}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    XCapture cap;
    ASSERT_TRUE(cap.Init(c_, screen_, k.rect, k.shm)) << cap.Error();
    EXPECT_EQ(cap.UsesShm(), k.shm);
    const uint32_t w = uint32_t(k.rect.right - k.rect.left), h = uint32_t(k.rect.bottom - k.rect.top);
    const uint32_t pitch = w * 4 + 12;  // a pitch wider than the row
    std::vector<uint8_t> frame(size_t(pitch) * h, 0);
    ASSERT_TRUE(cap.Changed());
    ASSERT_TRUE(cap.Capture(frame.data(), pitch)) << cap.Error();
    ExpectBlocks(frame, pitch, k.rect);
    ASSERT_EQ(cap.DirtyRects().size(), 1u);
    EXPECT_EQ(cap.DirtyRects()[0].right, int32_t(w));
    EXPECT_EQ(cap.DirtyRects()[0].bottom, int32_t(h));
  }
}

TEST_F(XCaptureTest, StillScreenAsksForNothingAndDrawingMakesAFrameDue) {
  DrawPattern(c_);
  const Rect r{133, 71, 133 + 301, 71 + 207};
  XCapture cap;
  ASSERT_TRUE(cap.Init(c_, screen_, r)) << cap.Error();
  std::vector<uint8_t> frame(size_t(301) * 4 * 207);
  ASSERT_TRUE(cap.Capture(frame.data(), 301 * 4));
  Sync(c_);

  // Nothing drawn: no frame due, and not one request sent on the connection.
  const unsigned before = NextSequence(c_);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(cap.Changed());
  EXPECT_EQ(NextSequence(c_), before + 1);
  EXPECT_EQ(cap.ImageRequests(), 1u);
  const uint64_t generation = cap.DamageGeneration();

  // Another client draws outside the rectangle: still nothing due.
  xcb_connection_t* other = Connect();
  ASSERT_NE(other, nullptr);
  Fill(other, screen_->root, 0x00FF00, 900, 600, 50, 50);
  Sync(other);
  Sync(c_);
  EXPECT_FALSE(cap.Changed());
  EXPECT_EQ(cap.DamageGeneration(), generation);

  // It draws into the window, inside the rectangle: a frame is due, with that part dirty.
  Fill(other, window_, 0x123456, 150, 120, 20, 10);  // root 250,170
  Sync(other);
  Sync(c_);
  EXPECT_TRUE(cap.Changed());
  EXPECT_GT(cap.DamageGeneration(), generation);
  ASSERT_TRUE(cap.Capture(frame.data(), 301 * 4));
  EXPECT_EQ(cap.ImageRequests(), 2u);
  ASSERT_EQ(cap.DirtyRects().size(), 1u);
  const Rect d = cap.DirtyRects()[0];
  EXPECT_EQ(d.left, 250 - r.left);
  EXPECT_EQ(d.top, 170 - r.top);
  EXPECT_EQ(d.right, 270 - r.left);
  EXPECT_EQ(d.bottom, 180 - r.top);
  const uint8_t* p = &frame[size_t(175 - r.top) * 301 * 4 + size_t(260 - r.left) * 4];
  EXPECT_EQ(p[0], 0x56);
  EXPECT_EQ(p[1], 0x34);
  EXPECT_EQ(p[2], 0x12);
  EXPECT_FALSE(cap.Changed());

  // A window mapped over the rectangle is a change too.
  MapWindow(other, 400, 250, 60, 60);
  Sync(c_);
  EXPECT_TRUE(cap.Changed());
}

TEST_F(XCaptureTest, EventsOfOthersReachTheSink) {
  const Rect r{0, 0, 64, 64};
  XCapture cap;
  ASSERT_TRUE(cap.Init(c_, screen_, r)) << cap.Error();
  int others = 0;
  cap.SetOtherEvents([&](const xcb_generic_event_t* e) { others += (e->response_type & 0x7F) == XCB_MAP_NOTIFY; });
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
  Sync(c_);
  xcb_connection_t* other = Connect();
  ASSERT_NE(other, nullptr);
  MapWindow(other, 10, 10, 20, 20);
  Sync(c_);
  EXPECT_TRUE(cap.Changed());
  EXPECT_EQ(others, 1);
}

TEST_F(XCaptureTest, RefusesRectanglesOutsideTheRoot) {
  XCapture cap;
  EXPECT_FALSE(cap.Init(c_, screen_, Rect{1800, 0, 1921, 100}));
  EXPECT_FALSE(cap.Error().empty());
  EXPECT_FALSE(cap.Init(c_, screen_, Rect{10, 10, 10, 20}));
  ASSERT_TRUE(cap.Init(c_, screen_, Rect{0, 0, 10, 10}));
  EXPECT_FALSE(cap.SetRect(Rect{-1, 0, 10, 10}));
  std::vector<uint8_t> small(10 * 4 * 10);
  EXPECT_FALSE(cap.Capture(small.data(), 9 * 4));
}

}  // namespace
