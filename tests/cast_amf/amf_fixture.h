#pragma once
// The stand-in AMF runtime installed in a private system library folder, its
// script and record, NV12 frames and a decoder for what comes out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/base/system_library.h"
#include "tests/cast_amf/fake_runtime/fake_amf_control.h"
#include "tests/cast_encode/encode_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace amf_test {

using namespace platform::gpu;

using encode_test::Decode;
using encode_test::Decoded;


class AmfFixture : public encode_test::EncodeFixture {
 protected:
  void SetUp() override {
    EncodeFixture::SetUp();
    std::filesystem::create_symlink(QEL_FAKE_AMF_PATH, platform::SystemLibraryFolder() / "amfrt64.dll");
    // The same instance the runtime loader opens through the link.
    lib_ = ::dlopen(QEL_FAKE_AMF_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << ::dlerror();
    auto control = reinterpret_cast<QelFakeAmfControlFn>(::dlsym(lib_, "QelFakeAmfControl"));
    releaseHeld_ = reinterpret_cast<QelFakeAmfReleaseHeldFn>(::dlsym(lib_, "QelFakeAmfReleaseHeld"));
    ASSERT_TRUE(control && releaseHeld_);
    fake_ = control();
    {
      std::lock_guard lock(fake_->mu);
      fake_->script = {};
      fake_->record = {};
    }
    dev_ = DeviceOn(0);
    ASSERT_TRUE(dev_);
  }
  void TearDown() override {
    dev_.reset();
    if (lib_) ::dlclose(lib_);
    EncodeFixture::TearDown();
  }

  template <class F>
  void Script(F&& edit) {
    std::lock_guard lock(fake_->mu);
    edit(fake_->script);
  }
  fake_amf::Record Record() {
    std::lock_guard lock(fake_->mu);
    return fake_->record;
  }

  // A frame of one luma level with neutral chroma (NV12) or one grey level (BGRA).
  std::shared_ptr<Texture2D> Frame(uint32_t w, uint32_t h, uint8_t level, Format f = FORMAT_NV12) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = f;
    d.bindFlags = kBindShaderResource | kBindRenderTarget;
    std::shared_ptr<Texture2D> t;
    EXPECT_EQ(dev_->CreateTexture2D(d, nullptr, 0, &t), platform::S_OK);
    MappedSubresource m = RawAccess(t.get());
    if (f == FORMAT_NV12) {
      std::memset(m.data, level, size_t{m.rowPitch} * h);
      std::memset(m.data + size_t{m.rowPitch} * h, 128, size_t{m.rowPitch} * h / 2);
    } else {
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          uint8_t* p = m.data + size_t{y} * m.rowPitch + x * 4;
          p[0] = p[1] = p[2] = level;
          p[3] = 255;
        }
    }
    return t;
  }

  void* lib_ = nullptr;
  fake_amf::Control* fake_ = nullptr;
  QelFakeAmfReleaseHeldFn releaseHeld_ = nullptr;
  std::shared_ptr<Device> dev_;
};

}  // namespace amf_test
