// The software GPU's passes at 1920x1080 against the plain way of doing the same
// work: BGRA -> NV12 (BT.709, limited range) against libswscale converting the same
// pixels, and the colour grade against its maths evaluated pixel by pixel.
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

#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "host/cast/gpu/convert/nv12_rows.h"
#include "host/cast/gpu/filters/color_grade.h"
#include "platform/gpu/device.h"

namespace {

using namespace platform::gpu;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The conversions do 8 frames a round and the colour grade a quarter of that, 2. Keep this a
// multiple of 4, or the bytes / 4 given for the grade pairs no longer matches their work.
constexpr int kFramesPerRound = 8;
constexpr size_t kLuma = size_t{kWidth} * kHeight;

// Largest difference of two byte runs.
int MaxDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// State shared by the four pairs: one source picture, held as a texture and as the plain bytes it
// was made from, and separate outputs for the different ways of doing the work. The timed methods
// fill the outputs; the Agrees methods compare what the last calls left there, so setUp() has to
// run first and an output has to be filled before it is compared.
struct PassBench {
  std::filesystem::path root;
  std::shared_ptr<Device> device;
  std::shared_ptr<Texture2D> frame;
  host::BgraToNv12 conv;
  host::ColorGrade grade;
  host::ColorGradeParams params{};
  std::vector<uint8_t> bgra, nv12, luma, chroma, graded, graded1;
  std::unique_ptr<host::ColorGradeTables> tables;
  SwsContext* sws = nullptr;
  bool ready = false;

  void setUp() {
    // Each pair passes this as its set-up, but the device, picture and buffers are built once.
    if (ready) return;
    ready = true;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-nv12-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("QEL_SYSTEM_ROOT", (root / "root").c_str(), 1);
    bgra.resize(kLuma * 4);
    // A desktop-like picture: gradients under blocks of flat colour, 8x8 each.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Dividing by 8 gives all pixels of a block the same hash, hence the same flat part of the
        // colour. The shift folds high bits into the low ones the channels take.
        uint32_t h = uint32_t(x / 8) * 0x9E3779B1u ^ uint32_t(y / 8) * 0x85EBCA77u;
        h ^= h >> 15;
        uint8_t* p = &bgra[(size_t(y) * kWidth + x) * 4];
        // No channel wraps past 255: blue reaches at most 127 + 1919 / 16 = 246, green 127 + 1079
        // / 10 = 234 and red 127 + 2998 / 24 = 251.
        p[0] = uint8_t((h & 127) + x / 16);
        p[1] = uint8_t(((h >> 8) & 127) + y / 10);
        p[2] = uint8_t(((h >> 16) & 127) + (x + y) / 24);
        p[3] = 255;
      }
    if (CreateDevice(0, 0, &device) != platform::S_OK) std::abort();
    TextureDesc d;
    d.width = kWidth;
    d.height = kHeight;
    d.format = FORMAT_B8G8R8A8_UNORM;
    d.bindFlags = kBindShaderResource | kBindRenderTarget;
    device->CreateTexture2D(d, bgra.data(), 0, &frame);
    if (!frame || !conv.Init(device, device->ImmediateContext(), kWidth, kHeight)) std::abort();
    host::ColorGradeSettings s;
    s.brR = s.brG = s.brB = 55;
    s.coR = s.coG = s.coB = 60;
    s.gaR = s.gaG = s.gaB = 90;
    s.vibR = s.vibG = s.vibB = 20;
    s.hue = 10;
    if (!grade.Init(device, device->ImmediateContext(), kWidth, kHeight)) std::abort();
    grade.SetGrade(s);
    params = host::MakeColorGradeParams(s);

    nv12.resize(kLuma * 3 / 2);
    luma.resize(kLuma);
    chroma.resize(kLuma / 2);
    graded.resize(kLuma * 4);
    graded1.resize(kLuma * 4);
    sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
    if (!sws) std::abort();
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range input (1), limited-range output (0), BT.709 on both sides; brightness 0, contrast
    // and saturation 1.0 in 16.16 fixed point. Without this call libswscale keeps its default
    // matrix, and the luma would not match the converter's.
    sws_setColorspaceDetails(sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
  }

  ~PassBench() {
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

  // The converter's row kernel alone on one thread, from the same memory.
  void convertOneThread() {
    for (int i = 0; i < kFramesPerRound; ++i)
      host::BgraToNv12Rows(bgra.data(), kWidth * 4, nv12.data(), kWidth, nv12.data() + kLuma, kWidth, kWidth, kHeight,
                           nullptr);
    bench::keep(nv12.data());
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

  // Both give the same samples within a code value or two (libswscale rounds its own
  // way and takes chroma at other places, which shows only at the blocks' edges); the
  // converter's result is the one its kernel gives on one thread.
  bool nv12Agrees() {
    // Fills nv12 here, because the first pair's timed sides never run the kernel alone. The
    // converter's output and swscale()'s buffers are read as their last calls left them.
    convertOneThread();
    const MappedSubresource out = RawAccess(conv.Output());
    int luma8 = 0, chroma8 = 0;
    for (int y = 0; y < kHeight; ++y)
      luma8 = std::max(luma8, MaxDiff(out.data + size_t{out.rowPitch} * y, &luma[size_t{kWidth} * y], kWidth));
    // Chroma inside the picture's 8x8 blocks, where a sample is taken does not matter.
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < kWidth / 2; ++x) {
        // A block covers 4 x 4 chroma samples; only positions 1 and 2 each way are compared, the
        // inner 2 x 2, whose neighbours have the same flat colour.
        if (y % 4 == 0 || y % 4 == 3 || x % 4 == 0 || x % 4 == 3) continue;
        const uint8_t* a = out.data + size_t{out.rowPitch} * (kHeight + y) + 2 * x;
        const uint8_t* b = &chroma[size_t{kWidth} * y + 2 * x];
        chroma8 = std::max({chroma8, std::abs(a[0] - b[0]), std::abs(a[1] - b[1])});
      }
    bool same = true;
    // Compares 1620 rows, luma then chroma, byte for byte. The texture is stepped by its own
    // pitch, which may exceed 1920, and only the 1920 picture bytes of a row count.
    for (int y = 0; y < kHeight * 3 / 2; ++y)
      same = same && std::memcmp(&nv12[size_t{kWidth} * y], out.data + size_t{out.rowPitch} * y, kWidth) == 0;
    std::fprintf(stderr, "NV12: luma within %d, chroma within %d of libswscale; the kernel on one thread %s\n",
                 luma8, chroma8, same ? "gives the same" : "differs");
    return luma8 <= 2 && chroma8 <= 2 && same;
  }

  void gradePass() {
    for (int i = 0; i < kFramesPerRound / 4; ++i) grade.Apply(frame.get());
    bench::keep(RawAccess(grade.Output()).data);
  }

  void gradeLoop() {
    for (int i = 0; i < kFramesPerRound / 4; ++i)
      for (size_t p = 0; p < graded.size(); p += 4) {
        const host::Rgb c = host::GradePixel(params, {bgra[p + 2] / 255.f, bgra[p + 1] / 255.f, bgra[p] / 255.f});
        graded[p] = host::ToUnorm8(c.b);
        graded[p + 1] = host::ToUnorm8(c.g);
        graded[p + 2] = host::ToUnorm8(c.r);
        graded[p + 3] = 255;
      }
    bench::keep(graded.data());
  }

  // The pass's row kernel alone on one thread, from the same memory.
  void gradeOneThread() {
    // Built on the first call and kept: params does not change after setUp(), so the tables stay
    // valid.
    if (!tables) tables = std::make_unique<host::ColorGradeTables>(host::MakeColorGradeTables(params));
    for (int i = 0; i < kFramesPerRound / 4; ++i)
      for (int y = 0; y < kHeight; ++y)
        host::GradeBgraRow(params, *tables, &bgra[size_t{kWidth} * 4 * y], &graded1[size_t{kWidth} * 4 * y], kWidth);
    bench::keep(graded1.data());
  }

  // The pass within one code value of the pixel-by-pixel maths, everywhere.
  bool gradeAgrees() {
    const MappedSubresource out = RawAccess(grade.Output());
    int worst = 0;
    for (int y = 0; y < kHeight; ++y)
      worst = std::max(worst, MaxDiff(out.data + size_t{out.rowPitch} * y, &graded[size_t{kWidth} * 4 * y],
                                      size_t{kWidth} * 4));
    // graded is the reference for the pass's output and the row kernel's alike, so one limit
    // covers both.
    for (size_t i = 0; i < graded.size(); ++i) worst = std::max(worst, std::abs(int(graded1[i]) - int(graded[i])));
    return worst <= 1;
  }
};

// Built on first use, so registering the pairs at program start creates no device or picture. It
// is destroyed at exit, which removes the temporary folder.
PassBench& state() {
  static PassBench s;
  return s;
}

bench::Register reg([] {
  // 8 x 1920 x 1080 x 4 = 66,355,200 bytes of BGRA input a round; the grade's 2 frames make
  // 16,588,800.
  const double bytes = double(kFramesPerRound) * kWidth * kHeight * 4;
  bench::Pair nv12{"BGRA to NV12 1920x1080", bytes, [] { state().convert(); }, [] { state().swscale(); },
                   [] { state().setUp(); }};
  nv12.check = [] { return state().nv12Agrees(); };
  bench::pairs().push_back(nv12);
  bench::Pair one{"BGRA to NV12 1920x1080, one thread", bytes, [] { state().convertOneThread(); },
                  [] { state().swscale(); }, [] { state().setUp(); }};
  one.check = [] { return state().nv12Agrees(); };
  bench::pairs().push_back(one);
  bench::Pair grade{"colour grade 1920x1080", bytes / 4, [] { state().gradePass(); }, [] { state().gradeLoop(); },
                    [] { state().setUp(); }};
  // The comma runs the row kernel first: gradeAgrees() also reads graded1, which this pair's timed
  // sides do not fill.
  grade.check = [] { return state().gradeOneThread(), state().gradeAgrees(); };
  bench::pairs().push_back(grade);
  bench::Pair gradeOne{"colour grade 1920x1080, one thread", bytes / 4, [] { state().gradeOneThread(); },
                       [] { state().gradeLoop(); }, [] { state().setUp(); }};
  // Here the timed sides leave the pass's output alone, so the pass runs before the comparison.
  gradeOne.check = [] { return state().gradePass(), state().gradeAgrees(); };
  bench::pairs().push_back(gradeOne);
});

}  // namespace
