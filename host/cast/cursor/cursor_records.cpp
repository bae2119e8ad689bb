/*
 * Turns a raw cursor shape into RGBA pixels plus a per-pixel invert mask, and packs cursor data
 * into byte records. ConvertCursorShape checks the size, allocates both zeroed planes and hands
 * them to the converter for the shape's type; the hash, the shape records and the text drawing all
 * work from its result. Multi-byte fields go out least significant byte first through the Put
 * helpers, whatever the byte order of the host.
 */
#include "host/cast/cursor/cursor_records.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutI32(std::vector<uint8_t>& out, int32_t v) { PutU32(out, static_cast<uint32_t>(v)); }
void PutF32(std::vector<uint8_t>& out, float v) {
  uint32_t bits;
  // Copies the float's bit pattern, so 1.0f becomes 0x3F800000 and is sent as 00 00 80 3F.
  std::memcpy(&bits, &v, 4);
  PutU32(out, bits);
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ConvertMonochrome(const RawCursorShape& in, ConvertedCursor& c) {
  const size_t w = static_cast<size_t>(c.width), h = static_cast<size_t>(c.height);
  // Without a pitch, rows of one bit per pixel are padded to 4 bytes: a width of 32 gives 4, a
  // width of 33 gives 8.
  const size_t pitch = in.pitch != 0 ? in.pitch : (w + 31) / 32 * 4;
  const size_t size = in.bytes.size();
  // Bit values of pixel (x, y) in the AND and XOR masks; false when outside the buffer.
  auto bits = [&](size_t x, size_t y, bool* andBit, bool* xorBit) {
    // The XOR mask lies h rows below the AND mask, so b is always beyond a and one bounds check
    // covers both reads.
    size_t a = y * pitch + x / 8, b = (h + y) * pitch + x / 8;
    if (b >= size) return false;
    int shift = 7 - static_cast<int>(x % 8);
    *andBit = (in.bytes[a] >> shift) & 1;
    *xorBit = (in.bytes[b] >> shift) & 1;
    return true;
  };
  // Looked up ahead of the drawing pass because one inverting pixel anywhere changes how every
  // black pixel is treated.
  bool anyInvert = false;
  for (size_t y = 0; y < h && !anyInvert; ++y)
    for (size_t x = 0; x < w; ++x) {
      bool a, b;
      if (bits(x, y, &a, &b) && a && b) {
        anyInvert = true;
        break;
      }
    }
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      bool a, b;
      if (!bits(x, y, &a, &b)) continue;
      uint8_t* p = &c.rgba[(y * w + x) * 4];
      if (a && b) {
        c.mask[y * w + x] = 1;
      } else if (!a && b) {
        // AND 0 with XOR 1 is opaque white. AND 0 with XOR 0 is opaque black, but stays
        // transparent in a shape that also inverts; AND 1 with XOR 0 is always transparent.
        p[0] = p[1] = p[2] = p[3] = 255;
      } else if (!a && !b && !anyInvert) {
        p[3] = 255;
      }
    }
}

void ConvertColour(const RawCursorShape& in, ConvertedCursor& c, bool masked) {
  const size_t w = static_cast<size_t>(c.width), h = static_cast<size_t>(c.height);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      size_t at = y * in.pitch + 4 * x;
      // Pixels beyond a short buffer keep the zeros they were allocated with, that is, transparent
      // and not inverted.
      if (at + 4 > in.bytes.size()) continue;
      uint32_t b = in.bytes[at], g = in.bytes[at + 1], r = in.bytes[at + 2], a = in.bytes[at + 3];
      uint8_t* p = &c.rgba[(y * w + x) * 4];
      if (!masked) {
        // Divides the colour by its alpha: 64 at alpha 128 becomes 127. The clamp keeps a channel
        // larger than its alpha from wrapping in the byte cast, and alpha 0 never reaches the
        // division.
        if (a >= 1 && a <= 254) {
          r = std::min(r * 255 / a, 255u);
          g = std::min(g * 255 / a, 255u);
          b = std::min(b * 255 / a, 255u);
        }
        p[0] = static_cast<uint8_t>(r);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(b);
        p[3] = static_cast<uint8_t>(a);
      } else if (a < 128) {
        p[0] = static_cast<uint8_t>(r);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(b);
        // In a masked shape the alpha byte only selects the mode: below 128 the colour is drawn
        // opaque, otherwise a non-black pixel inverts and a black one leaves the screen as it is.
        p[3] = 255;
      } else if (r != 0 || g != 0 || b != 0) {
        c.mask[y * w + x] = 1;
      }
    }
}

}  // namespace

bool ConvertCursorShape(const RawCursorShape& in, ConvertedCursor* out) {
  // A monochrome shape stacks its two masks, so a 32x64 input is a 32x32 cursor. The side limit is
  // checked before anything is allocated, and on failure *out is left untouched.
  uint32_t h = in.type == kShapeMonochrome ? in.height / 2 : in.height;
  if (in.width == 0 || h == 0 || in.width > kMaxCursorSide || h > kMaxCursorSide) return false;
  ConvertedCursor c;
  c.width = static_cast<int32_t>(in.width);
  c.height = static_cast<int32_t>(h);
  c.hotX = in.hotX;
  c.hotY = in.hotY;
  c.rgba.assign(static_cast<size_t>(in.width) * h * 4, 0);
  c.mask.assign(static_cast<size_t>(in.width) * h, 0);
  if (in.type == kShapeMonochrome) {
    ConvertMonochrome(in, c);
  } else if (in.type == kShapeColour) {
    ConvertColour(in, c, false);
  } else if (in.type == kShapeMaskedColour) {
    ConvertColour(in, c, true);
  }
  // Derived from the finished mask, so it holds for every shape type; an unknown type yields a
  // fully transparent shape and still returns true.
  c.inverts = std::find(c.mask.begin(), c.mask.end(), 1) != c.mask.end();
  *out = std::move(c);
  return true;
}

uint64_t CursorShapeHash(const ConvertedCursor& c) {
  uint64_t hash = 0x14650fb0739d0383ull;
  auto feed = [&](const uint8_t* p, size_t n) {
    // FNV-1a step: XOR the byte in, then multiply, wrapping at 64 bits.
    for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 0x100000001b3ull;
  };
  // Size and hot spot are hashed too, so equal pixels with another hot spot count as a different
  // shape.
  std::vector<uint8_t> head;
  PutI32(head, c.width);
  PutI32(head, c.height);
  PutI32(head, c.hotX);
  PutI32(head, c.hotY);
  feed(head.data(), head.size());
  feed(c.rgba.data(), c.rgba.size());
  feed(c.mask.data(), c.mask.size());
  return hash;
}

std::vector<uint8_t> CursorPositionRecord(float x, float y, int32_t width, int32_t height) {
  std::vector<uint8_t> out;
  // One kind byte and four 4-byte fields.
  out.reserve(17);
  out.push_back(kCursorPosition);
  PutF32(out, x);
  PutF32(out, y);
  PutI32(out, width);
  PutI32(out, height);
  return out;
}

std::vector<uint8_t> CursorColourShapeRecord(const ConvertedCursor& c) {
  std::vector<uint8_t> out;
  out.reserve(21 + c.rgba.size());
  out.push_back(kCursorColourShape);
  PutI32(out, c.hotX);
  PutI32(out, c.hotY);
  PutI32(out, c.width);
  PutI32(out, c.height);
  PutF32(out, 1.0f);
  out.insert(out.end(), c.rgba.begin(), c.rgba.end());
  return out;
}

std::vector<uint8_t> CursorInvertMaskRecord(const ConvertedCursor& c) {
  std::vector<uint8_t> out;
  out.reserve(9 + c.mask.size());
  out.push_back(kCursorInvertMask);
  PutI32(out, c.width);
  PutI32(out, c.height);
  out.insert(out.end(), c.mask.begin(), c.mask.end());
  return out;
}

std::vector<uint8_t> CursorHashRecord(CursorRecordKind kind, uint64_t hash) {
  std::vector<uint8_t> out;
  out.reserve(9);
  out.push_back(kind);
  PutU64(out, hash);
  return out;
}

std::vector<std::string> CursorShapeArt(uint32_t type, const ConvertedCursor& c) {
  std::vector<std::string> lines;
  lines.push_back("[cursor-shape] type=" + std::to_string(type) + " " + std::to_string(c.width) + "x" +
                  std::to_string(c.height) + " hot=" + std::to_string(c.hotX) + "," + std::to_string(c.hotY) +
                  " (B=den W=trang .=trong ?=mau khac)");
  // Larger shapes get the header line only, which keeps the log short.
  if (c.width > 64 || c.height > 64) return lines;
  for (int32_t y = 0; y < c.height; ++y) {
    std::string row = "[cursor-shape] ";
    for (int32_t x = 0; x < c.width; ++x) {
      size_t i = static_cast<size_t>(y) * c.width + x;
      const uint8_t* p = &c.rgba[i * 4];
      // Tested before alpha, since inverting pixels have zero alpha and would otherwise be drawn
      // as transparent.
      if (c.mask[i]) {
        row += "X9";
      } else if (p[3] == 0) {
        row += "..";
      } else {
        int mean = (p[0] + p[1] + p[2]) / 3;
        row += mean < 64 ? 'B' : mean > 192 ? 'W' : '?';
        // Scales opacity to one digit: 255 gives 9, 128 gives 4.
        row += static_cast<char>('0' + p[3] * 9 / 255);
      }
    }
    lines.push_back(std::move(row));
  }
  return lines;
}

}  // namespace host
