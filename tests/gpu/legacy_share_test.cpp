// Legacy shared handles, event queries, the multithread flag, shader compilation and the
// injectable faults of device, query and compiler.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/gpu/faults.h"
#include "platform/gpu/shader.h"
#include "tests/gpu/gpu_fixture.h"

using namespace gpu_test;
using namespace platform;

namespace {

// The faults are set through free functions, not on the device, so they could outlast a test.
// Clearing them in TearDown also covers a test that stops early at a failed ASSERT.
class LegacyShareTest : public GpuFixture {
 protected:
  void TearDown() override {
    ResetGpuFaults();
    GpuFixture::TearDown();
  }
};

TEST_F(LegacyShareTest, AnotherDeviceOpensTheSameMemoryWhileAnyObjectLives) {
  auto plain = Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM));
  // A non-null start value shows that the failing call writes null to its output. The texture was
  // made without kMiscShared, so it has no handle to give.
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(plain->GetSharedHandle(&handle), E_INVALIDARG);
  EXPECT_EQ(handle, nullptr);

  auto tex = Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM, Usage::Default, kMiscShared), 0x11);
  auto other = Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM, Usage::Default, kMiscShared));
  ASSERT_EQ(tex->GetSharedHandle(&handle), S_OK);
  void* otherHandle = nullptr;
  ASSERT_EQ(other->GetSharedHandle(&otherHandle), S_OK);
  EXPECT_NE(handle, nullptr);
  EXPECT_NE(handle, otherHandle);
  void* again = nullptr;
  ASSERT_EQ(tex->GetSharedHandle(&again), S_OK);
  // Asking twice returns the same handle, so a handle identifies the texture and not the request.
  EXPECT_EQ(again, handle);

  std::shared_ptr<Device> view;
  ASSERT_EQ(CreateDevice(0, kCreateBgraSupport, &view), S_OK);
  std::shared_ptr<Texture2D> opened;
  ASSERT_EQ(view->OpenSharedResource(handle, &opened), S_OK);
  // The opened texture belongs to the device that opened it, although its memory is that of the
  // maker's texture.
  EXPECT_EQ(opened->GetDevice(), view);
  EXPECT_EQ(opened->Desc().width, 8u);
  EXPECT_EQ(opened->Desc().miscFlags & kMiscShared, kMiscShared);
  EXPECT_TRUE(All(opened.get(), 0x11));

  // One memory: a draw on the maker's device shows in the opened one, which the view's
  // context copies from.
  const float red[4] = {1, 0, 0, 1};
  ctx_->ClearRenderTarget(tex.get(), red);
  auto staging = Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM, Usage::Staging), 0, view.get());
  view->ImmediateContext()->CopyResource(staging.get(), opened.get());
  // CopyResource gives no result to check, so a rejected copy would show up only as a debug
  // message.
  EXPECT_TRUE(view->TakeDebugMessages().empty());
  // The last of 8 pixels starts at byte 4 * 7 = 28 of its row. In BGRA order byte 28 is blue and
  // byte 30 is red, so a red clear leaves 0 and 255 there.
  EXPECT_EQ(At(staging.get(), 3, 4 * 7 + 2), 255);  // R of the last pixel
  EXPECT_EQ(At(staging.get(), 3, 4 * 7 + 0), 0);

  // The handle stays good while the opened object lives, and goes with the last one.
  tex.reset();
  std::shared_ptr<Texture2D> second;
  // The maker's texture is already gone, and the opened object alone keeps the handle valid, even
  // for the first device.
  EXPECT_EQ(dev_->OpenSharedResource(handle, &second), S_OK);
  opened.reset();
  second.reset();
  // Both remaining references were dropped just above, so the same handle value that worked a
  // moment ago is now refused.
  EXPECT_EQ(view->OpenSharedResource(handle, &second), E_INVALIDARG);
  EXPECT_FALSE(second);
  EXPECT_EQ(view->OpenSharedResource(nullptr, &second), E_INVALIDARG);
  EXPECT_EQ(view->OpenSharedResource(reinterpret_cast<void*>(0x1234), &second), E_INVALIDARG);
}

TEST_F(LegacyShareTest, OnlyDefaultTexturesOfTheSameAdapter) {
  std::shared_ptr<Texture2D> t;
  // The shared flag on a staging texture is refused at creation, before any handle could be asked
  // for.
  EXPECT_EQ(dev_->CreateTexture2D(Desc(8, 4, FORMAT_B8G8R8A8_UNORM, Usage::Staging, kMiscShared), nullptr, 0, &t),
            E_INVALIDARG);
  auto tex = Make(Desc(8, 4, FORMAT_R8_UNORM, Usage::Default, kMiscShared));
  void* handle = nullptr;
  ASSERT_EQ(tex->GetSharedHandle(&handle), S_OK);
  AdapterDesc1 second;
  ASSERT_EQ(EnumAdapters1(1, &second), S_OK);
  // If both adapters had the same LUID, the refusal below would prove nothing about crossing
  // adapters.
  ASSERT_NE(second.luid, dev_->AdapterLuid());
  std::shared_ptr<Device> elsewhere;
  ASSERT_EQ(CreateDevice(second.luid, 0, &elsewhere), S_OK);
  EXPECT_EQ(elsewhere->OpenSharedResource(handle, &t), E_INVALIDARG);
}

TEST_F(LegacyShareTest, EventQueryAndItsFaults) {
  std::shared_ptr<Query> q;
  ASSERT_EQ(dev_->CreateQuery(QueryType::Event, &q), S_OK);
  uint32_t done = 0;
  // Polling a query before its first End is a misuse, which is both returned as an error and
  // recorded as one debug message.
  EXPECT_EQ(ctx_->GetData(q.get(), nullptr, 0, 0), gpu::DXGI_ERROR_INVALID_CALL);  // never ended
  EXPECT_EQ(dev_->TakeDebugMessages().size(), 1u);
  ctx_->End(q.get());
  // The event result is a 32-bit value, so a 2-byte buffer is refused and 4 bytes are accepted. A
  // null buffer with size 0 asks only whether the query is done.
  EXPECT_EQ(ctx_->GetData(q.get(), &done, 2, 0), E_INVALIDARG);
  EXPECT_EQ(ctx_->GetData(q.get(), &done, 4, 0), S_OK);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(ctx_->GetData(q.get(), nullptr, 0, 0), S_OK);

  // Another device's query is refused by this context.
  std::shared_ptr<Device> other;
  ASSERT_EQ(CreateDevice(0, 0, &other), S_OK);
  std::shared_ptr<Query> foreign;
  ASSERT_EQ(other->CreateQuery(QueryType::Event, &foreign), S_OK);
  // End returns nothing, so the refusal of the foreign query is observed through GetData.
  ctx_->End(foreign.get());
  EXPECT_EQ(ctx_->GetData(foreign.get(), nullptr, 0, 0), E_INVALIDARG);
  dev_->TakeDebugMessages();

  SetEventQueryFault(EventQueryFault::kNeverDone);
  ctx_->End(q.get());
  // S_FALSE means not finished yet, which is not a failure code. A caller that polls without a
  // limit would loop forever under this fault.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ctx_->GetData(q.get(), nullptr, 0, 0), S_FALSE);
  SetEventQueryFault(EventQueryFault::kCreateFails);
  std::shared_ptr<Query> none;
  EXPECT_EQ(dev_->CreateQuery(QueryType::Event, &none), gpu::E_OUTOFMEMORY);
  EXPECT_FALSE(none);
  SetEventQueryFault(EventQueryFault::kNone);
  // No new End is issued here: the fault only held back the answer, and the End made while it was
  // active completes once it is cleared.
  EXPECT_EQ(ctx_->GetData(q.get(), nullptr, 0, 0), S_OK);
}

TEST_F(LegacyShareTest, DeviceCreationFailure) {
  // The injected code comes back unchanged from CreateDevice until it is set to 0, which restores
  // normal creation.
  SetDeviceCreationFailure(DXGI_ERROR_UNSUPPORTED);
  std::shared_ptr<Device> d;
  EXPECT_EQ(CreateDevice(0, kCreateBgraSupport | kCreateVideoSupport, &d), DXGI_ERROR_UNSUPPORTED);
  EXPECT_FALSE(d);
  SetDeviceCreationFailure(0);
  EXPECT_EQ(CreateDevice(0, kCreateBgraSupport | kCreateVideoSupport, &d), S_OK);
  EXPECT_EQ(d->CreationFlags(), kCreateBgraSupport | kCreateVideoSupport);
}

// With the flag on, calls from two threads on one context run one at a time.
TEST_F(LegacyShareTest, MultithreadProtection) {
  EXPECT_FALSE(dev_->GetMultithreadProtected());
  // The setter returns the previous state, so turning protection on gives false here and turning
  // it off at the end gives true.
  EXPECT_FALSE(dev_->SetMultithreadProtected(true));
  EXPECT_TRUE(dev_->GetMultithreadProtected());
  auto src = Make(Desc(64, 64, FORMAT_B8G8R8A8_UNORM), 0x5a);
  auto a = Make(Desc(64, 64, FORMAT_B8G8R8A8_UNORM));
  auto b = Make(Desc(64, 64, FORMAT_B8G8R8A8_UNORM));
  // Both threads share the context and the source but write to separate destinations, so a damaged
  // copy can be told apart by its target.
  auto copies = [&](Texture2D* dst) {
    for (int i = 0; i < 200; ++i) ctx_->CopyResource(dst, src.get());
  };
  std::thread t1(copies, a.get()), t2(copies, b.get());
  t1.join();
  t2.join();
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());
  EXPECT_TRUE(All(a.get(), 0x5a));
  EXPECT_TRUE(All(b.get(), 0x5a));
  EXPECT_TRUE(dev_->SetMultithreadProtected(false));
}

// This test uses no fixture, so it has to clear the injected compiler failure itself before it
// ends.
TEST(ShaderCompileTest, ProfilesEntryPointsAndInjectedFailure) {
  const std::string src = "float4 main(float4 p : SV_Position) : SV_Target { return p; }";
  std::vector<uint8_t> code;
  std::string errors;
  ASSERT_EQ(gpu::CompileShader(src, "main", "ps_5_0", &code, &errors), S_OK);
  EXPECT_FALSE(code.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(gpu::CompileShader(src, "main", "ps_9_9", &code, &errors), E_FAIL);
  // The buffer still held the code of the successful compile, so a failed call must empty it and
  // not leave stale output behind.
  EXPECT_TRUE(code.empty());
  EXPECT_NE(errors.find("ps_9_9"), std::string::npos);
  // "mai" is a prefix of the function name "main", so a plain substring search for the entry point
  // would wrongly accept it.
  EXPECT_EQ(gpu::CompileShader(src, "mai", "ps_5_0", &code, &errors), E_FAIL);  // whole names only
  EXPECT_NE(errors.find("entrypoint"), std::string::npos);

  gpu::SetShaderCompileFailure("error X3000: syntax error");
  // The source is valid and compiled before, so the failure comes from the injected text alone,
  // which is returned word for word.
  EXPECT_EQ(gpu::CompileShader(src, "main", "vs_5_0", &code, &errors), E_FAIL);
  EXPECT_EQ(errors, "error X3000: syntax error");
  gpu::ResetGpuFaults();
  EXPECT_EQ(gpu::CompileShader(src, "main", "vs_5_0", &code, &errors), S_OK);
}

}  // namespace
