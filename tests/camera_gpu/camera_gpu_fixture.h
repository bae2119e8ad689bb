#pragma once
// A CameraGpu in a private system root with the process log in the scratch folder, and the
// pictures the tests feed it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/media/camera/gpu/camera_gpu.h"
#include "host/process_log.h"
#include "platform/gpu/faults.h"
#include "platform/gpu/format_support.h"
#include "tests/camera_gpu/reference.h"
#include "tests/support/temp_root.h"

namespace camgpu_test {

namespace gpu = platform::gpu;

class CameraGpuTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    logPath_ = dir_ / "qel_screencast.log";
    host::Log().OpenAt(logPath_, false);
  }
  void TearDown() override {
    cam_.reset();
    gpu::ResetGpuFaults();
    gpu::ResetFormatSupport();
    host::Log().CloseForTest();
    TempRootTest::TearDown();
  }

  host::CameraGpu& Cam() {
    if (!cam_) {
      cam_ = std::make_unique<host::CameraGpu>();
      EXPECT_TRUE(cam_->Init());
    }
    return *cam_;
  }

  // "[CameraGpu] ..." lines (and any other tag given) written so far, without their stamps.
  std::vector<std::string> Lines(const std::string& tag = "[CameraGpu]") const {
    std::vector<std::string> out;
    std::ifstream in(logPath_);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      const size_t at = l.find(tag);
      if (at != std::string::npos) out.push_back(l.substr(at));
    }
    return out;
  }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : Lines(line.substr(0, line.find(']') + 1))) n += l == line;
    return n;
  }

  // A decoder's NV12 texture array on the camera's device: larger than the picture (as a
  // decoder aligns it), the picture's bytes in slice `slice`, noise elsewhere.
  std::shared_ptr<gpu::Texture2D> DecoderTexture(const std::vector<uint8_t>& nv12, int w, int h, uint32_t slice) {
    gpu::TextureDesc d;
    d.width = uint32_t(w) + 32;
    d.height = uint32_t(h) + 16;
    d.arraySize = slice + 2;
    d.format = gpu::FORMAT_NV12;
    d.bindFlags = gpu::kBindShaderResource;
    std::shared_ptr<gpu::Texture2D> t;
    EXPECT_EQ(Cam().device()->CreateTexture2D(d, nullptr, 0, &t), platform::S_OK);
    if (!t) return t;
    for (uint32_t s = 0; s < d.arraySize; ++s) {
      gpu::MappedSubresource m = gpu::RawAccess(t.get(), s);
      const auto junk = Noise(size_t(m.rowPitch) * d.height * 3 / 2, 99 + s);
      std::memcpy(m.data, junk.data(), junk.size());
      if (s != slice) continue;
      for (int r = 0; r < h; ++r) std::memcpy(m.data + size_t(m.rowPitch) * r, &nv12[size_t(r) * w], size_t(w));
      for (int r = 0; r < h / 2; ++r)
        std::memcpy(m.data + size_t(m.rowPitch) * (d.height + r), &nv12[size_t(w) * h + size_t(r) * w], size_t(w));
    }
    return t;
  }

  std::vector<uint8_t> Front(int* w = nullptr, int* h = nullptr) {
    std::vector<uint8_t> px;
    int fw = 0, fh = 0, stride = 0;
    EXPECT_TRUE(Cam().ReadFront(&px, &fw, &fh, &stride));
    EXPECT_EQ(stride, fw * 4);
    if (w) *w = fw;
    if (h) *h = fh;
    return px;
  }

  std::filesystem::path logPath_;
  std::unique_ptr<host::CameraGpu> cam_;
};

}  // namespace camgpu_test
