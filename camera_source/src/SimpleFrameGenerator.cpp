/*
 * Fills camera sample buffers with the newest frame from a shared section, scaled into the picture
 * with its shape kept, or with a moving bar when there is none. Initialize fixes the format and
 * size and has to succeed before CreateFrame accepts a buffer. CreateFrame then copies a frame
 * into the staging buffer, and FitAndScaleNv12 places it with FitFrame and runs ScalePlane once
 * for luma and once for chroma. RGB32 pictures take a separate path that never reads the shared
 * frame.
 */
#include "camera_source/src/SimpleFrameGenerator.h"

#include <cstdlib>
#include <cstring>

#include "platform/media/shared_camera_frame.h"
#include "platform/mf/system/startup.h"

namespace qelvcam {

namespace mf = platform::mf;

namespace {

// MFGetSystemTime counts in 100 ns units, so 10,000 of them make a millisecond.
uint64_t MillisecondsSinceStart() { return static_cast<uint64_t>(mf::MFGetSystemTime() / 10'000); }

// The negation is done in 64 bits because the lowest int32_t has no positive counterpart in 32
// bits.
uint32_t Abs(int32_t pitch) { return pitch < 0 ? uint32_t(-int64_t(pitch)) : uint32_t(pitch); }

// Row y of a plane starting at base.
uint8_t* Row(uint8_t* base, int32_t pitch, uint32_t y) { return base + int64_t(pitch) * int64_t(y); }

// Maps the centre of output sample i to a 16.16 source position, clamped to the first and last
// source samples. Scaling 2 samples to 4, i = 1 gives 3 * 2 * 65536 / 8 - 32768 = 16384, a quarter
// of the way from sample 0 to 1; i = 0 comes out negative and becomes 0.
int64_t Position(uint32_t i, uint32_t from, uint32_t to) {
  int64_t p = (int64_t(2 * int64_t(i) + 1) * from * 65536) / (2 * int64_t(to)) - 32768;
  const int64_t last = int64_t(from - 1) * 65536;
  return p < 0 ? 0 : p > last ? last : p;
}

}  // namespace

// The smaller of the two ratios decides the scale, so the whole frame stays visible. 640x480 into
// 1920x1080 has ratios 3 and 2.25, giving 1440x1080 at offset 240,0. Sizes and offsets are rounded
// down to even numbers because NV12 chroma covers 2x2 pixel blocks.
FrameFit FitFrame(uint32_t sw, uint32_t sh, uint32_t W, uint32_t H) {
  FrameFit f;
  if (sw < 2 || sh < 2) return f;
  const double sx = double(W) / sw;
  const double sy = double(H) / sh;
  const double scale = sy < sx ? sy : sx;
  f.fw = uint32_t(sw * scale + 0.5) & ~1u;
  f.fh = uint32_t(sh * scale + 0.5) & ~1u;
  // Rounding up by half a pixel may overshoot the picture, so the size is capped again.
  if (f.fw > W) f.fw = W & ~1u;
  if (f.fh > H) f.fh = H & ~1u;
  if (f.fw < 2 || f.fh < 2) return f;
  f.ox = ((W - f.fw) / 2) & ~1u;
  f.oy = ((H - f.fh) / 2) & ~1u;
  f.ok = true;
  return f;
}

void ScalePlane(const uint8_t* src, uint32_t srcStride, uint32_t sw, uint32_t sh, uint8_t* dst, int32_t dstStride,
                uint32_t dw, uint32_t dh, uint32_t b, std::vector<int32_t>& columns) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  if (sw == dw && sh == dh) {
    for (uint32_t y = 0; y < dh; ++y) std::memcpy(Row(dst, dstStride, y), src + size_t(y) * srcStride, size_t(dw) * b);
    return;
  }
  // The horizontal positions are the same for each row, so they are worked out once per plane.
  columns.resize(dw);
  for (uint32_t x = 0; x < dw; ++x) columns[x] = static_cast<int32_t>(Position(x, sw, dw));
  for (uint32_t y = 0; y < dh; ++y) {
    const int32_t fy = static_cast<int32_t>(Position(y, sh, dh));
    const uint32_t y0 = uint32_t(fy >> 16);
    // On the last row or column the neighbour is the sample itself, which keeps the read inside
    // the plane.
    const uint32_t y1 = y0 + 1 < sh ? y0 + 1 : y0;
    const uint32_t wy = uint32_t(fy >> 8) & 255;
    const uint8_t* r0 = src + size_t(y0) * srcStride;
    const uint8_t* r1 = src + size_t(y1) * srcStride;
    uint8_t* out = Row(dst, dstStride, y);
    for (uint32_t x = 0; x < dw; ++x) {
      const int32_t fx = columns[x];
      const uint32_t x0 = uint32_t(fx >> 16);
      const uint32_t x1 = x0 + 1 < sw ? x0 + 1 : x0;
      const uint32_t wx = uint32_t(fx >> 8) & 255;
      for (uint32_t k = 0; k < b; ++k) {
        const uint32_t A = r0[x0 * b + k], B = r0[x1 * b + k], C = r1[x0 * b + k], D = r1[x1 * b + k];
        const uint32_t top = A * (256 - wx) + B * wx;
        const uint32_t bottom = C * (256 - wx) + D * wx;
        // Each pair of weights sums to 256, so the product carries 16 fraction bits; 32768 rounds
        // to nearest, and the result cannot exceed 255.
        out[x * b + k] = uint8_t((top * (256 - wy) + bottom * wy + 32768) >> 16);
      }
    }
  }
}

void PaintSubstitute(uint8_t* scanline0, int32_t pitch, uint32_t W, uint32_t H, uint64_t msSinceStart) {
  const uint32_t barWidth = W / 12 + 1;
  // The bar moves one pixel every 16 ms and wraps at the picture width: at 16000 ms in a 1920 wide
  // picture it covers columns 1000 to 1160. Near the right edge it is cut off, not wrapped.
  const uint32_t barStart = W == 0 ? 0 : uint32_t((msSinceStart / 16) % W);
  const uint32_t barEnd = barStart + barWidth < W ? barStart + barWidth : W;
  for (uint32_t y = 0; y < H; ++y) {
    uint8_t* row = Row(scanline0, pitch, y);
    std::memset(row, 32, W);
    std::memset(row + barStart, 210, barEnd - barStart);
  }
  uint8_t* chroma = Row(scanline0, pitch, H);
  for (uint32_t y = 0; y < H / 2; ++y) {
    uint8_t* row = Row(chroma, pitch, y);
    for (uint32_t i = 0; i < W / 2; ++i) {
      row[2 * i] = 150;
      row[2 * i + 1] = 110;
    }
  }
}

void FitAndScaleNv12(const uint8_t* frame, uint32_t sw, uint32_t sh, uint8_t* scanline0, int32_t pitch, uint32_t W,
                     uint32_t H, std::vector<int32_t>& columns, uint64_t msSinceStart) {
  const FrameFit f = FitFrame(sw, sh, W, H);
  if (!f.ok) {
    PaintSubstitute(scanline0, pitch, W, H, msSinceStart);
    return;
  }
  uint8_t* chroma = Row(scanline0, pitch, H);
  // Luma 16 with chroma 128 is video black. The clearing is skipped when the frame covers the
  // whole picture.
  if (f.fw != W || f.fh != H) {
    for (uint32_t y = 0; y < H; ++y) std::memset(Row(scanline0, pitch, y), 16, W);
    for (uint32_t y = 0; y < H / 2; ++y) std::memset(Row(chroma, pitch, y), 128, W);
  }
  ScalePlane(frame, sw, sw, sh, Row(scanline0, pitch, f.oy) + f.ox, pitch, f.fw, f.fh, 1, columns);
  // Chroma is half as wide and high with two bytes per sample, so ox / 2 samples to the right is
  // again ox bytes.
  ScalePlane(frame + size_t(sw) * sh, sw, sw / 2, sh / 2, Row(chroma, pitch, f.oy / 2) + f.ox, pitch, f.fw / 2,
             f.fh / 2, 2, columns);
}

SimpleFrameGenerator::SimpleFrameGenerator() : staging_(new uint8_t[platform::camframe::kSlotSize]) {}
SimpleFrameGenerator::~SimpleFrameGenerator() = default;

HResult SimpleFrameGenerator::Initialize(mf::IMFMediaType* type) {
  if (!type) return platform::E_INVALIDARG;
  Guid subtype;
  QELV_RETURN_IF_FAILED(type->GetGUID(mf::MF_MT_SUBTYPE, &subtype));
  if (subtype == mf::MFVideoFormat_NV12 || subtype == mf::MFVideoFormat_RGB32) {
    subtype_ = subtype;
    uint32_t w = 0, h = 0;
    // A type without a frame size leaves the previous width and height in place and still
    // succeeds.
    if (Succeeded(mf::MFGetAttributeSize(type, mf::MF_MT_FRAME_SIZE, &w, &h))) {
      width_ = w;
      height_ = h;
    }
    reader_.OpenOrCreate();
    return S_OK;
  }
  QELV_DIAG("Unsupported format: %s", GuidText(subtype).c_str());
  return mf::MF_E_UNSUPPORTED_FORMAT;
}

bool SimpleFrameGenerator::HasNewFrame() {
  reader_.OpenOrCreate();
  const uint32_t s = reader_.LatestSequence();
  return s != 0 && s != lastSequence_;
}

HResult SimpleFrameGenerator::CreateFrame(uint8_t* scanline0, uint32_t bufferLength, int32_t pitch, uint32_t colorMask) {
  if (subtype_ == mf::MFVideoFormat_RGB32) return CreateRgb32Frame(scanline0, bufferLength, pitch, colorMask);
  if (!(subtype_ == mf::MFVideoFormat_NV12)) return mf::MF_E_UNSUPPORTED_FORMAT;
  if (!scanline0) return platform::E_INVALIDARG;
  // NV12 needs one and a half times the luma rows: 1920x1080 at pitch 1920 takes 3,110,400 bytes.
  // The product is formed in 64 bits so it cannot wrap.
  if (Abs(pitch) < width_ || uint64_t(bufferLength) < uint64_t(Abs(pitch)) * height_ * 3 / 2)
    QELV_FAIL(platform::HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER));
  reader_.OpenOrCreate();
  // The sequence is taken before the copy. If a newer frame arrives in between, HasNewFrame
  // reports it again instead of missing it.
  const uint32_t s = reader_.LatestSequence();
  uint32_t sw = 0, sh = 0;
  const bool real = reader_.ReadLatest(staging_.get(), platform::camframe::kSlotSize, &sw, &sh);
  if (real) {
    lastSequence_ = s;
    FitAndScaleNv12(staging_.get(), sw, sh, scanline0, pitch, width_, height_, columns_, MillisecondsSinceStart());
  } else {
    PaintSubstitute(scanline0, pitch, width_, height_, MillisecondsSinceStart());
  }
  reader_.ReportRead(width_, height_, real);
  return S_OK;
}

// Draws a grey ramp that moves up one row per second. With t = 5, row 10 has value 15 and pixel
// 0x0F0F0F; a mask of 0xFF0000 leaves only its red byte.
HResult SimpleFrameGenerator::CreateRgb32Frame(uint8_t* scanline0, uint32_t bufferLength, int32_t pitch,
                                               uint32_t colorMask) {
  if (!scanline0) return platform::E_INVALIDARG;
  if (uint64_t(Abs(pitch)) < uint64_t(width_) * 4 || uint64_t(bufferLength) < uint64_t(Abs(pitch)) * height_)
    return platform::HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER);
  // The modulo below would divide by zero for an empty picture.
  if (height_ == 0) return S_OK;
  const uint64_t t = uint64_t(mf::MFGetSystemTime() / 10'000'000) % height_;
  for (uint32_t i = 0; i < height_; ++i) {
    const uint32_t v = uint32_t((t + i) % 256);
    const uint32_t pixel = (v * 65536 + v * 256 + v) & colorMask;
    uint8_t* row = Row(scanline0, pitch, i);
    for (uint32_t x = 0; x < width_; ++x) {
      row[x * 4 + 0] = uint8_t(pixel);
      row[x * 4 + 1] = uint8_t(pixel >> 8);
      row[x * 4 + 2] = uint8_t(pixel >> 16);
      row[x * 4 + 3] = 0;
    }
  }
  return S_OK;
}

}  // namespace qelvcam
