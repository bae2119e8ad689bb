/*
 * Checks a device's textures within one process: which descriptions are refused, how rows and
 * planes are laid out, and what mapping, copying, clearing and updating do to the bytes. Copies,
 * clears and updates return no status, so the tests judge them by the pixels and by the number of
 * debug messages recorded. Taking the messages empties the list, so each group of calls has to be
 * counted before the next one starts. Two further tests cover the conversion between float and
 * half float and the order in which a texture pool hands out its slices.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/media/texture_pool.h"
#include "tests/gpu/gpu_fixture.h"

using namespace gpu_test;
using platform::E_INVALIDARG;
using platform::S_OK;

namespace {

class TextureTest : public GpuFixture {};

TEST_F(TextureTest, RefusedDescriptions) {
  // Starts from a 16x16 description and applies one change, so that a refusal can be put down to
  // that change.
  auto with = [](auto change) {
    TextureDesc d = Desc(16, 16, FORMAT_B8G8R8A8_UNORM);
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    TextureDesc desc;
  } cases[] = {
      {"zero width", with([](TextureDesc& d) { d.width = 0; })},
      {"too tall", with([](TextureDesc& d) { d.height = 16385; })},
      {"unknown format", with([](TextureDesc& d) { d.format = static_cast<Format>(2); })},
      {"mip chain", with([](TextureDesc& d) { d.mipLevels = 2; })},
      {"no array slices", with([](TextureDesc& d) { d.arraySize = 0; })},
      {"sample count 3", with([](TextureDesc& d) { d.sampleCount = 3; })},
      {"odd NV12", with([](TextureDesc& d) { d.format = FORMAT_NV12, d.width = 15; })},
      {"odd P010 height", with([](TextureDesc& d) { d.format = FORMAT_P010, d.height = 7; })},
      {"immutable without data", with([](TextureDesc& d) { d.usage = Usage::Immutable; })},
      {"default with CPU access", with([](TextureDesc& d) { d.cpuAccessFlags = kCpuAccessRead; })},
      {"staging bound", Desc(16, 16, FORMAT_R8_UNORM, Usage::Staging, 0)},
      {"dynamic readable", with([](TextureDesc& d) {
         d.usage = Usage::Dynamic, d.bindFlags = 0, d.cpuAccessFlags = kCpuAccessRead | kCpuAccessWrite;
       })},
      {"shared staging",
       with([](TextureDesc& d) { d = Desc(16, 16, FORMAT_R8_UNORM, Usage::Staging, kMiscSharedKeyedMutex); })},
  };
  // Index 10 is the "staging bound" row, which gets its forbidden bind flag only here. A row
  // inserted before it would shift the index onto another case.
  cases[10].desc.bindFlags = kBindShaderResource;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Texture2D> t;
    EXPECT_EQ(dev_->CreateTexture2D(c.desc, nullptr, 0, &t), E_INVALIDARG);
    // A refused creation must leave the output empty and record exactly one message.
    EXPECT_FALSE(t);
    EXPECT_EQ(dev_->TakeDebugMessages().size(), 1u);
  }
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());  // taken
}

TEST_F(TextureTest, PlanarLayoutAndStagingRead) {
  // 4x4 NV12 from tight rows: four luma rows then two rows of interleaved U,V.
  const uint8_t rows[6][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {100, 200, 101, 201},
                              {102, 202, 103, 203}};
  std::shared_ptr<Texture2D> src, staging;
  // A pitch of 0 is passed with tightly packed rows, so the second row is read from byte 4.
  ASSERT_EQ(dev_->CreateTexture2D(Desc(4, 4, FORMAT_NV12), rows, 0, &src), S_OK);
  ASSERT_EQ(dev_->CreateTexture2D(Desc(4, 4, FORMAT_NV12, Usage::Staging), nullptr, 0, &staging), S_OK);
  ctx_->CopyResource(staging.get(), src.get());
  MappedSubresource m;
  ASSERT_EQ(ctx_->Map(staging.get(), 0, &m), S_OK);
  ASSERT_GE(m.rowPitch, 4u);
  // Rows 4 and 5 are the chroma rows, which follow the luma rows at the same pitch. The mapped
  // pitch may be wider than 4 bytes, so rows are stepped by it.
  for (int r = 0; r < 6; ++r)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(m.data[r * m.rowPitch + x], rows[r][x]) << r << "," << x;
  ctx_->Unmap(staging.get(), 0);
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());

  // P010: two bytes a sample, with a caller's pitch wider than a row.
  std::vector<uint16_t> p010(6 * 6, 0);
  // Each row has four samples and two of padding that stay 0, which gives the pitch of 12 bytes
  // passed below.
  for (int r = 0; r < 6; ++r)
    for (int x = 0; x < 4; ++x) p010[r * 6 + x] = static_cast<uint16_t>((r * 4 + x) << 6);
  std::shared_ptr<Texture2D> p;
  ASSERT_EQ(dev_->CreateTexture2D(Desc(4, 4, FORMAT_P010), p010.data(), 12, &p), S_OK);
  MappedSubresource raw = RawAccess(p.get());
  uint16_t last;
  // Byte 6 of row 5 is its fourth sample, 23 << 6. If the caller's pitch were ignored, the sample
  // would come from p010[23], which is padding and 0.
  std::memcpy(&last, raw.data + 5 * raw.rowPitch + 6, 2);
  EXPECT_EQ(last, (5 * 4 + 3) << 6);
}

TEST_F(TextureTest, MapRules) {
  auto staging = Make(Desc(8, 2, FORMAT_B8G8R8A8_UNORM, Usage::Staging), 7);
  auto dynamic = Make(Desc(8, 2, FORMAT_B8G8R8A8_UNORM, Usage::Dynamic));
  auto plain = Make(Desc(8, 2, FORMAT_B8G8R8A8_UNORM));
  MappedSubresource m;
  // A default texture cannot be mapped, and a texture with one slice has no subresource 1. Each
  // refusal records one message.
  EXPECT_EQ(ctx_->Map(plain.get(), 0, &m), E_INVALIDARG);
  EXPECT_EQ(ctx_->Map(staging.get(), 1, &m), E_INVALIDARG);
  EXPECT_EQ(dev_->TakeDebugMessages().size(), 2u);

  ASSERT_EQ(ctx_->Map(dynamic.get(), 0, &m), S_OK);
  EXPECT_GE(m.rowPitch, 32u);
  // Writes the last byte of the second row, 8 pixels of 4 bytes being 32. The copy made after
  // Unmap must carry it over.
  m.data[m.rowPitch + 31] = 0x5A;
  EXPECT_EQ(ctx_->Map(dynamic.get(), 0, &m), E_INVALIDARG);  // already mapped
  ctx_->CopyResource(plain.get(), dynamic.get());            // refused while mapped
  EXPECT_EQ(dev_->TakeDebugMessages().size(), 2u);
  ctx_->Unmap(dynamic.get(), 0);
  ctx_->CopyResource(plain.get(), dynamic.get());
  EXPECT_EQ(At(plain.get(), 1, 31), 0x5A);
  // The texture is no longer mapped, so a second Unmap is recorded as an error.
  ctx_->Unmap(dynamic.get(), 0);
  EXPECT_EQ(dev_->TakeDebugMessages().size(), 1u);
}

// Every copy the debug layer refuses leaves the destination as it was and is recorded.
TEST_F(TextureTest, InvalidCopiesAreRecordedAndNotDone) {
  std::shared_ptr<Device> other;
  // Uses the same adapter arguments but is a separate device: textures belong to the device that
  // made them, and a copy between devices is refused.
  ASSERT_EQ(CreateDevice(0, 0, &other), S_OK);
  const uint8_t initial[4 * 4 * 4] = {};
  std::shared_ptr<Texture2D> immutable;
  TextureDesc id = Desc(4, 4, FORMAT_B8G8R8A8_UNORM, Usage::Immutable);
  id.bindFlags = kBindShaderResource;
  ASSERT_EQ(dev_->CreateTexture2D(id, initial, 0, &immutable), S_OK);
  TextureDesc ms = Desc(4, 4, FORMAT_B8G8R8A8_UNORM);
  ms.sampleCount = 4;
  TextureDesc arr = Desc(4, 4, FORMAT_B8G8R8A8_UNORM);
  arr.arraySize = 2;
  auto src = Make(Desc(4, 4, FORMAT_B8G8R8A8_UNORM), 9);
  auto km = Make(Desc(4, 4, FORMAT_B8G8R8A8_UNORM, Usage::Default, kMiscSharedKeyedMutex), 5);

  // Each row breaks one rule of CopyResource. Equal pixel size is not enough: R16G16 and B8G8R8A8
  // both take 4 bytes, yet belong to different families.
  struct Case {
    const char* name;
    std::shared_ptr<Texture2D> dst, src;
  } cases[] = {
      {"wider", Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM), 1), src},
      {"taller", Make(Desc(4, 8, FORMAT_B8G8R8A8_UNORM), 1), src},
      {"more slices", Make(arr, 1), src},
      {"another format family of one size", Make(Desc(4, 4, FORMAT_R16G16_UNORM), 1), src},
      {"float target", Make(Desc(2, 4, FORMAT_R16G16B16A16_FLOAT), 1), Make(Desc(2, 4, FORMAT_R16G16_UNORM), 9)},
      {"multisampled target", Make(ms, 1), src},
      {"immutable target", immutable, src},
      {"same resource", src, src},
      {"keyed mutex source not held", Make(Desc(4, 4, FORMAT_B8G8R8A8_UNORM), 1), km},
      {"keyed mutex target not held", km, src},
      {"texture of another device", Make(Desc(4, 4, FORMAT_B8G8R8A8_UNORM), 1, other.get()), src},
      {"missing source", Make(Desc(4, 4, FORMAT_B8G8R8A8_UNORM), 1), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> before;
    // The other device's texture is not snapshotted, so for that case only the message is checked.
    if (c.dst->GetDevice() == dev_) {
      MappedSubresource m = RawAccess(c.dst.get());
      // The destinations are 4 or 8 rows high, so four rows stay inside each of them.
      before.assign(m.data, m.data + m.rowPitch * 4);
    }
    ctx_->CopyResource(c.dst.get(), c.src.get());
    auto messages = dev_->TakeDebugMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find("CopyResource"), std::string::npos) << messages[0].text;
    if (!before.empty()) {
      MappedSubresource m = RawAccess(c.dst.get());
      EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + m.rowPitch * 4), before);
    }
  }

  // Within one family, and with the keyed mutex held, the copy is done.
  auto srgb = Make(Desc(4, 4, FORMAT_B8G8R8A8_UNORM_SRGB), 1);
  ctx_->CopyResource(srgb.get(), src.get());
  EXPECT_TRUE(All(srgb.get(), 9));
  // The same texture was refused as source and as target in the table; with its mutex held, both
  // directions go through.
  ASSERT_EQ(km->GetKeyedMutex()->AcquireSync(0, 0), S_OK);
  ctx_->CopyResource(srgb.get(), km.get());
  ctx_->CopyResource(km.get(), srgb.get());
  EXPECT_EQ(km->GetKeyedMutex()->ReleaseSync(0), S_OK);
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());
}

TEST_F(TextureTest, RegionCopies) {
  auto src = Make(Desc(8, 8, FORMAT_R8_UNORM), 0);
  MappedSubresource s = RawAccess(src.get());
  // Each pixel holds its own position, row * 8 + column, so a copied value tells where it came
  // from.
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t x = 0; x < 8; ++x) s.data[r * s.rowPitch + x] = static_cast<uint8_t>(r * 8 + x);
  auto dst = Make(Desc(8, 8, FORMAT_R8_UNORM), 0xEE);
  // The right and bottom edges are exclusive: 5 - 2 gives 3 columns and 5 - 3 gives 2 rows.
  const DeviceContext::Box box{2, 3, 5, 5};  // 3x2 from (2,3)
  ctx_->CopySubresourceRegion(dst.get(), 0, 4, 6, src.get(), 0, &box);
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());
  // The copy takes x before y, while At takes the row first. Source row 3, column 2 holds 26 and
  // lands in row 6, column 4; row 4, column 4 holds 36 and lands in row 7, column 6.
  EXPECT_EQ(At(dst.get(), 6, 4), 3 * 8 + 2);
  EXPECT_EQ(At(dst.get(), 7, 6), 4 * 8 + 4);
  EXPECT_EQ(At(dst.get(), 6, 7), 0xEE);  // right of the region
  EXPECT_EQ(At(dst.get(), 5, 4), 0xEE);  // above it

  TextureDesc ad = Desc(8, 8, FORMAT_R8_UNORM);
  ad.arraySize = 3;
  auto slices = Make(ad, 0);
  // Without a box the whole source slice is copied. Slice 2 then ends with 7 * 8 + 7 = 63, while
  // slice 1 stays 0.
  ctx_->CopySubresourceRegion(slices.get(), 2, 0, 0, src.get(), 0, nullptr);
  EXPECT_EQ(At(slices.get(), 7, 7, 2), 63);
  EXPECT_EQ(At(slices.get(), 7, 7, 1), 0);
  ctx_->CopySubresourceRegion(slices.get(), 0, 0, 0, slices.get(), 2, nullptr);  // one resource, two slices
  EXPECT_EQ(At(slices.get(), 7, 7, 0), 63);
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());

  auto nv12 = Make(Desc(8, 8, FORMAT_NV12), 0);
  auto nv12Src = Make(Desc(8, 8, FORMAT_NV12), 0x40);
  // Covers luma rows 2 to 5 and, at half height, two chroma rows. Copied to the origin, these
  // become rows 8 and 9 of the target, after its 8 luma rows.
  const DeviceContext::Box even{2, 2, 6, 6};
  ctx_->CopySubresourceRegion(nv12.get(), 0, 0, 0, nv12Src.get(), 0, &even);
  EXPECT_EQ(At(nv12.get(), 3, 3), 0x40);
  EXPECT_EQ(At(nv12.get(), 8 + 1, 3), 0x40);  // chroma row 1
  EXPECT_EQ(At(nv12.get(), 8 + 2, 3), 0);     // chroma row 2 is outside
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());

  // The first is 9 wide on an 8 wide source, the second starts at an odd column, which NV12
  // refuses, and the third has no width.
  const DeviceContext::Box outside{0, 0, 9, 1}, odd{1, 0, 3, 2}, empty{3, 3, 3, 5};
  struct Case {
    const char* name;
    Texture2D* dst;
    uint32_t dstSub, x, y;
    Texture2D* src;
    uint32_t srcSub;
    const DeviceContext::Box* box;
    // False only for the empty box, which copies nothing and is not an error.
    bool refused;
  } cases[] = {
      {"box past the source", dst.get(), 0, 0, 0, src.get(), 0, &outside, true},
      {"region past the destination", dst.get(), 0, 6, 0, src.get(), 0, &box, true},
      {"destination origin outside", dst.get(), 0, 9, 0, src.get(), 0, &box, true},
      {"source subresource out of range", dst.get(), 0, 0, 0, src.get(), 1, nullptr, true},
      {"destination subresource out of range", slices.get(), 3, 0, 0, src.get(), 0, nullptr, true},
      {"same subresource", slices.get(), 1, 0, 0, slices.get(), 1, nullptr, true},
      {"odd planar box", nv12.get(), 0, 0, 0, nv12Src.get(), 0, &odd, true},
      {"odd planar destination", nv12.get(), 0, 1, 0, nv12Src.get(), 0, &even, true},
      {"format family", nv12.get(), 0, 0, 0, src.get(), 0, &box, true},
      {"empty box", dst.get(), 0, 0, 0, src.get(), 0, &empty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case names slice 3 of a texture with three slices. There is nothing to read there, so
    // slice 0 is watched instead.
    const uint8_t corner = At(c.dst, 0, 0, c.dstSub < c.dst->Desc().arraySize ? c.dstSub : 0);
    ctx_->CopySubresourceRegion(c.dst, c.dstSub, c.x, c.y, c.src, c.srcSub, c.box);
    EXPECT_EQ(dev_->TakeDebugMessages().size(), c.refused ? 1u : 0u);
    EXPECT_EQ(At(c.dst, 0, 0, c.dstSub < c.dst->Desc().arraySize ? c.dstSub : 0), corner);
  }
}

TEST_F(TextureTest, ClearAndUpdate) {
  const float colour[4] = {1.0f, 0.5f, 0.0f, 0.25f};
  auto bgra = Make(Desc(3, 2, FORMAT_B8G8R8A8_UNORM));
  ctx_->ClearRenderTarget(bgra.get(), colour);
  // The colour is given as red, green, blue, alpha but stored blue first. Pixel 2 starts at byte
  // 8: blue 0, green 0.5 * 255 = 127.5 rounded to 128, red 255, alpha 63.75 rounded to 64.
  EXPECT_EQ(At(bgra.get(), 1, 8), 0);
  EXPECT_EQ(At(bgra.get(), 1, 9), 128);
  EXPECT_EQ(At(bgra.get(), 1, 10), 255);
  EXPECT_EQ(At(bgra.get(), 1, 11), 64);

  auto fp16 = Make(Desc(2, 2, FORMAT_R16G16B16A16_FLOAT));
  ctx_->ClearRenderTarget(fp16.get(), colour);
  MappedSubresource m = RawAccess(fp16.get());
  uint16_t h[4];
  // Pixel 1 of row 1 starts 8 bytes in. This format keeps red first, so the halves are 1.0, 0.5, 0
  // and 0.25 in the order given.
  std::memcpy(h, m.data + m.rowPitch + 8, 8);
  EXPECT_EQ(h[0], 0x3C00);
  EXPECT_EQ(h[1], 0x3800);
  EXPECT_EQ(h[2], 0x0000);
  EXPECT_EQ(h[3], 0x3400);

  auto srgb = Make(Desc(1, 1, FORMAT_B8G8R8A8_UNORM_SRGB));
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  ctx_->ClearRenderTarget(srgb.get(), grey);
  // The sRGB curve takes 0.5 to about 0.7354, and times 255 that is 187.5. A plain UNORM target
  // would hold 128.
  EXPECT_EQ(At(srgb.get(), 0, 0), 188);  // linear 0.5 encoded as sRGB

  // Neither a staging texture nor an NV12 one can be cleared as a render target. Each attempt
  // records a message, and the staging pixels keep their 3.
  auto notTarget = Make(Desc(2, 2, FORMAT_B8G8R8A8_UNORM, Usage::Staging), 3);
  ctx_->ClearRenderTarget(notTarget.get(), colour);
  ctx_->ClearRenderTarget(Make(Desc(2, 2, FORMAT_NV12)).get(), colour);
  EXPECT_EQ(dev_->TakeDebugMessages().size(), 2u);
  EXPECT_TRUE(All(notTarget.get(), 3));

  // Four pixels and two padding bytes a row, hence the pitch of 6. An 8 at the end of the second
  // row shows that the pitch was used, and no 0xFF may spill past the first row.
  const uint8_t rows[2][6] = {{1, 2, 3, 4, 0xFF, 0xFF}, {5, 6, 7, 8, 0xFF, 0xFF}};
  auto r8 = Make(Desc(4, 2, FORMAT_R8_UNORM), 0);
  ctx_->UpdateSubresource(r8.get(), 0, rows, 6);
  EXPECT_EQ(At(r8.get(), 1, 3), 8);
  EXPECT_EQ(At(r8.get(), 0, 4), 0);  // beyond the row: untouched
  ctx_->UpdateSubresource(r8.get(), 0, rows, 3);                                   // pitch shorter than a row
  // A dynamic texture cannot be the target of UpdateSubresource, which makes this the second
  // message.
  ctx_->UpdateSubresource(Make(Desc(4, 2, FORMAT_R8_UNORM, Usage::Dynamic)).get(), 0, rows, 6);
  EXPECT_EQ(dev_->TakeDebugMessages().size(), 2u);
}

TEST(HalfFloatTest, Conversions) {
  // Covers the edges of the half range. 65504 is the largest finite half; 65520 lies midway to
  // 65536 and rounds up to infinity. The smallest subnormal, 2^-24, becomes 1, while half of it is
  // a tie between 0 and 1 and goes to the even 0.
  struct Case {
    float f;
    uint16_t h;
  } cases[] = {
      {0.0f, 0x0000},        {-0.0f, 0x8000},          {1.0f, 0x3C00},          {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},    {65520.0f, 0x7C00},       {1e9f, 0x7C00},          {0.333333f, 0x3555},
      {6.1035156e-05f, 0x0400}, {5.9604645e-08f, 0x0001}, {2.9802322e-08f, 0x0000}, {1.0009766f, 0x3C01},
      {1.00048828f, 0x3C00},  // a tie rounds to even
      {INFINITY, 0x7C00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    EXPECT_EQ(FloatToHalf(c.f), c.h);
  }
  // A float can hold any half exactly, so going there and back must return the same bits, for
  // subnormals and negative values too.
  for (uint16_t h : {0x0000, 0x0001, 0x03FF, 0x0400, 0x3C00, 0x7BFF, 0xC000, 0x8001}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(FloatToHalf(HalfToFloat(h)), h);
  }
  // NaN compares unequal even to itself, so it is tested by kind and not by value.
  EXPECT_TRUE(std::isnan(HalfToFloat(0x7E00)));
  EXPECT_TRUE(std::isinf(HalfToFloat(0x7C00)));
}

}  // namespace

namespace {

// The encoder's frames pool hands out a free slice, the one given back last first, so a pool of
// 16 whose frames are given back at once only ever touches one slice.
TEST_F(TextureTest, APoolReusesTheSliceGivenBackAndGoesRoundOnlyWhenAllAreTaken) {
  auto pool = platform::media::TexturePool::Create(dev_.get(), FORMAT_B8G8R8A8_UNORM, 64, 32, 3);
  ASSERT_TRUE(pool);
  // Four rounds on three slices: a pool that simply went round would return slice 1 on the second
  // pass.
  for (int i = 0; i < 4; ++i) {
    const uint32_t slice = pool->GetBuffer();
    EXPECT_EQ(slice, 0u);
    pool->Release(slice);
  }
  EXPECT_EQ(pool->GetBuffer(), 0u);
  EXPECT_EQ(pool->GetBuffer(), 1u);
  EXPECT_EQ(pool->GetBuffer(), 2u);
  // Every slice in use: the oldest comes round again.
  EXPECT_EQ(pool->GetBuffer(), 0u);
  // With all slices taken GetBuffer does not fail; it hands out slices that nobody gave back. A
  // caller that still uses the oldest slice then shares it with the new user.
  EXPECT_EQ(pool->GetBuffer(), 1u);
  // Going round would give slice 2 next. Getting 1 shows that a slice given back is preferred over
  // the oldest one in use.
  pool->Release(1);
  EXPECT_EQ(pool->GetBuffer(), 1u);
}

}  // namespace
