// The immediate context: copies, maps, updates and clears, each checked like
// the debug layer checks it (an invalid call is recorded and not done).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gpu/faults.h"
#include "platform/gpu/gpu_internal.h"

namespace platform::gpu::detail {
namespace {

// Rounds to the nearest step, so 0.5 becomes 127.5 and then 128; values outside 0 to 1 are clamped
// first.
uint8_t Unorm8(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }
uint16_t Unorm16(float v) { return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f)); }
// The sRGB transfer curve: a short linear part near black, then a power curve. Linear 0.5 comes
// out near 0.735, which Unorm8 stores as 188 instead of 128.
float LinearToSrgb(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// One pixel of a single-plane format holding rgba; its size is BytesPerPixel.
std::vector<uint8_t> Encode(Format f, const float c[4]) {
  std::vector<uint8_t> p;
  // Low byte first: Unorm16(0.5) is 32768 (0x8000), stored as the bytes 00 80.
  auto put16 = [&](uint16_t v) {
    p.push_back(static_cast<uint8_t>(v));
    p.push_back(static_cast<uint8_t>(v >> 8));
  };
  switch (f) {
    // Memory order is blue, green, red, alpha, so opaque red {1, 0, 0, 1} becomes 0, 0, 255, 255.
    case FORMAT_B8G8R8A8_UNORM:
    case FORMAT_B8G8R8A8_TYPELESS: p = {Unorm8(c[2]), Unorm8(c[1]), Unorm8(c[0]), Unorm8(c[3])}; break;
    // Alpha skips the curve, as sRGB applies to the colour channels alone.
    case FORMAT_B8G8R8A8_UNORM_SRGB:
      p = {Unorm8(LinearToSrgb(c[2])), Unorm8(LinearToSrgb(c[1])), Unorm8(LinearToSrgb(c[0])), Unorm8(c[3])};
      break;
    // The one format here whose values are not clamped to 0 to 1 before they are encoded.
    case FORMAT_R16G16B16A16_FLOAT:
      for (int i = 0; i < 4; ++i) put16(FloatToHalf(c[i]));
      break;
    case FORMAT_R8_UNORM: p = {Unorm8(c[0])}; break;
    case FORMAT_R8G8_UNORM: p = {Unorm8(c[0]), Unorm8(c[1])}; break;
    case FORMAT_R16_UNORM: put16(Unorm16(c[0])); break;
    case FORMAT_R16G16_UNORM:
      put16(Unorm16(c[0]));
      put16(Unorm16(c[1]));
      break;
    default: break;
  }
  return p;
}

bool AnyMapped(const TextureImpl* t) { return std::find(t->mapped.begin(), t->mapped.end(), true) != t->mapped.end(); }

}  // namespace

// Returns a lock that is held only when multithread protection is on; otherwise the caller has to
// keep threads apart. Callers must store the result in a named variable, since a discarded one
// would unlock at once.
std::unique_lock<std::recursive_mutex> ContextImpl::Guard() {
  std::unique_lock lock(mu_, std::defer_lock);
  if (device_->GetMultithreadProtected()) lock.lock();
  return lock;
}

QueryImpl* ContextImpl::OwnQuery(Query* q, const char* call) {
  // dynamic_cast gives null both for a null pointer and for an object of another class, so both
  // are reported as missing.
  auto* impl = dynamic_cast<QueryImpl*>(q);
  if (!impl) {
    device_->Report(std::string(call) + ": the query is missing");
    return nullptr;
  }
  if (impl->Owner() != device_) {
    device_->Report(std::string(call) + ": the query belongs to another device");
    return nullptr;
  }
  return impl;
}

void ContextImpl::End(Query* query) {
  auto guard = Guard();
  if (QueryImpl* q = OwnQuery(query, "End")) q->ended = true;
}

HResult ContextImpl::GetData(Query* query, void* data, uint32_t size, uint32_t /*flags*/) {
  auto guard = Guard();
  QueryImpl* q = OwnQuery(query, "GetData");
  if (!q) return E_INVALIDARG;
  // data may be null to ask only whether the query is done; size is then ignored.
  if (data && size != sizeof(uint32_t)) {
    device_->Report("GetData: the data size does not match the query");
    return E_INVALIDARG;
  }
  if (!q->ended) {
    device_->Report("GetData: the query was never ended");
    return DXGI_ERROR_INVALID_CALL;
  }
  // Every call runs to its end before it returns, so the work is done at End.
  if (CurrentEventQueryFault() == EventQueryFault::kNeverDone) return S_FALSE;
  // Reached only when the query counts as done, so a caller that got S_FALSE finds its data
  // untouched.
  if (data) {
    const uint32_t done = 1;
    std::memcpy(data, &done, sizeof done);
  }
  return S_OK;
}

// Turns the caller's pointer into the implementation, or reports the problem and returns null. The
// calls below use it before touching a texture, and role names the faulty argument in the message.
TextureImpl* ContextImpl::Own(Texture2D* t, const char* call, const char* role) {
  auto* impl = dynamic_cast<TextureImpl*>(t);
  if (!impl) {
    device_->Report(std::string(call) + ": the " + role + " is missing");
    return nullptr;
  }
  if (impl->Owner() != device_) {
    device_->Report(std::string(call) + ": the " + role + " belongs to another device");
    return nullptr;
  }
  return impl;
}

void ContextImpl::CopyResource(Texture2D* dst, Texture2D* src) {
  auto guard = Guard();
  constexpr const char* kCall = "CopyResource";
  TextureImpl* d = Own(dst, kCall, "destination");
  TextureImpl* s = Own(src, kCall, "source");
  if (!d || !s) return;
  const TextureDesc& dd = d->Desc();
  const TextureDesc& sd = s->Desc();
  // Reports and yields void, so "return refuse(...)" leaves the call. The checks all come before
  // the copy, so a refused call changes no pixels.
  auto refuse = [&](const char* why) { device_->Report(std::string(kCall) + ": " + why); };
  if (d == s) return refuse("the source and destination are the same resource");
  if (dd.usage == Usage::Immutable) return refuse("the destination is immutable");
  if (dd.width != sd.width || dd.height != sd.height || dd.arraySize != sd.arraySize)
    return refuse("the source and destination differ in size");
  if (FormatFamily(dd.format) != FormatFamily(sd.format)) return refuse("the formats are not of one family");
  if (dd.sampleCount != sd.sampleCount) return refuse("the sample counts differ");
  // The whole resource is copied, so one mapped subresource on either side is enough to refuse.
  if (AnyMapped(d) || AnyMapped(s)) return refuse("a resource is mapped");
  if (!s->HeldHere()) return refuse("the source's keyed mutex is not held by this device");
  if (!d->HeldHere()) return refuse("the destination's keyed mutex is not held by this device");
  // One memcpy takes the whole array, starting at subresource 0. It applies the destination's
  // slice size to both sides, so textures that pass the checks above must share one layout;
  // CopySubresourceRegion reads each side's own pitch instead.
  std::memcpy(d->Sub(0), s->Sub(0), d->Lay().sliceBytes * dd.arraySize);
}

void ContextImpl::CopySubresourceRegion(Texture2D* dst, uint32_t dstSubresource, uint32_t dstX, uint32_t dstY,
                                        Texture2D* src, uint32_t srcSubresource, const Box* srcBox) {
  auto guard = Guard();
  constexpr const char* kCall = "CopySubresourceRegion";
  TextureImpl* d = Own(dst, kCall, "destination");
  TextureImpl* s = Own(src, kCall, "source");
  if (!d || !s) return;
  const TextureDesc& dd = d->Desc();
  const TextureDesc& sd = s->Desc();
  auto refuse = [&](const char* why) { device_->Report(std::string(kCall) + ": " + why); };
  if (dstSubresource >= d->Subresources() || srcSubresource >= s->Subresources())
    return refuse("subresource out of range");
  // Copying between two different subresources of one texture is allowed.
  if (d == s && dstSubresource == srcSubresource) return refuse("the source and destination are the same subresource");
  if (dd.usage == Usage::Immutable) return refuse("the destination is immutable");
  if (FormatFamily(dd.format) != FormatFamily(sd.format)) return refuse("the formats are not of one family");
  if (dd.sampleCount != sd.sampleCount) return refuse("the sample counts differ");
  Box box = srcBox ? *srcBox : Box{0, 0, sd.width, sd.height};
  // Checking right and bottom is enough: the next test makes left and top smaller than them.
  if (box.right > sd.width || box.bottom > sd.height) return refuse("the source box is out of range");
  // Has to come before the subtractions below, which would wrap around for a reversed box.
  if (box.left >= box.right || box.top >= box.bottom) return;  // an empty box copies nothing
  const uint32_t w = box.right - box.left;
  const uint32_t h = box.bottom - box.top;
  // Written with subtractions because a sum could overflow: dstX 0xFFFFFFF0 plus w 32 wraps to 16
  // and would pass for a texture 64 wide. The first two tests keep the subtractions themselves
  // from wrapping.
  if (dstX > dd.width || dstY > dd.height || w > dd.width - dstX || h > dd.height - dstY)
    return refuse("the destination region is out of range");
  const bool planar = Planar(dd.format);
  // Chroma is stored once for 2 by 2 pixels, so an odd edge would split a sample. OR-ing the
  // values leaves bit 0 set if any is odd: left 2 with right 5 gives 7, which is refused.
  if (planar && ((box.left | box.top | box.right | box.bottom | dstX | dstY) & 1u))
    return refuse("planar formats need even coordinates");
  // Only the two subresources involved matter here; others of the same textures may stay mapped.
  if (d->mapped[dstSubresource] || s->mapped[srcSubresource]) return refuse("a subresource is mapped");
  if (!s->HeldHere()) return refuse("the source's keyed mutex is not held by this device");
  if (!d->HeldHere()) return refuse("the destination's keyed mutex is not held by this device");

  // For planar formats this is the size of one luma sample: two bytes in P010, one otherwise.
  const uint32_t bpp = planar ? (dd.format == FORMAT_P010 ? 2 : 1) : BytesPerPixel(dd.format);
  const uint32_t dPitch = d->Lay().pitch;
  const uint32_t sPitch = s->Lay().pitch;
  uint8_t* dBase = d->Sub(dstSubresource);
  const uint8_t* sBase = s->Sub(srcSubresource);
  // Copies count rows of w pixels. The row numbers are separate arguments because the chroma rows
  // start elsewhere than the luma rows, while the horizontal offsets and width in bytes are the
  // same for both.
  auto rows = [&](uint32_t dRow0, uint32_t sRow0, uint32_t count) {
    for (uint32_t r = 0; r < count; ++r)
      std::memmove(dBase + size_t{dRow0 + r} * dPitch + size_t{dstX} * bpp,
                   sBase + size_t{sRow0 + r} * sPitch + size_t{box.left} * bpp, size_t{w} * bpp);
  };
  rows(dstY, box.top, h);
  // The chroma plane starts at row height and has half as many rows. With a destination 48 high,
  // dstY 8 and h 16, luma fills rows 8 to 23 and chroma rows 52 to 59.
  if (planar) rows(dd.height + dstY / 2, sd.height + box.top / 2, h / 2);  // interleaved chroma rows
}

HResult ContextImpl::Map(Texture2D* tex, uint32_t subresource, MappedSubresource* out) {
  auto guard = Guard();
  TextureImpl* t = Own(tex, "Map", "resource");
  if (!t || !out) return E_INVALIDARG;
  const Usage u = t->Desc().usage;
  if (u != Usage::Staging && u != Usage::Dynamic) {
    device_->Report("Map: only staging and dynamic resources can be mapped");
    return E_INVALIDARG;
  }
  if (subresource >= t->Subresources()) {
    device_->Report("Map: subresource out of range");
    return E_INVALIDARG;
  }
  if (t->mapped[subresource]) {
    device_->Report("Map: the subresource is already mapped");
    return E_INVALIDARG;
  }
  // While this flag is set, copies and updates that touch the subresource are refused. The caller
  // gets a pointer straight into the texture's storage, not a copy, and must step from row to row
  // by the returned pitch.
  t->mapped[subresource] = true;
  *out = {t->Sub(subresource), t->Lay().pitch};
  return S_OK;
}

void ContextImpl::Unmap(Texture2D* tex, uint32_t subresource) {
  auto guard = Guard();
  TextureImpl* t = Own(tex, "Unmap", "resource");
  if (!t) return;
  // The range test comes first because it guards the index into mapped.
  if (subresource >= t->Subresources() || !t->mapped[subresource]) {
    device_->Report("Unmap: the subresource is not mapped");
    return;
  }
  t->mapped[subresource] = false;
}

void ContextImpl::UpdateSubresource(Texture2D* dst, uint32_t subresource, const void* data, uint32_t rowPitch) {
  auto guard = Guard();
  constexpr const char* kCall = "UpdateSubresource";
  TextureImpl* d = Own(dst, kCall, "destination");
  if (!d) return;
  auto refuse = [&](const char* why) { device_->Report(std::string(kCall) + ": " + why); };
  const TextureDesc& dd = d->Desc();
  if (dd.usage != Usage::Default && dd.usage != Usage::Staging)
    return refuse("only default and staging resources can be updated");
  if (dd.sampleCount != 1) return refuse("a multisampled resource cannot be updated");
  if (subresource >= d->Subresources()) return refuse("subresource out of range");
  if (!data) return refuse("no data");
  const Layout& l = d->Lay();
  // A rowPitch of 0 means the source rows are tightly packed.
  const uint32_t pitch = rowPitch ? rowPitch : l.rowBytes;
  if (pitch < l.rowBytes) return refuse("the row pitch is smaller than a row");
  if (d->mapped[subresource]) return refuse("the subresource is mapped");
  if (!d->HeldHere()) return refuse("the destination's keyed mutex is not held by this device");
  const auto* src = static_cast<const uint8_t*>(data);
  // Replaces the whole subresource, with separate pitches for source and destination. The last
  // source row needs no padding: 4 rows of 256 bytes at pitch 300 read 3 * 300 + 256 = 1156 bytes.
  for (uint32_t r = 0; r < l.rows; ++r)
    std::memcpy(d->Sub(subresource) + size_t{r} * l.pitch, src + size_t{r} * pitch, l.rowBytes);
}

void ContextImpl::ClearRenderTarget(Texture2D* dst, const float rgba[4]) {
  auto guard = Guard();
  constexpr const char* kCall = "ClearRenderTarget";
  TextureImpl* d = Own(dst, kCall, "target");
  if (!d) return;
  auto refuse = [&](const char* why) { device_->Report(std::string(kCall) + ": " + why); };
  const TextureDesc& dd = d->Desc();
  if (!(dd.bindFlags & kBindRenderTarget)) return refuse("the resource is not a render target");
  // Encode builds a pixel for single-plane formats only, so planar ones have to be turned away
  // before it is called.
  if (Planar(dd.format)) return refuse("a planar resource is cleared plane by plane");
  if (!rgba) return refuse("no colour");
  if (!d->HeldHere()) return refuse("the target's keyed mutex is not held by this device");
  const std::vector<uint8_t> px = Encode(dd.format, rgba);
  const Layout& l = d->Lay();
  // Clears every subresource, not just the first.
  for (uint32_t s = 0; s < d->Subresources(); ++s) {
    uint8_t* row0 = d->Sub(s);
    // The colour is encoded once and repeated along the first row; with 4-byte pixels the copies
    // land at offsets 0, 4, 8 and so on.
    for (uint32_t x = 0; x < dd.width; ++x) std::memcpy(row0 + size_t{x} * px.size(), px.data(), px.size());
    // Row 0 is the pattern for the rest, so this starts at 1. It copies rowBytes and steps by
    // pitch, which leaves any padding between rows untouched.
    for (uint32_t r = 1; r < l.rows; ++r) std::memcpy(row0 + size_t{r} * l.pitch, row0, l.rowBytes);
  }
}

}  // namespace platform::gpu::detail
