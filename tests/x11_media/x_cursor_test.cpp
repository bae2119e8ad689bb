// The XFixes cursor on a private Xvfb: a cursor made from pixmaps with plain xcb calls comes back
// with its size, hot spot, pixels and a new id, fetched once per shape.
#include "platform/display/x11/frames/x_cursor.h"

#include "tests/x11_media/x_fixture.h"

namespace {

using platform::display::Cursor;
using platform::display::CursorShape;
using platform::display::x11::XCursor;

constexpr uint16_t kW = 16, kH = 12, kHotX = 5, kHotY = 3;

class XCursorTest : public XServerTest {
 protected:
  // A cursor of kW x kH: red where the mask's rectangle (2..13, 2..9) is, transparent elsewhere.
  xcb_cursor_t MakeCursor(xcb_connection_t* c) {
    const xcb_pixmap_t source = xcb_generate_id(c), mask = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, source, screen_->root, kW, kH);
    xcb_create_pixmap(c, 1, mask, screen_->root, kW, kH);
    Fill(c, source, 1, 0, 0, kW, kH);
    Fill(c, mask, 0, 0, 0, kW, kH);
    Fill(c, mask, 1, 2, 2, 12, 8);
    const xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_cursor(c, cursor, source, mask, 0xFFFF, 0, 0, 0, 0, 0, kHotX, kHotY);
    xcb_free_pixmap(c, source);
    xcb_free_pixmap(c, mask);
    return cursor;
  }
  void SetRootCursor(xcb_connection_t* c, xcb_cursor_t cursor) {
    xcb_change_window_attributes(c, screen_->root, XCB_CW_CURSOR, &cursor);
    Sync(c);
  }
};

TEST_F(XCursorTest, ANewShapeComesBackOnceWithItsHotSpotAndANewId) {
  XCursor cur;
  ASSERT_TRUE(cur.Init(c_, screen_)) << cur.Error();
  const CursorShape* first = cur.Shape();
  ASSERT_NE(first, nullptr);
  const uint32_t firstId = first->id;
  EXPECT_GT(first->width, 0u);
  EXPECT_EQ(cur.ShapeFetches(), 1u);

  // Unchanged: the kept shape, without a request.
  Sync(c_);
  const unsigned before = NextSequence(c_);
  EXPECT_FALSE(cur.ShapeChanged());
  EXPECT_EQ(cur.Shape()->id, firstId);
  EXPECT_EQ(NextSequence(c_), before + 1);
  EXPECT_EQ(cur.ShapeFetches(), 1u);

  // Another client shows its own cursor.
  xcb_connection_t* other = Connect();
  ASSERT_NE(other, nullptr);
  SetRootCursor(other, MakeCursor(other));
  Sync(c_);
  EXPECT_TRUE(cur.ShapeChanged());
  const CursorShape s = *cur.Shape();
  EXPECT_EQ(cur.ShapeFetches(), 2u);
  EXPECT_NE(s.id, firstId);
  EXPECT_EQ(s.type, 2u);
  EXPECT_EQ(s.width, kW);
  EXPECT_EQ(s.height, kH);
  EXPECT_EQ(s.pitch, kW * 4u);
  EXPECT_EQ(s.hotX, kHotX);
  EXPECT_EQ(s.hotY, kHotY);
  ASSERT_EQ(s.bits.size(), size_t(kW) * kH * 4);
  auto px = [&](int x, int y) { return &s.bits[size_t(y) * s.pitch + size_t(x) * 4]; };
  for (auto [x, y] : {std::pair{2, 2}, {13, 9}, {7, 5}}) {
    EXPECT_EQ(px(x, y)[0], 0);
    EXPECT_EQ(px(x, y)[1], 0);
    EXPECT_EQ(px(x, y)[2], 255);
    EXPECT_EQ(px(x, y)[3], 255);
  }
  for (auto [x, y] : {std::pair{0, 0}, {1, 5}, {14, 9}, {7, 10}}) EXPECT_EQ(px(x, y)[3], 0);
  EXPECT_FALSE(cur.ShapeChanged());

  // The first cursor again: its own id back.
  SetRootCursor(other, XCB_CURSOR_NONE);
  Sync(c_);
  EXPECT_TRUE(cur.ShapeChanged());
  EXPECT_EQ(cur.Shape()->id, firstId);
}

TEST_F(XCursorTest, ReadGivesPositionVisibilityAndASequenceThatMovesWithThem) {
  XCursor cur;
  ASSERT_TRUE(cur.Init(c_, screen_)) << cur.Error();
  xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, 321, 123);
  Cursor c;
  ASSERT_TRUE(cur.Read(&c));
  EXPECT_EQ(c.x, 321);
  EXPECT_EQ(c.y, 123);
  EXPECT_TRUE(c.visible);
  EXPECT_FALSE(c.shape.bits.empty());
  const uint64_t seq = c.sequence;
  ASSERT_TRUE(cur.Read(&c));
  EXPECT_EQ(c.sequence, seq);

  ASSERT_TRUE(cur.SetVisible(false));
  ASSERT_TRUE(cur.Read(&c));
  EXPECT_FALSE(c.visible);
  EXPECT_GT(c.sequence, seq);
  xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, 10, 20);
  const uint64_t hidden = c.sequence;
  ASSERT_TRUE(cur.Read(&c));
  EXPECT_EQ(c.x, 10);
  EXPECT_GT(c.sequence, hidden);
}

}  // namespace
