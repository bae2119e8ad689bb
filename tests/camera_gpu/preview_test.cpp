// The preview's pixels and surfaces: both input paths against the double-precision reference
// for every turn and mirror, the surface order and the view's copy of the front.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/textures.h"
#include "tests/camera_gpu/camera_gpu_fixture.h"

using namespace camgpu_test;

namespace {

// Both sizes are even, as NV12 needs, and they differ, so a quarter turn that failed to swap width
// and height would show up in the size checks.
constexpr int kW = 96, kH = 54;

// The inputs and the settings they should end up as are kept apart: the camera is given the raw
// values, while the reference picture is computed from `expected`, so the camera's own clamping is
// tested too.
struct Case {
  const char* name;
  float zoom, panX, panY;  // as given to the camera
  int turns;
  bool flipH, flipV;
  Settings expected;  // after the camera's clamps
};

// Builds 19 cases: 4 turns times 4 mirror states, then three with out-of-range input. Zoom 2 at
// pan (1, 1) shows one corner quarter of the source, so a crop taken from the wrong side changes
// the picture.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Zoom 2 at pan (1, 1), every turn and mirror.
  const char* names[4][4] = {{"q0", "q0 flipH", "q0 flipV", "q0 flipHV"},
                             {"q1", "q1 flipH", "q1 flipV", "q1 flipHV"},
                             {"q2", "q2 flipH", "q2 flipV", "q2 flipHV"},
                             {"q3", "q3 flipH", "q3 flipV", "q3 flipHV"}};
  for (int q = 0; q < 4; ++q)
    for (int m = 0; m < 4; ++m) {
      // Bit 0 of m is the horizontal mirror and bit 1 the vertical one, in the column order of
      // `names`: m = 3 is "flipHV".
      const bool fh = (m & 1) != 0, fv = (m & 2) != 0;
      cases.push_back({names[q][m], 2, 1, 1, q, fh, fv, {2, 1, 1, q, fh, fv}});
    }
  // Clamped and normalised on the way in.
  cases.push_back({"zoom 0.5, panY 3", 0.5f, 0, 3, 0, false, false, {1, 0, 1, 0, false, false}});
  // Turns wrap modulo 4 into 0..3: -1 becomes 3 here, and 5 becomes 1 in the next case. Both are
  // odd, so the output is 54 x 96.
  cases.push_back({"turns -1", 1.5f, -0.5f, 0.25f, -1, false, true, {1.5, -0.5, 0.25, 3, false, true}});
  cases.push_back({"turns 5", 1, 0, 0, 5, true, false, {1, 0, 0, 1, true, false}});
  return cases;
}

TEST_F(CameraGpuTest, HardwarePictureMatchesTheReferenceForEveryTurnAndMirror) {
  const auto nv12 = Noise(size_t(kW) * kH * 3 / 2, 7);
  // The picture sits in slice 1 of three, with noise in the other slices and in the padding, so
  // reading the wrong slice or past the picture's edge spoils the comparison.
  auto decoder = DecoderTexture(nv12, kW, kH, 1);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Cam().SetFraming(c.zoom, c.panX, c.panY);
    Cam().SetGeometry(c.turns, c.flipH, c.flipV);
    ASSERT_TRUE(Cam().ConvertNV12(decoder.get(), 1, kW, kH));
    const bool turned = c.expected.turns % 2 != 0;
    const int outW = turned ? kH : kW, outH = turned ? kW : kH;
    int w = 0, h = 0;
    const auto got = Front(&w, &h);
    ASSERT_EQ(w, outW);
    ASSERT_EQ(h, outH);
    // A difference of 1 is allowed for rounding between the drawn picture and the double-precision
    // reference.
    EXPECT_LE(MaxDiff(got, ReferenceFromNv12(c.expected, nv12.data(), kW, kW, kH, outW, outH)), 1);
  }
  EXPECT_TRUE(Cam().device()->TakeDebugMessages().empty());
}

TEST_F(CameraGpuTest, SoftwarePictureMatchesTheReferenceForEveryTurnAndMirror) {
  const auto bgra = Noise(size_t(kW) * kH * 4, 8);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Cam().SetFraming(c.zoom, c.panX, c.panY);
    Cam().SetGeometry(c.turns, c.flipH, c.flipV);
    ASSERT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
    const bool turned = c.expected.turns % 2 != 0;
    const int outW = turned ? kH : kW, outH = turned ? kW : kH;
    const auto got = Front();
    EXPECT_LE(MaxDiff(got, ReferenceFromBgra(c.expected, bgra.data(), kW, kH, outW, outH)), 1);
  }
}

// A turned 1280 x 720 picture: surfaces, descriptor and read-back are 720 x 1280, and the view
// draws what the photo reads.
TEST_F(CameraGpuTest, TurnedPictureMakesPortraitSurfacesTheViewDraws) {
  constexpr int w = 1280, h = 720;
  // The first call to Cam() has already initialised the device here, so what is missing is a
  // published picture, not a device.
  EXPECT_FALSE(Cam().SurfaceDescriptor()) << "before the first picture";
  std::vector<uint8_t> px;
  int fw = 0, fh = 0, stride = 0;
  EXPECT_FALSE(Cam().ReadFront(&px, &fw, &fh, &stride));

  const auto nv12 = Noise(size_t(w) * h * 3 / 2, 11);
  auto decoder = DecoderTexture(nv12, w, h, 0);
  Cam().SetFraming(2, 1, 1);
  Cam().SetGeometry(1, false, false);
  ASSERT_TRUE(Cam().ConvertNV12(decoder.get(), 0, w, h));
  auto d = Cam().SurfaceDescriptor();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->structSize, 72u);
  EXPECT_NE(d->handle, nullptr);
  EXPECT_EQ(d->width, 720u);
  EXPECT_EQ(d->height, 1280u);
  EXPECT_EQ(d->visibleWidth, 720u);
  EXPECT_EQ(d->visibleHeight, 1280u);
  EXPECT_EQ(d->format, engine::GpuSurfaceDescriptor::PixelFormat::kBgra8888);
  EXPECT_EQ(d->releaseCallback, nullptr);

  const auto front = Front(&fw, &fh);
  ASSERT_EQ(fw, 720);
  ASSERT_EQ(fh, 1280);
  EXPECT_LE(MaxDiff(front, ReferenceFromNv12({2, 1, 1, 1, false, false}, nv12.data(), w, w, h, 720, 1280)), 1);

  // The view's texture, as the receiver registers it.
  engine::TextureRegistrar textures;
  // The callback hands out a pointer, so the descriptor has to be copied somewhere that outlives
  // the call. This variable must stay alive until the texture is unregistered.
  engine::GpuSurfaceDescriptor held;
  const int64_t id = textures.RegisterGpuSurfaceTexture([&](size_t, size_t) -> const engine::GpuSurfaceDescriptor* {
    auto now = cam_->SurfaceDescriptor();
    if (!now) return nullptr;
    held = *now;
    return &held;
  });
  std::vector<uint8_t> rgba;
  size_t vw = 0, vh = 0;
  ASSERT_TRUE(textures.CopyPixels(id, 720, 1280, &rgba, &vw, &vh));
  ASSERT_EQ(vw, 720u);
  ASSERT_EQ(vh, 1280u);
  ASSERT_EQ(rgba.size(), front.size());
  // The front is BGRA and the view's copy RGBA, so bytes 0 and 2 are compared crosswise, and alpha
  // must be opaque. The loop stops at the first mismatch, as there are 921,600 pixels that could
  // each report one.
  for (size_t i = 0; i < front.size(); i += 4) {
    if (rgba[i] != front[i + 2] || rgba[i + 1] != front[i + 1] || rgba[i + 2] != front[i] || rgba[i + 3] != 255) {
      ADD_FAILURE() << "pixel " << i / 4 << " differs";
      break;
    }
  }
  textures.UnregisterTexture(id);
  EXPECT_EQ(Count("[CameraGpu] surfaces ready 720x1280"), 1u);
}

// Publications after the surfaces are made go to surfaces 1, 2, 3, 0, 1; a change of turn
// parity re-makes them and the view gets nothing until the next picture.
TEST_F(CameraGpuTest, SurfacesRotateAndFollowTheOutputSize) {
  const auto bgra = Noise(size_t(kW) * kH * 4, 3);
  std::vector<void*> handles;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
    handles.push_back(Cam().SurfaceDescriptor()->handle);
  }
  // The first four pictures must land on four different surfaces; the fifth comes round to the
  // surface of the first.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(handles[size_t(i)], handles[size_t(j)]);
  EXPECT_EQ(handles[4], handles[0]);
  EXPECT_EQ(Count("[CameraGpu] surfaces ready 96x54"), 1u);

  Cam().SetGeometry(2, false, false);  // same size: surfaces kept
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
  EXPECT_EQ(Count("[CameraGpu] surfaces ready 96x54"), 1u);
  Cam().SetGeometry(3, false, false);
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), kW, kH));
  EXPECT_EQ(Count("[CameraGpu] surfaces ready 54x96"), 1u);
  EXPECT_EQ(Cam().SurfaceDescriptor()->width, 54u);

  // Cam() still returns the same object after this, without initialising it again, so the calls
  // below meet a released camera and must all come back empty or false.
  Cam().Release();
  EXPECT_FALSE(Cam().SurfaceDescriptor());
  EXPECT_FALSE(Cam().UploadBgra(bgra.data(), kW, kH));
  EXPECT_FALSE(Cam().device());
}

}  // namespace

namespace {

// The decode thread draws, the platform thread changes the framing and takes photos, the view
// copies the front; then the texture goes and the camera is released while the view still asks.
TEST_F(CameraGpuTest, ThreadsShareTheCamera) {
  const auto bgra = Noise(size_t(kW) * kH * 4, 5);
  engine::TextureRegistrar textures;
  std::mutex heldMu;
  engine::GpuSurfaceDescriptor held;
  // Cam() creates the camera on first use without a lock, so it is called once here, before the
  // threads start, and they share the plain pointer.
  host::CameraGpu* cam = &Cam();
  const int64_t id = textures.RegisterGpuSurfaceTexture([&](size_t, size_t) -> const engine::GpuSurfaceDescriptor* {
    auto now = cam->SurfaceDescriptor();
    if (!now) return nullptr;
    std::lock_guard lock(heldMu);
    held = *now;
    return &held;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> copies{0};
  std::thread view([&] {
    std::vector<uint8_t> rgba;
    size_t w = 0, h = 0;
    while (!stop) {
      if (textures.CopyPixels(id, 0, 0, &rgba, &w, &h)) {
        // The turn changes while this thread copies, so either orientation is valid, but a mix
        // such as 96 x 96 is not.
        EXPECT_TRUE((w == size_t(kW) && h == size_t(kH)) || (w == size_t(kH) && h == size_t(kW)));
        ++copies;
      }
    }
  });
  std::thread decode([&] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(cam->UploadBgra(bgra.data(), kW, kH));
  });
  for (int i = 0; i < 100; ++i) {
    // The three remainders repeat together after 60 rounds, so 100 rounds pair every turn with
    // every mirror state. Round 7, for example, gives turn 3, no mirror, zoom 2 and pan (0, 0.5).
    cam->SetGeometry(i % 4, i % 3 == 0, i % 5 == 0);
    cam->SetFraming(1.f + float(i % 3), float(i % 3) - 1.f, 0.5f);
    std::vector<uint8_t> px;
    int w = 0, h = 0, stride = 0;
    // This may fail without being an error, since there is nothing to read before the first
    // picture is published.
    if (cam->ReadFront(&px, &w, &h, &stride)) {
      EXPECT_EQ(px.size(), size_t(w) * size_t(h) * 4);
    }
  }
  // Decoding must end before the release below, because an upload to a released camera returns
  // false and would fail the check in that thread.
  decode.join();
  // The view thread may not have copied anything yet on a busy machine. The wait is bounded so
  // that a view that never gets a picture fails the last check instead of hanging the test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (copies == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  textures.UnregisterTexture(id);
  cam->Release();
  // Set only after the unregistering and the release, so that the view thread is still calling
  // CopyPixels while both happen.
  stop = true;
  view.join();
  EXPECT_GT(copies.load(), 0);
}

}  // namespace
