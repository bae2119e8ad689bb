// The webcam's road at 1280x720, from the preview's NV12 picture to a camera application's
// sample: the feed's readback and write into the shared section, the camera source's read and
// its fit into the sample buffer; against the plain way of moving the same bytes: two memcpy
// (into the section and out of it) and libswscale fitting the frame into the sample.
#include "bench/pair_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "camera_source/src/SimpleFrameGenerator.h"
#include "host/media/camera/vcam/vcam_feed.h"
#include "platform/gpu/device.h"
#include "platform/media/shared_camera_frame.h"
#include "platform/mf/core/keys.h"
#include "platform/mf/core/media_type.h"
#include "platform/mf/system/startup.h"

namespace {

namespace cf = platform::camframe;
using namespace platform::gpu;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFramesPerRound = 16;
constexpr size_t kBytes = size_t{kWidth} * kHeight * 3 / 2;
constexpr int32_t kSamplePitch = 1280 + 64;  // a sample buffer's rows are padded

struct VcamBench {
  std::filesystem::path root;
  std::shared_ptr<Device> device;
  std::shared_ptr<Texture2D> preview;
  std::unique_ptr<host::VCamFeed> feed;
  std::unique_ptr<qelvcam::SimpleFrameGenerator> generator;
  std::vector<uint8_t> source, sample, section, staging, plainSample;
  SwsContext* sws = nullptr;
  SwsContext* swsChroma = nullptr;
  bool ready = false;

  ~VcamBench() {
    if (sws) sws_freeContext(sws);
    if (swsChroma) sws_freeContext(swsChroma);
    feed.reset();
    generator.reset();
    if (ready) platform::mf::MFShutdown();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  void setUp() {
    if (ready) return;
    ready = true;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-vcam-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("QEL_SYSTEM_ROOT", (root / "root").c_str(), 1);
    if (platform::mf::MFStartup(platform::mf::MF_VERSION) < 0) std::abort();
    // A camera-like picture: gradients with some texture.
    source.resize(kBytes);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) source[size_t(y) * kWidth + size_t(x)] = uint8_t(16 + (x + 3 * y + (x * y) % 7) % 220);
    for (size_t i = size_t(kWidth) * kHeight; i < kBytes; ++i) source[i] = uint8_t(96 + (i * 13) % 64);
    if (CreateDevice(0, 0, &device) < 0) std::abort();
    TextureDesc desc;
    desc.width = kWidth;
    desc.height = kHeight;
    desc.format = FORMAT_NV12;
    desc.bindFlags = kBindShaderResource | kBindRenderTarget;
    if (device->CreateTexture2D(desc, source.data(), kWidth, &preview) < 0) std::abort();

    // The camera application's side creates the section; the feed then writes while it reads.
    platform::com::ComPtr<platform::mf::IMFMediaType> type;
    platform::mf::MFCreateMediaType(type.ReleaseAndGetAddressOf());
    type->SetGUID(platform::mf::MF_MT_MAJOR_TYPE, platform::mf::MFMediaType_Video);
    type->SetGUID(platform::mf::MF_MT_SUBTYPE, platform::mf::MFVideoFormat_NV12);
    platform::mf::MFSetAttributeSize(type.Get(), platform::mf::MF_MT_FRAME_SIZE, kWidth, kHeight);
    generator = std::make_unique<qelvcam::SimpleFrameGenerator>();
    if (generator->Initialize(type.Get()) < 0) std::abort();
    sample.resize(size_t(kSamplePitch) * kHeight * 3 / 2);
    generator->CreateFrame(sample.data(), uint32_t(sample.size()), kSamplePitch, 0);  // stamps a read
    feed = std::make_unique<host::VCamFeed>();
    if (!feed->OpenForWrite(kWidth, kHeight)) std::abort();

    section.resize(cf::kSectionSize);
    staging.resize(cf::kSlotSize);
    plainSample.resize(sample.size());
    sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_GRAY8, kWidth, kHeight, AV_PIX_FMT_GRAY8, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
    swsChroma = sws_getContext(kWidth / 2, kHeight / 2, AV_PIX_FMT_YA8, kWidth / 2, kHeight / 2, AV_PIX_FMT_YA8,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws || !swsChroma) std::abort();
  }

  void project() {
    for (int i = 0; i < kFramesPerRound; ++i) {
      feed->FeedNV12(device.get(), device->ImmediateContext(), preview.get(), kWidth, kHeight);
      generator->CreateFrame(sample.data(), uint32_t(sample.size()), kSamplePitch, 0);
    }
    bench::keep(sample.data());
  }

  void baseline() {
    for (int i = 0; i < kFramesPerRound; ++i) {
      std::memcpy(section.data() + cf::SlotOffset(uint32_t(i) % 3), source.data(), kBytes);
      std::memcpy(staging.data(), section.data() + cf::SlotOffset(uint32_t(i) % 3), kBytes);
      // libswscale leaves NV12's chroma plane unwritten on a same-size NV12 to NV12 pass, so
      // the planes go through on their own: luma as grey, the U,V pairs as two-channel pixels.
      const uint8_t* srcY[4] = {staging.data()};
      const int strideY[4] = {kWidth};
      uint8_t* dstY[4] = {plainSample.data()};
      const int pitch[4] = {kSamplePitch};
      sws_scale(sws, srcY, strideY, 0, kHeight, dstY, pitch);
      const uint8_t* srcUV[4] = {staging.data() + size_t(kWidth) * kHeight};
      uint8_t* dstUV[4] = {plainSample.data() + size_t(kSamplePitch) * kHeight};
      sws_scale(swsChroma, srcUV, strideY, 0, kHeight / 2, dstUV, pitch);
    }
    bench::keep(plainSample.data());
  }

  // Both samples hold the preview's picture (row by row, within one level of rounding).
  bool agree() const {
    int worst[2] = {0, 0};
    for (int y = 0; y < kHeight * 3 / 2; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const int want = source[size_t(y) * kWidth + size_t(x)];
        worst[0] = std::max(worst[0], std::abs(int(sample[size_t(y) * kSamplePitch + size_t(x)]) - want));
        worst[1] = std::max(worst[1], std::abs(int(plainSample[size_t(y) * kSamplePitch + size_t(x)]) - want));
      }
    if (worst[0] > 1 || worst[1] > 1)
      std::fprintf(stderr, "webcam sample differs by %d, the plain one by %d\n", worst[0], worst[1]);
    return worst[0] <= 1 && worst[1] <= 1;
  }
};

VcamBench& state() {
  static VcamBench s;
  return s;
}

bench::Register reg([] {
  bench::Pair p{"preview to webcam sample 1280x720", double(kFramesPerRound) * kBytes, [] { state().project(); },
                [] { state().baseline(); }, [] { state().setUp(); }};
  p.check = [] { return state().agree(); };
  bench::pairs().push_back(p);
});

}  // namespace
