// One 1920x1080 BGRA frame through a texture shared by name with a keyed mutex,
// as the display driver hands frames to a reader: the writer's AcquireSync(0) /
// CopyResource / ReleaseSync(1), then the reader's AcquireSync(1) / CopyResource
// into a private texture / ReleaseSync(0). The baseline is two plain memcpy of
// the same bytes.
#include "bench/pair_runner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/gpu/device.h"

namespace {

using namespace platform::gpu;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
// 1920 × 1080 × 4 = 8,294,400 bytes, the tightly packed size with no row padding. Starting from
// size_t keeps the whole product in that type.
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;
constexpr int kFramesPerRound = 32;

TextureDesc Bgra(uint32_t misc) {
  TextureDesc d;
  d.width = kWidth;
  d.height = kHeight;
  d.format = FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = kBindShaderResource | kBindRenderTarget;
  d.miscFlags = misc;
  return d;
}

// Holds both sides of the comparison. setUp must run first; throughShared then fills copy by way
// of the shared texture, memcpyOnly fills dst by way of mid, and check compares both results with
// src.
struct GpuBench {
  std::filesystem::path root;
  std::shared_ptr<Device> writer, reader;
  std::shared_ptr<Texture2D> frame, shared, opened, copy;
  std::unique_ptr<SharedHandle> handle;
  std::vector<uint8_t> src, mid, dst;

  void setUp() {
    // mkdtemp rewrites the X's in place, so it needs a mutable string. root is set only once the
    // folder exists, which lets the destructor take an empty root as nothing to remove.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-gpu-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("QEL_SYSTEM_ROOT", (root / "root").c_str(), 1);
    std::vector<uint8_t> pixels(kFrameBytes);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31);
    // Two devices, so the frame has to cross from one to the other through the named handle.
    if (CreateDevice(0, 0, &writer) != platform::S_OK || CreateDevice(0, 0, &reader) != platform::S_OK) std::abort();
    writer->CreateTexture2D(Bgra(0), pixels.data(), 0, &frame);
    writer->CreateTexture2D(Bgra(kMiscSharedKeyedMutex | kMiscSharedNtHandle), nullptr, 0, &shared);
    if (!frame || !shared) std::abort();
    if (shared->CreateSharedHandle("D:P(A;;GA;;;SY)(A;;GA;;;IU)", kSharedResourceRead | kSharedResourceWrite,
                                   "Global\\QelBenchFrame_1", &handle) != platform::S_OK)
      std::abort();
    // Read access is enough here, as the reader only copies out of this texture.
    if (reader->OpenSharedResourceByName("Global\\QelBenchFrame_1", kSharedResourceRead, &opened) != platform::S_OK)
      std::abort();
    reader->CreateTexture2D(Bgra(0), nullptr, 0, &copy);
    src = pixels;
    mid.assign(kFrameBytes, 0);
    dst.assign(kFrameBytes, 0);
  }

  ~GpuBench() {
    handle.reset();
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }

  // Every frame goes through both copies: a keyed mutex that cannot be taken ends the run.
  void throughShared() {
    // The key goes 0, 1, 0 within each frame, so every pass leaves it at 0 for the next frame and
    // the next round. Both sides take turns on one thread, so a timeout of 0 is enough: the key
    // wanted has just been released.
    KeyedMutex* in = shared->GetKeyedMutex();
    KeyedMutex* out = opened->GetKeyedMutex();
    for (int i = 0; i < kFramesPerRound; ++i) {
      if (in->AcquireSync(0, 0) != platform::S_OK) Fail("the writer could not take the keyed mutex");
      writer->ImmediateContext()->CopyResource(shared.get(), frame.get());
      if (in->ReleaseSync(1) != platform::S_OK) Fail("the writer could not release the keyed mutex");
      if (out->AcquireSync(1, 0) != platform::S_OK) Fail("the reader could not take the keyed mutex");
      reader->ImmediateContext()->CopyResource(copy.get(), opened.get());
      if (out->ReleaseSync(0) != platform::S_OK) Fail("the reader could not release the keyed mutex");
    }
    bench::keep(RawAccess(copy.get()).data);
  }

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "frame through shared texture: %s\n", what);
    std::abort();
  }

  // The reader's copy and the second buffer both hold the frame.
  bool check() {
    // Rows are compared one by one because the mapped rowPitch may be larger than the 7680 bytes
    // of pixels in a row, while src is packed.
    const MappedSubresource m = RawAccess(copy.get());
    for (uint32_t y = 0; y < kHeight; ++y)
      if (std::memcmp(m.data + size_t{m.rowPitch} * y, &src[size_t{kWidth} * 4 * y], size_t{kWidth} * 4) != 0)
        return false;
    // dst starts as zeros, so this holds only after memcpyOnly has run at least once. A debug
    // message from either device also fails the check.
    return writer->TakeDebugMessages().empty() && reader->TakeDebugMessages().empty() && dst == src;
  }

  // Two copies per frame match the two CopyResource calls, with mid in the place of the shared
  // texture.
  void memcpyOnly() {
    for (int i = 0; i < kFramesPerRound; ++i) {
      std::memcpy(mid.data(), src.data(), kFrameBytes);
      bench::keep(mid.data());
      std::memcpy(dst.data(), mid.data(), kFrameBytes);
      bench::keep(dst.data());
    }
  }
};

// Built on the first call, so registering the pair creates no devices or folders.
GpuBench& state() {
  static GpuBench s;
  return s;
}

bench::Register reg([] {
  // The byte count covers both copies of each frame: 2 × 32 × 8,294,400 = 530,841,600 per round,
  // the same for either side.
  bench::Pair pair{"frame through shared texture", 2.0 * kFramesPerRound * kFrameBytes,
                   [] { state().throughShared(); }, [] { state().memcpyOnly(); }, [] { state().setUp(); }};
  pair.check = [] { return state().check(); };
  bench::pairs().push_back(pair);
});

}  // namespace
