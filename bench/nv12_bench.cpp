// BGRA -> NV12 at 1920x1080 (BT.709, limited range): the software GPU's
// converter (input copy, luma pass, chroma pass) against libswscale doing the
// same conversion from the same pixels.
#include "bench/pair_runner.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "platform/gpu/device.h"

namespace {

using namespace platform::gpu;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFramesPerRound = 8;

struct Nv12Bench {
  std::filesystem::path root;
  std::shared_ptr<Device> device;
  std::shared_ptr<Texture2D> frame;
  host::BgraToNv12 conv;
  std::vector<uint8_t> bgra, luma, chroma;
  SwsContext* sws = nullptr;

  void setUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-nv12-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("QEL_SYSTEM_ROOT", (root / "root").c_str(), 1);
    bgra.resize(size_t{kWidth} * kHeight * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
    if (CreateDevice(0, 0, &device) != platform::S_OK) std::abort();
    TextureDesc d;
    d.width = kWidth;
    d.height = kHeight;
    d.format = FORMAT_B8G8R8A8_UNORM;
    d.bindFlags = kBindShaderResource | kBindRenderTarget;
    device->CreateTexture2D(d, bgra.data(), 0, &frame);
    if (!frame || !conv.Init(device, device->ImmediateContext(), kWidth, kHeight)) std::abort();

    luma.resize(size_t{kWidth} * kHeight);
    chroma.resize(size_t{kWidth} * kHeight / 2);
    sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
    if (!sws) std::abort();
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
  }

  ~Nv12Bench() {
    if (sws) sws_freeContext(sws);
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }

  void convert() {
    for (int i = 0; i < kFramesPerRound; ++i) conv.Convert(frame.get());
    bench::keep(RawAccess(conv.Output()).data);
  }

  void swscale() {
    const uint8_t* src[1] = {bgra.data()};
    const int srcStride[1] = {kWidth * 4};
    uint8_t* dst[2] = {luma.data(), chroma.data()};
    const int dstStride[2] = {kWidth, kWidth};
    for (int i = 0; i < kFramesPerRound; ++i) sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride);
    bench::keep(luma.data());
    bench::keep(chroma.data());
  }
};

Nv12Bench& state() {
  static Nv12Bench s;
  return s;
}

bench::Register reg([] {
  bench::pairs().push_back({"BGRA to NV12 1920x1080", double(kFramesPerRound) * kWidth * kHeight * 4,
                            [] { state().convert(); }, [] { state().swscale(); }, [] { state().setUp(); }});
});

}  // namespace
