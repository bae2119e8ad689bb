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
    // The runtime's GPU.
    platform::gpu::SetAdapters({encode_test::kAmd}, 0);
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
    return encode_test::SolidFrame(*dev_, w, h, f, level);
  }

  void* lib_ = nullptr;
  fake_amf::Control* fake_ = nullptr;
  QelFakeAmfReleaseHeldFn releaseHeld_ = nullptr;
  std::shared_ptr<Device> dev_;
};

}  // namespace amf_test
