/*
 * Measures and converts captured frames and cursors on the CPU, and routes the capture log. The
 * black-border measurement copies single rows and columns of a GPU frame into staging textures it
 * keeps, maps them and counts dark pixels inward from both ends. Cursor conversion runs in two
 * steps: IconOfSystemCursor splits a system cursor into colour and mask bitmaps, and
 * CursorShapeFromIcon joins such bitmaps into the pixel layout that the shape's type names.
 */
#include "host/cast/capture/capture_common.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "host/process_log.h"

namespace host {
namespace {

std::mutex g_sinkMu;
CaptureLogSink g_sink = nullptr;

}  // namespace

void SetCaptureLogSink(CaptureLogSink sink) {
  std::lock_guard lock(g_sinkMu);
  g_sink = sink;
}

void CaptureLog(const std::string& line) {
  // The sink is copied under the lock and called after its release, so a sink that itself logs or
  // calls SetCaptureLogSink does not deadlock on g_sinkMu.
  CaptureLogSink sink;
  {
    std::lock_guard lock(g_sinkMu);
    sink = g_sink;
  }
  if (sink)
    sink(line);
  else
    Log().Line(line);
}

int DirtyPercentOf(const platform::display::Rect* rects, size_t count, int width, int height) {
  const int64_t total = int64_t{width} * int64_t{height};
  if (total <= 0 || !rects) return 0;
  int64_t area = 0;
  for (size_t i = 0; i < count; ++i) {
    // Widened before subtracting, so extreme coordinates cannot overflow int. A 960 x 540
    // rectangle on 1920 x 1080 gives 518400 * 100 / 2073600 = 25.
    const int64_t w = int64_t{rects[i].right} - rects[i].left;
    const int64_t h = int64_t{rects[i].bottom} - rects[i].top;
    if (w > 0 && h > 0) area += w * h;
  }
  return static_cast<int>(std::min<int64_t>(100, area * 100 / total));
}

bool IsBlackPixel(const uint8_t* p, bool fp16) {
  if (!fp16) return p[0] <= 6 && p[1] <= 6 && p[2] <= 6;
  for (int c = 0; c < 3; ++c) {
    uint16_t h;
    std::memcpy(&h, p + c * 2, 2);
    // The mask drops the sign bit, so small negative values count as black too; infinities and
    // NaNs land above the limit.
    if ((h & 0x7FFF) > 0x2000) return false;
  }
  return true;
}

void BlackEdgeMeter::Reset() {
  row_.reset();
  column_.reset();
}

// Needs n above 0, as both results divide by it. fromEnd is written only when the map succeeds.
std::optional<int> BlackEdgeMeter::LinePercent(platform::gpu::DeviceContext* ctx, platform::gpu::Texture2D* staging,
                                               uint32_t n, bool column, int* fromEnd) {
  platform::gpu::MappedSubresource m;
  if (platform::Failed(ctx->Map(staging, 0, &m))) return std::nullopt;
  const bool fp16 = staging->Desc().format == platform::gpu::FORMAT_R16G16B16A16_FLOAT;
  const uint32_t bpp = fp16 ? 8 : 4;
  auto at = [&](uint32_t i) { return column ? m.data + size_t(i) * m.rowPitch : m.data + size_t(i) * bpp; };
  uint32_t start = 0;
  while (start < n && IsBlackPixel(at(start), fp16)) ++start;
  // A wholly black line keeps end at n, so both shares are 100 without a second scan.
  uint32_t end = n;
  if (start < n) {
    end = 0;
    while (end < n && IsBlackPixel(at(n - 1 - end), fp16)) ++end;
  }
  ctx->Unmap(staging, 0);
  *fromEnd = static_cast<int>(uint64_t{end} * 100 / n);
  return static_cast<int>(uint64_t{start} * 100 / n);
}

int BlackEdgeMeter::Measure(platform::gpu::Device* device, platform::gpu::DeviceContext* ctx,
                            platform::gpu::Texture2D* frame) {
  using namespace platform::gpu;
  if (!device || !ctx || !frame) return 0;
  const TextureDesc& fd = frame->Desc();
  const uint32_t w = fd.width, h = fd.height;
  if (w <= minSide_ || h <= minSide_) return 0;
  const bool fp16 = fd.format == FORMAT_R16G16B16A16_FLOAT;
  if (fp16 && !fp16_) return 0;
  const Format format = fp16 ? FORMAT_R16G16B16A16_FLOAT : FORMAT_B8G8R8A8_UNORM;
  auto ensure = [&](std::shared_ptr<Texture2D>& t, uint32_t tw, uint32_t th) {
    if (t && t->Desc().width == tw && t->Desc().height == th && t->Desc().format == format) return true;
    TextureDesc d;
    d.width = tw;
    d.height = th;
    d.format = format;
    d.usage = Usage::Staging;
    d.cpuAccessFlags = kCpuAccessRead;
    t.reset();
    return platform::Succeeded(device->CreateTexture2D(d, nullptr, 0, &t));
  };
  if (!ensure(row_, w, 1) || !ensure(column_, 1, h)) return 0;
  // The smallest share of the three lines wins, so a border counts only as far as it is black on
  // all of them: left shares of 12, 0 and 12 give 0. An all-black frame keeps 100.
  int left = 100, right = 100, top = 100, bottom = 100;
  for (uint32_t y : {h / 4, h / 2, 3 * h / 4}) {
    DeviceContext::Box box{0, y, w, y + 1};
    ctx->CopySubresourceRegion(row_.get(), 0, 0, 0, frame, 0, &box);
    int end = 0;
    auto start = LinePercent(ctx, row_.get(), w, false, &end);
    if (!start) return 0;
    left = std::min(left, *start);
    right = std::min(right, end);
  }
  for (uint32_t x : {w / 4, w / 2, 3 * w / 4}) {
    DeviceContext::Box box{x, 0, x + 1, h};
    ctx->CopySubresourceRegion(column_.get(), 0, 0, 0, frame, 0, &box);
    int end = 0;
    auto start = LinePercent(ctx, column_.get(), h, true, &end);
    if (!start) return 0;
    top = std::min(top, *start);
    bottom = std::min(bottom, end);
  }
  return std::max({left, right, top, bottom});
}

std::optional<CursorShape> CursorShapeFromIcon(const IconBitmaps& icon) {
  CursorShape s;
  s.width = icon.width;
  s.hotX = icon.hotX;
  s.hotY = icon.hotY;
  // Rows round up to whole 32-bit words: a width of 33 gives 2 words, 8 bytes.
  const uint32_t maskPitch = ((icon.width + 31) / 32) * 4;
  if (icon.colour) {
    const size_t need = size_t(icon.width) * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.colour->size() < need) return std::nullopt;
    s.bytes.assign(icon.colour->begin(), icon.colour->begin() + need);
    s.height = icon.height;
    s.pitch = icon.width * 4;
    bool alpha = false;
    for (size_t i = 3; i < need; i += 4) alpha = alpha || s.bytes[i] != 0;
    if (alpha) {
      // Premultiplies in place: colour 200 with alpha 128 becomes 200 * 128 / 255 = 100.
      for (size_t i = 0; i < need; i += 4)
        for (int c = 0; c < 3; ++c) s.bytes[i + c] = static_cast<uint8_t>(s.bytes[i + c] * s.bytes[i + 3] / 255);
      s.type = 2;
    } else {
      if (icon.mask.size() < size_t(maskPitch) * icon.height) return std::nullopt;
      for (uint32_t y = 0; y < icon.height; ++y)
        for (uint32_t x = 0; x < icon.width; ++x) {
          // The leftmost pixel is the high bit: x = 10 reads byte 1 with 0x80 >> 2 = 0x20.
          const bool bit = icon.mask[size_t(y) * maskPitch + x / 8] & (0x80 >> (x % 8));
          s.bytes[(size_t(y) * icon.width + x) * 4 + 3] = bit ? 0xFF : 0;
        }
      s.type = 4;
    }
    return s;
  }
  // Here the height spans both the AND and the XOR half, and it is passed on undivided.
  if (icon.width == 0 || icon.height < 2 || icon.mask.size() < size_t(maskPitch) * icon.height) return std::nullopt;
  s.bytes.assign(icon.mask.begin(), icon.mask.begin() + size_t(maskPitch) * icon.height);
  s.height = icon.height;
  s.pitch = maskPitch;
  s.type = 1;
  return s;
}

IconBitmaps IconOfSystemCursor(const platform::display::CursorShape& shape) {
  IconBitmaps icon;
  icon.width = shape.width;
  icon.height = shape.height;
  icon.hotX = static_cast<int32_t>(shape.hotX);
  icon.hotY = static_cast<int32_t>(shape.hotY);
  const uint32_t maskPitch = ((shape.width + 31) / 32) * 4;
  std::vector<uint8_t> colour(size_t(shape.width) * shape.height * 4);
  icon.mask.assign(size_t(maskPitch) * shape.height, 0);
  for (uint32_t y = 0; y < shape.height; ++y) {
    // A short buffer ends the copy; the rows from here on stay zero in both bitmaps.
    if (size_t(y) * shape.pitch + size_t(shape.width) * 4 > shape.bits.size()) break;
    std::memcpy(&colour[size_t(y) * shape.width * 4], &shape.bits[size_t(y) * shape.pitch], size_t(shape.width) * 4);
    if (shape.type != 1) continue;
    // Masked colour: the alpha byte is the mask; the colour bitmap carries no alpha.
    for (uint32_t x = 0; x < shape.width; ++x) {
      uint8_t& a = colour[(size_t(y) * shape.width + x) * 4 + 3];
      if (a) icon.mask[size_t(y) * maskPitch + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      // With alpha cleared, CursorShapeFromIcon finds none and takes its mask branch, which puts
      // the mask back as 0xFF or 0 in a type 4 shape.
      a = 0;
    }
  }
  icon.colour = std::move(colour);
  return icon;
}

}  // namespace host
