// What the preview does when the GPU fails it: no device, no event query, a query that never
// completes, a shader that does not compile, an NV12 texture that cannot be made.
#include <gtest/gtest.h>

#include "tests/camera_gpu/camera_gpu_fixture.h"

using namespace camgpu_test;

namespace {

constexpr int kW = 64, kH = 36;

TEST_F(CameraGpuTest, DeviceCreationFailure) {
  gpu::SetDeviceCreationFailure(platform::DXGI_ERROR_UNSUPPORTED);
  host::CameraGpu cam;
  EXPECT_FALSE(cam.Init());
  EXPECT_EQ(Lines(), std::vector<std::string>{"[CameraGpu] D3D11CreateDevice failed: 0x887a0004"});
  EXPECT_FALSE(cam.device());
  const auto bgra = Noise(size_t(kW) * kH * 4, 1);
  EXPECT_FALSE(cam.UploadBgra(bgra.data(), kW, kH));
  EXPECT_FALSE(cam.SurfaceDescriptor());
  std::vector<uint8_t> px;
  int w, h, stride;
  EXPECT_FALSE(cam.ReadFront(&px, &w, &h, &stride));

  gpu::SetDeviceCreationFailure(0);
  EXPECT_TRUE(cam.Init());
  EXPECT_TRUE(cam.device()->GetMultithreadProtected());
  EXPECT_EQ(cam.device()->CreationFlags(), gpu::kCreateBgraSupport | gpu::kCreateVideoSupport);
  EXPECT_EQ(Lines().back(), "[CameraGpu] device ready (present zero-copy)");
}

// A GPU that never reports the work done: each picture is published after the 50 ms bound,
// with one message for the life of the device.
TEST_F(CameraGpuTest, SlowGpuIsPublishedAnywayWithOneMessage) {
  gpu::SetEventQueryFault(gpu::EventQueryFault::kNeverDone);
  const auto bgra = Noise(size_t(kW) * kH * 4, 2);
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
  EXPECT_EQ(Count("[CameraGpu] cho GPU > 50 ms -> cong bo luon"), 1u);
  ASSERT_TRUE(Cam().SurfaceDescriptor());
  EXPECT_LE(MaxDiff(Front(), ReferenceFromBgra({}, bgra.data(), kW, kH, kW, kH)), 1);

  // After a release the message may come once more.
  Cam().Release();
  ASSERT_TRUE(Cam().Init());
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
  EXPECT_EQ(Count("[CameraGpu] cho GPU > 50 ms -> cong bo luon"), 2u);
}

TEST_F(CameraGpuTest, WithoutAnEventQueryPicturesArePublishedAtOnce) {
  gpu::SetEventQueryFault(gpu::EventQueryFault::kCreateFails);
  const auto bgra = Noise(size_t(kW) * kH * 4, 3);
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
  const std::vector<std::string> want{"[CameraGpu] CreateQuery EVENT failed -> khong cho GPU",
                                      "[CameraGpu] device ready (present zero-copy)",
                                      "[CameraGpu] surfaces ready 64x36"};
  EXPECT_EQ(Lines(), want);
  EXPECT_TRUE(Cam().SurfaceDescriptor());
}

// A picture that cannot be drawn is not shown; the next one tries again.
TEST_F(CameraGpuTest, ShaderCompileFailureSkipsThePictureUntilItCompiles) {
  gpu::SetShaderCompileFailure("error X3000: syntax error");
  const auto bgra = Noise(size_t(kW) * kH * 4, 4);
  EXPECT_FALSE(Cam().UploadBgra(bgra.data(), kW, kH));
  EXPECT_FALSE(Cam().SurfaceDescriptor());
  EXPECT_EQ(Count("[CameraGpu] shader compile failed: error X3000: syntax error"), 1u);
  gpu::SetShaderCompileFailure({});
  EXPECT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
  EXPECT_TRUE(Cam().SurfaceDescriptor());
}

TEST_F(CameraGpuTest, NoNv12TextureNoPicture) {
  // NV12 needs even sizes: a 63-wide picture cannot be taken in.
  const auto bgra = Noise(size_t(63) * kH * 4, 5);
  EXPECT_FALSE(Cam().UploadBgra(bgra.data(), 63, kH));
  EXPECT_EQ(Count("[CameraGpu] CreateTexture2D NV12 failed"), 1u);
  EXPECT_FALSE(Cam().SurfaceDescriptor());
  EXPECT_FALSE(Cam().ConvertNV12(nullptr, 0, kW, kH));
  EXPECT_FALSE(Cam().UploadBgra(nullptr, kW, kH));
}

}  // namespace
