// Cursor records byte for byte, the shape hash and the shape conversions per type.
#include <gtest/gtest.h>

#include "host/cast/cursor/cursor_records.h"
#include "tests/cast_cursor/cursor_fakes.h"

using namespace cursor_test;
using host::ConvertedCursor;
using host::RawCursorShape;

namespace {

// A failed conversion fails the test but still returns the shape, so callers index it only where
// success is expected.
ConvertedCursor Convert(const RawCursorShape& s) {
  ConvertedCursor c;
  EXPECT_TRUE(host::ConvertCursorShape(s, &c));
  return c;
}

std::vector<uint8_t> Pixel(const ConvertedCursor& c, int x, int y) {
  size_t i = (static_cast<size_t>(y) * c.width + x) * 4;
  return {c.rgba[i], c.rgba[i + 1], c.rgba[i + 2], c.rgba[i + 3]};
}

}  // namespace

TEST(CursorRecords, WireLayoutsMatchTheFormat) {
  EXPECT_EQ(host::CursorPositionRecord(0.25f, -1.0f, 2560, 1440), Position(0.25f, -1.0f, 2560, 1440));
  // Literal bytes check the layout without the helper used in the line above.
  EXPECT_EQ(host::CursorPositionRecord(0.5f, 0.5f, 1, 1),
            (std::vector<uint8_t>{1, 0, 0, 0, 0x3F, 0, 0, 0, 0x3F, 1, 0, 0, 0, 1, 0, 0, 0}));

  ConvertedCursor c;
  c.width = 2;
  c.height = 1;
  c.hotX = 1;
  c.hotY = -2;
  c.rgba = {1, 2, 3, 4, 5, 6, 7, 8};
  c.mask = {0, 1};
  // The negative hot spot -2 must appear in two's complement, 0xFE 0xFF 0xFF 0xFF, and the pixels
  // follow the header unchanged.
  std::vector<uint8_t> colour{2, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 1, 0, 0, 0,
                              0, 0, 0x80, 0x3F, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(host::CursorColourShapeRecord(c), colour);
  EXPECT_EQ(host::CursorInvertMaskRecord(c), (std::vector<uint8_t>{4, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(host::CursorHashRecord(host::kCursorNewShape, 0x0102030405060708ull),
            (std::vector<uint8_t>{6, 8, 7, 6, 5, 4, 3, 2, 1}));
  // New and reused shapes differ in the kind byte, 6 or 5, followed by the same kind of hash.
  EXPECT_EQ(host::CursorHashRecord(host::kCursorReuseShape, 0x0102030405060708ull)[0], 5);
}

TEST(CursorRecords, HashIsFnv1aWithItsOwnBasisOverGeometryPixelsAndMask) {
  ConvertedCursor c = Convert(SolidShape(2, 2, 10, 20, 30, 255, 1, 1));
  std::vector<uint8_t> bytes;
  // The hash input is rebuilt by hand: four little-endian 32-bit geometry values, the pixels as
  // red, green, blue, alpha, then one mask byte per pixel.
  for (uint32_t v : {2u, 2u, 1u, 1u}) Le32(bytes, v);
  for (int i = 0; i < 4; ++i) bytes.insert(bytes.end(), {30, 20, 10, 255});
  bytes.insert(bytes.end(), 4, 0);
  uint64_t h = 0x14650fb0739d0383ull;
  // Exclusive or comes before the multiplication, as in FNV-1a, and the product wraps modulo 2^64.
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  EXPECT_EQ(host::CursorShapeHash(c), h);

  // The hot spot is hashed; the shape type is not.
  ConvertedCursor moved = Convert(SolidShape(2, 2, 10, 20, 30, 255, 0, 1));
  EXPECT_NE(host::CursorShapeHash(moved), h);
  // In a masked colour shape alpha 0 means an opaque pixel, so the converted pixels equal those of
  // the plain shape with alpha 255.
  RawCursorShape masked = SolidShape(2, 2, 10, 20, 30, 0, 1, 1);
  masked.type = host::kShapeMaskedColour;  // alpha < 128: same opaque pixels
  EXPECT_EQ(host::CursorShapeHash(Convert(masked)), h);
}

TEST(CursorRecords, ColourShapesAreUnpremultiplied) {
  // Division truncates: 64 * 255 / 128 = 127.5 gives 127. With alpha 100, a blue of 200 would give
  // 510 and is capped. Alpha 0 cannot be divided by, so its colours pass through.
  struct Case {
    uint8_t b, g, r, a;
    std::vector<uint8_t> rgba;
  } cases[] = {
      {32, 64, 100, 128, {199, 127, 63, 128}},  // c * 255 / a
      {200, 0, 90, 100, {229, 0, 255, 100}},    // capped at 255
      {7, 8, 9, 0, {9, 8, 7, 0}},               // alpha 0 kept as it is
      {7, 8, 9, 255, {9, 8, 7, 255}},
      {7, 8, 9, 1, {255, 255, 255, 1}},
  };
  for (const auto& k : cases) {
    ConvertedCursor c = Convert(SolidShape(1, 1, k.b, k.g, k.r, k.a));
    EXPECT_EQ(Pixel(c, 0, 0), k.rgba) << int(k.a);
    EXPECT_FALSE(c.inverts);
  }
}

TEST(CursorRecords, MaskedColourPixels) {
  // Alpha serves only as a mask flag here, and the cases at 127 and 128 fix the threshold. Below
  // it the pixel becomes fully opaque whatever its alpha was.
  struct Case {
    uint8_t b, g, r, a;
    std::vector<uint8_t> rgba;
    uint8_t invert;
  } cases[] = {
      {1, 2, 3, 0, {3, 2, 1, 255}, 0},
      {1, 2, 3, 127, {3, 2, 1, 255}, 0},
      {0, 0, 0, 128, {0, 0, 0, 0}, 0},    // mask set, colour 0: transparent, not inverting
      {0, 0, 1, 255, {0, 0, 0, 0}, 1},    // mask set, colour: inverts
  };
  for (const auto& k : cases) {
    RawCursorShape s = SolidShape(1, 1, k.b, k.g, k.r, k.a);
    s.type = host::kShapeMaskedColour;
    ConvertedCursor c = Convert(s);
    EXPECT_EQ(Pixel(c, 0, 0), k.rgba) << int(k.a) << " " << int(k.r);
    EXPECT_EQ(c.mask[0], k.invert);
    EXPECT_EQ(c.inverts, k.invert == 1);
  }
}

TEST(CursorRecords, MonochromePixels) {
  // 4 pixels in one row: AND/XOR = 1/0, 1/1, 0/1, 0/0; with pitch 0 the rows are 4 bytes.
  RawCursorShape s;
  s.type = host::kShapeMonochrome;
  s.width = 4;
  // One AND row and one XOR row, so the converted cursor is one pixel high.
  s.height = 2;
  s.pitch = 0;
  // Read from the top bit, AND is 1100 and XOR is 0110, which gives the four pairs in order.
  s.bytes = {0b11000000, 0, 0, 0, 0b01100000, 0, 0, 0};
  ConvertedCursor c = Convert(s);
  ASSERT_EQ(c.height, 1);
  EXPECT_EQ(Pixel(c, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Pixel(c, 1, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Pixel(c, 2, 0), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(Pixel(c, 3, 0), (std::vector<uint8_t>{0, 0, 0, 0}));  // black hidden: the shape inverts
  EXPECT_EQ(c.mask, (std::vector<uint8_t>{0, 1, 0, 0}));

  // Without an inverting pixel AND 0 / XOR 0 is opaque black.
  s.bytes = {0b10000000, 0, 0, 0, 0b00100000, 0, 0, 0};
  c = Convert(s);
  EXPECT_EQ(Pixel(c, 1, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(Pixel(c, 3, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_FALSE(c.inverts);
}

TEST(CursorRecords, MonochromeIBeamIsTransparentWithAnInvertMask) {
  ConvertedCursor c = Convert(IBeam(8, 8));
  EXPECT_EQ(c.width, 8);
  EXPECT_EQ(c.height, 8);
  // Inverting pixels have no colour of their own, so they are transparent in the picture and
  // appear only in the mask.
  EXPECT_EQ(c.rgba, std::vector<uint8_t>(8 * 8 * 4, 0));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(c.mask[y * 8 + x], x == 4 ? 1 : 0);
  EXPECT_TRUE(c.inverts);
}

TEST(CursorRecords, BytesOutsideTheBufferStayTransparent) {
  RawCursorShape colour = SolidShape(2, 2, 255, 255, 255, 255);
  // The full shape is 16 bytes, so 12 leave three whole pixels and pixel (1, 1) starts past the
  // end.
  colour.bytes.resize(12);  // the last pixel is cut off
  ConvertedCursor c = Convert(colour);
  EXPECT_EQ(Pixel(c, 0, 1), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(Pixel(c, 1, 1), (std::vector<uint8_t>{0, 0, 0, 0}));

  RawCursorShape mono = IBeam(8, 8);
  // The pitch is 4, so this removes XOR row 7 alone. Its bits count as 0, which with AND 1 is
  // transparent, while row 6 still inverts.
  mono.bytes.resize(mono.bytes.size() - 4);  // the last XOR row is missing
  c = Convert(mono);
  EXPECT_EQ(c.mask[7 * 8 + 4], 0);
  EXPECT_EQ(c.mask[6 * 8 + 4], 1);

  // Empty or oversized shapes are not converted.
  ConvertedCursor none;
  // A zero width is enough for refusal, even with a nonzero height.
  EXPECT_FALSE(host::ConvertCursorShape(SolidShape(0, 4, 0, 0, 0, 0), &none));
  RawCursorShape huge;
  huge.type = host::kShapeColour;
  // At four bytes per pixel this would need 40,000,000,000 bytes, more than 32 bits can count.
  huge.width = 100000;
  huge.height = 100000;
  huge.pitch = 400000;
  EXPECT_FALSE(host::ConvertCursorShape(huge, &none));
}

TEST(CursorRecords, ShapeArtDrawsEachPixel) {
  ConvertedCursor c;
  c.width = 5;
  c.height = 1;
  c.hotX = 2;
  c.hotY = 3;
  // Each pixel takes two characters. The first, transparent but masked, is X9, and the second,
  // transparent and unmasked, is two dots. The others get a colour letter and an opacity digit,
  // alpha * 9 / 255 truncated: 128 gives 4 and 200 gives 7.
  c.rgba = {0, 0, 0, 0, 9, 9, 9, 0, 255, 255, 255, 255, 10, 20, 30, 128, 100, 100, 100, 200};
  c.mask = {1, 0, 0, 0, 0};
  auto lines = host::CursorShapeArt(4, c);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[cursor-shape] type=4 5x1 hot=2,3 (B=den W=trang .=trong ?=mau khac)");
  EXPECT_EQ(lines[1], "[cursor-shape] X9..W9B4?7");

  ConvertedCursor big = Convert(SolidShape(65, 2, 0, 0, 0, 255));
  // A shape 65 pixels wide is too large to draw, so only the header line is returned.
  EXPECT_EQ(host::CursorShapeArt(2, big).size(), 1u);
}
