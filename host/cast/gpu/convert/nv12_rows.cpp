/*
 * Converts BGRA to NV12 at equal size, two source rows at a time. The entry point cuts the frame
 * into row pairs and hands them to the workers, or runs them itself without any. A pair yields two
 * luma rows and one interleaved chroma row, and writes nothing outside them, so bands need no
 * locking between each other. The vector loop and the scalar remainder use the same weights and
 * rounding.
 */
#include "host/cast/gpu/convert/nv12_rows.h"

#include <cstring>

#include "host/cast/gpu/filters/row_workers.h"

namespace host {

namespace {

// The weights apply directly to byte values 0..255, so just the offsets need scaling by 255.
constexpr float kYr = 0.1826f, kYg = 0.6142f, kYb = 0.0620f, kYo = 0.06274f;
constexpr float kUr = -0.1006f, kUg = -0.3386f, kUb = 0.4392f, kUo = 0.5020f;
constexpr float kVr = 0.4392f, kVg = -0.3989f, kVb = -0.0403f, kVo = 0.5020f;
// The offsets in code values with the rounding half added, as the stores truncate.
constexpr float kYo8 = kYo * 255.f + 0.5f, kUo8 = kUo * 255.f + 0.5f, kVo8 = kVo * 255.f + 0.5f;

// A 32-byte vector holds eight BGRA pixels, one per 32-bit lane; the byte vectors take the
// narrowed results.
typedef uint32_t U8x __attribute__((vector_size(32)));
typedef int32_t I8x __attribute__((vector_size(32)));
typedef float F8x __attribute__((vector_size(32)));
typedef uint8_t B8x __attribute__((vector_size(8)));
typedef uint8_t B16x __attribute__((vector_size(16)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// GCC on x86-64 builds an AVX2 and a baseline copy of the function and picks one at load time by
// the CPU; elsewhere there is a single build.
#define QEL_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEL_WIDE_CLONES
#endif

// White gives 218.99 + 16.50 = 235.49, truncated to 235; black gives 16.50, truncated to 16.
inline uint8_t Y8(const uint8_t* p) { return static_cast<uint8_t>(kYr * p[2] + kYg * p[1] + kYb * p[0] + kYo8); }

// One pair of source rows into two luma rows and one chroma row; eight chroma
// samples (sixteen pixels) at a time, the rest one block at a time.
QEL_WIDE_CLONES void RowPair(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* uv,
                             uint32_t width) {
  // x counts blocks, not pixels: a block is 8 source bytes per row, 2 luma bytes per row and 2
  // chroma bytes. A width of 1366 has 683 blocks, of which 680 go through the vector loop and 3
  // through the tail.
  const uint32_t blocks = width / 2;
  uint32_t x = 0;
  for (; x + 8 <= blocks; x += 8) {
    U8x a0, a1, b0, b1;  // pixels 0..7 and 8..15 of each row
    // memcpy does the loads because the row pointers need not be 32-byte aligned.
    std::memcpy(&a0, s0 + 8 * x, 32);
    std::memcpy(&a1, s0 + 8 * x + 32, 32);
    std::memcpy(&b0, s1 + 8 * x, 32);
    std::memcpy(&b1, s1 + 8 * x + 32, 32);
    const U8x m = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Luma of each row, eight pixels at a time.
    uint8_t* rows[2] = {y0 + 2 * x, y1 + 2 * x};
    const U8x* halves[2][2] = {{&a0, &a1}, {&b0, &b1}};
    for (int r = 0; r < 2; ++r)
      for (int h = 0; h < 2; ++h) {
        const U8x p = *halves[r][h];
        const F8x bl = __builtin_convertvector((I8x)(p & m), F8x);
        const F8x gr = __builtin_convertvector((I8x)((p >> 8) & m), F8x);
        const F8x rd = __builtin_convertvector((I8x)((p >> 16) & m), F8x);
        const F8x yv = kYr * rd + kYg * gr + kYb * bl + kYo8;
        // Luma stays within 16..235, so narrowing to a byte loses nothing but the fraction.
        const B8x yb = __builtin_convertvector(__builtin_convertvector(yv, I8x), B8x);
        std::memcpy(rows[r] + 8 * h, &yb, 8);
      }
    // Chroma: each block's four pixels summed, blue and red in 16-bit halves.
    const U8x even0 = __builtin_shufflevector(a0, a1, 0, 2, 4, 6, 8, 10, 12, 14);
    // Lane i of the even and odd vectors holds the left and right pixel of block i, so adding
    // lanes adds up a block.
    const U8x odd0 = __builtin_shufflevector(a0, a1, 1, 3, 5, 7, 9, 11, 13, 15);
    const U8x even1 = __builtin_shufflevector(b0, b1, 0, 2, 4, 6, 8, 10, 12, 14);
    const U8x odd1 = __builtin_shufflevector(b0, b1, 1, 3, 5, 7, 9, 11, 13, 15);
    const U8x mbr = {0x00FF00FF, 0x00FF00FF, 0x00FF00FF, 0x00FF00FF,
                     0x00FF00FF, 0x00FF00FF, 0x00FF00FF, 0x00FF00FF};
    // Blue and red are summed together in one lane. Four bytes add up to at most 1020, so blue
    // cannot carry into the red half.
    const U8x br = (even0 & mbr) + (odd0 & mbr) + (even1 & mbr) + (odd1 & mbr);
    const U8x g = ((even0 >> 8) & m) + ((odd0 >> 8) & m) + ((even1 >> 8) & m) + ((odd1 >> 8) & m);
    const U8x m16 = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // The sums become means in float, without rounding before the matrix.
    const F8x bl = 0.25f * __builtin_convertvector((I8x)(br & m16), F8x);
    const F8x rd = 0.25f * __builtin_convertvector((I8x)(br >> 16), F8x);
    const F8x gr = 0.25f * __builtin_convertvector((I8x)g, F8x);
    const B8x u = __builtin_convertvector(__builtin_convertvector(kUr * rd + kUg * gr + kUb * bl + kUo8, I8x), B8x);
    const B8x v = __builtin_convertvector(__builtin_convertvector(kVr * rd + kVg * gr + kVb * bl + kVo8, I8x), B8x);
    // NV12 chroma is stored as U, V pairs, so the two results are interleaved with U first.
    const B16x both = __builtin_shufflevector(u, v, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    std::memcpy(uv + 2 * x, &both, 16);
  }
  // Same arithmetic for the up to seven blocks left over, so the right edge shows no seam.
  for (; x < blocks; ++x) {
    const uint8_t* a = s0 + 8 * x;
    const uint8_t* b = s1 + 8 * x;
    y0[2 * x] = Y8(a);
    y0[2 * x + 1] = Y8(a + 4);
    y1[2 * x] = Y8(b);
    y1[2 * x + 1] = Y8(b + 4);
    const float bl = 0.25f * static_cast<float>(a[0] + a[4] + b[0] + b[4]);
    const float gr = 0.25f * static_cast<float>(a[1] + a[5] + b[1] + b[5]);
    const float rd = 0.25f * static_cast<float>(a[2] + a[6] + b[2] + b[6]);
    uv[2 * x] = static_cast<uint8_t>(kUr * rd + kUg * gr + kUb * bl + kUo8);
    uv[2 * x + 1] = static_cast<uint8_t>(kVr * rd + kVg * gr + kVb * bl + kVo8);
  }
}

}  // namespace

void BgraToNv12Rows(const uint8_t* bgra, uint32_t bgraPitch, uint8_t* luma, uint32_t lumaPitch, uint8_t* chroma,
                    uint32_t chromaPitch, uint32_t width, uint32_t height, RowWorkers* workers) {
  // Bands count row pairs: y = 3 reads source rows 6 and 7 and writes luma rows 6 and 7 and chroma
  // row 3.
  const auto band = [&](uint32_t begin, uint32_t end) {
    for (uint32_t y = begin; y < end; ++y) {
      const uint8_t* s0 = bgra + size_t{bgraPitch} * (2 * y);
      uint8_t* y0 = luma + size_t{lumaPitch} * (2 * y);
      RowPair(s0, s0 + bgraPitch, y0, y0 + lumaPitch, chroma + size_t{chromaPitch} * y, width);
    }
  };
  if (workers)
    workers->Run(height / 2, 8, band);
  else
    band(0, height / 2);
}

}  // namespace host
