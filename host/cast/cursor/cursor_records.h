#pragma once
// The cursor stream's records (little-endian, float32 IEEE) and the conversion of pointer
// shapes in the duplication conventions into straight RGBA plus an invert mask.
#include <cstdint>
#include <string>
#include <vector>

namespace host {

enum CursorRecordKind : uint8_t {
  kCursorPosition = 1,
  kCursorColourShape = 2,
  kCursorInvertMask = 4,
  kCursorReuseShape = 5,
  kCursorNewShape = 6,
};

// Pointer shape types as the frame sources hand them over.
inline constexpr uint32_t kShapeMonochrome = 1;   // AND mask above XOR mask, 1 bit per pixel
inline constexpr uint32_t kShapeColour = 2;       // BGRA, premultiplied
inline constexpr uint32_t kShapeMaskedColour = 4; // BGRA, alpha's top bit is the mask

// Larger shapes are not converted (nothing is sent for them).
inline constexpr uint32_t kMaxCursorSide = 1024;

struct RawCursorShape {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;  // for monochrome shapes twice the cursor's height
  int32_t hotX = 0, hotY = 0;
  uint32_t type = 0;
  uint32_t pitch = 0;
};

struct ConvertedCursor {
  int32_t width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, straight alpha
  std::vector<uint8_t> mask;  // width * height, 1 = inverts the screen under it
  bool inverts = false;       // some mask byte is 1
};

// False when the shape is empty or too large to convert.
bool ConvertCursorShape(const RawCursorShape& in, ConvertedCursor* out);
uint64_t CursorShapeHash(const ConvertedCursor& c);

std::vector<uint8_t> CursorPositionRecord(float x, float y, int32_t width, int32_t height);
std::vector<uint8_t> CursorColourShapeRecord(const ConvertedCursor& c);
std::vector<uint8_t> CursorInvertMaskRecord(const ConvertedCursor& c);
std::vector<uint8_t> CursorHashRecord(CursorRecordKind kind, uint64_t hash);

// The log lines that draw a shape sent in full: a header, then one row per line when it is
// at most 64x64.
std::vector<std::string> CursorShapeArt(uint32_t type, const ConvertedCursor& c);

}  // namespace host
