// The camera preview of a decoded 1920x1080 NV12 picture (copy out of the decoder's array,
// framing pass, publication) against libswscale converting the same NV12 to BGRA.
#include "bench/pair_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "host/media/camera/gpu/camera_gpu.h"
#include "host/media/camera/gpu/camera_passes.h"
#include "platform/gpu/device.h"

namespace {

using namespace platform::gpu;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFramesPerRound = 4;
constexpr size_t kLuma = size_t{kWidth} * kHeight;

struct PreviewBench {
  std::filesystem::path root;
  std::unique_ptr<host::CameraGpu> cam;
  std::shared_ptr<Texture2D> decoded;
  std::vector<uint8_t> nv12, bgra, front;
  SwsContext* sws = nullptr;
  bool ready = false;

  void setUp() {
    if (ready) return;
    ready = true;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-camera-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("QEL_SYSTEM_ROOT", (root / "root").c_str(), 1);
    // A camera-like picture: gradients under 8x8 blocks of flat colour.
    nv12.resize(kLuma * 3 / 2);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint32_t h = uint32_t(x / 8) * 0x9E3779B1u ^ uint32_t(y / 8) * 0x85EBCA77u;
        nv12[size_t(y) * kWidth + x] = uint8_t(16 + (h >> 13) % 160 + x / 64);
      }
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < kWidth / 2; ++x) {
        uint32_t h = uint32_t(x / 4) * 0x85EBCA77u ^ uint32_t(y / 4) * 0x9E3779B1u;
        nv12[kLuma + size_t(y) * kWidth + 2 * x] = uint8_t(64 + (h >> 11) % 128);
        nv12[kLuma + size_t(y) * kWidth + 2 * x + 1] = uint8_t(64 + (h >> 19) % 128);
      }
    bgra.resize(kLuma * 4);
    cam = std::make_unique<host::CameraGpu>();
    if (!cam->Init()) std::abort();
    cam->SetVirtualCameraEnabled(false);
    // The decoder's array: two slices of an aligned size, the picture in the second.
    TextureDesc d;
    d.width = kWidth;
    d.height = kHeight + 8;
    d.arraySize = 2;
    d.format = FORMAT_NV12;
    d.bindFlags = kBindShaderResource;
    if (cam->device()->CreateTexture2D(d, nullptr, 0, &decoded) != platform::S_OK) std::abort();
    MappedSubresource m = RawAccess(decoded.get(), 1);
    for (int r = 0; r < kHeight; ++r) std::memcpy(m.data + size_t(m.rowPitch) * r, &nv12[size_t(r) * kWidth], kWidth);
    for (int r = 0; r < kHeight / 2; ++r)
      std::memcpy(m.data + size_t(m.rowPitch) * (d.height + r), &nv12[kLuma + size_t(r) * kWidth], kWidth);

    sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth, kHeight, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
    if (!sws) std::abort();
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coeffs, 0, coeffs, 1, 0, 1 << 16, 1 << 16);
  }

  ~PreviewBench() {
    cam.reset();
    if (sws) sws_freeContext(sws);
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }

  void preview() {
    for (int i = 0; i < kFramesPerRound; ++i)
      if (!cam->ConvertNV12(decoded.get(), 1, kWidth, kHeight)) std::abort();
  }

  // A software-decoded picture: its BGRA rows uploaded and drawn.
  void upload() {
    for (int i = 0; i < kFramesPerRound; ++i)
      if (!cam->UploadBgra(bgra.data(), kWidth, kHeight)) std::abort();
  }

  // The framing pass alone on one thread.
  void passOneThread() {
    host::FramingConstants k;
    const host::PlaneView luma{nv12.data(), kWidth, kWidth, kHeight};
    const host::PlaneView chroma{nv12.data() + kLuma, kWidth, kWidth / 2, kHeight / 2};
    front.resize(kLuma * 4);
    for (int i = 0; i < kFramesPerRound; ++i)
      host::DrawNv12Framed(k, luma, chroma, host::TargetView{front.data(), kWidth * 4, kWidth, kHeight}, nullptr);
    bench::keep(front.data());
  }

  void swscale() {
    const uint8_t* src[2] = {nv12.data(), nv12.data() + kLuma};
    const int srcStride[2] = {kWidth, kWidth};
    uint8_t* dst[1] = {bgra.data()};
    const int dstStride[1] = {kWidth * 4};
    for (int i = 0; i < kFramesPerRound; ++i) sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride);
    bench::keep(bgra.data());
  }

  // Inside the 8x8 blocks (where neither the chroma siting nor the filter matters) a picture
  // has the block's colour by the BT.709 limited-range maths, within a few code values (each
  // side rounds its matrix its own way). The worst difference goes to *worst.
  bool Right(const std::vector<uint8_t>& picture, int* worst) const {
    if (picture.size() != kLuma * 4) return false;
    *worst = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        if (y % 8 < 2 || y % 8 > 5 || x % 8 < 2 || x % 8 > 5) continue;
        const size_t c = kLuma + size_t(y / 2) * kWidth + size_t(x / 2) * 2;
        const double Y = 1.164384 * (nv12[size_t(y) * kWidth + x] / 255.0 - 0.0627451);
        const double U = 1.138393 * (nv12[c] / 255.0 - 0.501961), V = 1.138393 * (nv12[c + 1] / 255.0 - 0.501961);
        const double want[3] = {Y + 1.8556 * U, Y - 0.1873 * U - 0.4681 * V, Y + 1.5748 * V};
        const uint8_t* px = &picture[(size_t(y) * kWidth + x) * 4];
        for (int i = 0; i < 3; ++i) {
          const int w = int(std::lround(std::clamp(want[i], 0.0, 1.0) * 255));
          *worst = std::max(*worst, std::abs(int(px[i]) - w));
        }
        if (px[3] != 255) *worst = 255;
      }
    return true;
  }

  // The project's picture and libswscale's both right; what is the preview for a pair that drew it.
  bool agree(const std::vector<uint8_t>& picture, const char* what) {
    int mine = 0, theirs = 0;
    if (!Right(picture, &mine) || !Right(bgra, &theirs)) return false;
    std::fprintf(stderr, "camera preview: %s within %d of the BT.709 maths inside the blocks, libswscale within %d\n",
                 what, mine, theirs);
    return mine <= 3 && theirs <= 3;
  }
  bool previewAgrees() {
    std::vector<uint8_t> shown;
    int w = 0, h = 0, stride = 0;
    return cam->ReadFront(&shown, &w, &h, &stride) && w == kWidth && h == kHeight && stride == kWidth * 4 &&
           agree(shown, "the preview");
  }
};

PreviewBench& state() {
  static PreviewBench s;
  return s;
}

bench::Register reg([] {
  bench::Pair p{"camera preview NV12 1920x1080", double(kFramesPerRound) * kLuma * 4, [] { state().preview(); },
                [] { state().swscale(); }, [] { state().setUp(); }};
  p.check = [] { return state().previewAgrees(); };
  bench::pairs().push_back(p);
  bench::Pair up{"camera preview BGRA upload 1920x1080", double(kFramesPerRound) * kLuma * 4,
                 [] { state().upload(); }, [] { state().swscale(); }, [] { state().setUp(); }};
  // The upload draws libswscale's own output: the preview must give it back.
  up.check = [] {
    int w = 0, h = 0, stride = 0;
    PreviewBench& s = state();
    s.swscale();
    s.upload();
    std::vector<uint8_t> shown;
    return s.cam->ReadFront(&shown, &w, &h, &stride) && shown == s.bgra && s.agree(shown, "the uploaded preview");
  };
  bench::pairs().push_back(up);
  bench::Pair one{"camera preview pass, one thread", double(kFramesPerRound) * kLuma * 4,
                  [] { state().passOneThread(); }, [] { state().swscale(); }, [] { state().setUp(); }};
  one.check = [] { return state().agree(state().front, "the pass on one thread"); };
  bench::pairs().push_back(one);
});

}  // namespace
