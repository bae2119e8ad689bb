// qel_x_capture_bench [rounds] [still seconds]: a 1920x1080 rectangle of an X server's root
// (a private Xvfb) captured and converted to NV12 per frame, on a screen that changes a little
// every frame. The project path is the platform's X capture (damage says the frame is due, MIT-SHM
// into the frame's texture, alpha set) and the cast's NV12 converter (its rows over up to 8
// threads, and on one thread); the baseline is a plain xcb_shm_get_image into its own segment and
// libswscale (BGR0 to NV12, BT.709, limited range) from there. Both run frame by frame in turn in
// one process, each round in another order; both sides' pixels are checked against the picture
// drawn, and their NV12 against each other. Then the still desktop: the capture loop at 60 Hz for
// the given seconds with nothing drawn, its CPU time (getrusage) and the X server's, and the images
// it fetched, beside the plain loop fetching and converting every tick.
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "bench/bench_figures.h"
#include "bench/converter_rig.h"
#include "bench/pair_runner.h"  // keep()
#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "host/cast/gpu/convert/nv12_rows.h"
#include "platform/display/x11/frames/x_capture.h"
#include "platform/gpu/device.h"
#include "tests/support/xvfb.h"

namespace {

namespace gpu = platform::gpu;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFramesPerRound = 8;
constexpr int kSquare = 16;
constexpr size_t kLuma = size_t{kWidth} * kHeight;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "qel_x_capture_bench: %s\n", what.c_str());
  std::exit(1);
}

void Sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

int MaxDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// The screen: a desktop-like picture of 8x8 blocks over gradients, and one square that moves
// every frame (on the blocks' grid, so every chroma sample inside a block stays flat).
struct Screen {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t window = 0;
  xcb_pixmap_t pristine = 0;
  xcb_gcontext_t gc = 0;
  std::vector<uint8_t> picture;  // B, G, R, 255
  int frame = 0, sqX = 0, sqY = 0;

  void Open(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) Fail("cannot connect to Xvfb");
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    picture.resize(kLuma * 4);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint32_t h = uint32_t(x / 8) * 0x9E3779B1u ^ uint32_t(y / 8) * 0x85EBCA77u;
        h ^= h >> 15;
        uint8_t* p = &picture[(size_t(y) * kWidth + x) * 4];
        p[0] = uint8_t((h & 127) + (x / 8 * 8) / 16);
        p[1] = uint8_t(((h >> 8) & 127) + (y / 8 * 8) / 10);
        p[2] = uint8_t(((h >> 16) & 127) + (x / 8 * 8 + y / 8 * 8) / 24);
        p[3] = 255;
      }
    window = xcb_generate_id(c);
    const uint32_t values[] = {1u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    pristine = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pristine, window, kWidth, kHeight);
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    // In bands that fit a request.
    const int band = 64;
    for (int y = 0; y < kHeight; y += band) {
      const int h = std::min(band, kHeight - y);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pristine, gc, kWidth, uint16_t(h), 0, int16_t(y), 0,
                    screen->root_depth, uint32_t(kWidth * 4 * h), &picture[size_t(y) * kWidth * 4]);
    }
    xcb_copy_area(c, pristine, window, gc, 0, 0, 0, 0, kWidth, kHeight);
    Sync(c);
  }

  // The square moves on (the old place shows the picture again); done when this returns.
  void Step() {
    xcb_copy_area(c, pristine, window, gc, int16_t(sqX), int16_t(sqY), int16_t(sqX), int16_t(sqY), kSquare, kSquare);
    ++frame;
    sqX = (frame * 40) % (kWidth - kSquare) / 8 * 8;
    sqY = (frame * 24) % (kHeight - kSquare) / 8 * 8;
    const uint32_t colour = 0x204060u + uint32_t(frame % 128) * 0x010101u;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{int16_t(sqX), int16_t(sqY), kSquare, kSquare};
    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
    Sync(c);
  }

  // What the screen shows now, as B, G, R, 255.
  std::vector<uint8_t> Expected() const {
    std::vector<uint8_t> e = picture;
    const uint32_t colour = 0x204060u + uint32_t(frame % 128) * 0x010101u;
    for (int y = sqY; y < sqY + kSquare; ++y)
      for (int x = sqX; x < sqX + kSquare; ++x) {
        uint8_t* p = &e[(size_t(y) * kWidth + x) * 4];
        p[0] = uint8_t(colour), p[1] = uint8_t(colour >> 8), p[2] = uint8_t(colour >> 16), p[3] = 255;
      }
    return e;
  }
};

// The platform's capture into the frame's texture and the cast's converter.
struct Project : bench::ConverterRig {
  xcb_connection_t* c = nullptr;
  platform::display::x11::XCapture cap;
  std::vector<uint8_t> bgra, nv12;  // the one-thread road
  uint64_t notDue = 0;

  void Open(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) Fail("cannot connect to Xvfb");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!cap.Init(c, screen, {0, 0, kWidth, kHeight})) Fail("capture: " + cap.Error());
    if (!cap.UsesShm()) Fail("the capture does not use MIT-SHM");
    if (!OpenConverter(kWidth, kHeight)) Fail("no device, frame or converter");
    bgra.resize(kLuma * 4);
    nv12.resize(kLuma * 3 / 2);
  }

  void Frame() {
    Sync(c);  // the drawing's damage has arrived (the baseline waits the same)
    if (!cap.Changed()) ++notDue;
    const gpu::MappedSubresource px = gpu::RawAccess(frame.get());
    if (!cap.Capture(px.data, px.rowPitch)) Fail("capture: " + cap.Error());
    conv.Convert(frame.get());
    bench::keep(gpu::RawAccess(conv.Output()).data);
  }

  void CaptureOnly() {
    Sync(c);
    if (!cap.Changed()) ++notDue;
    if (!cap.Capture(bgra.data(), kWidth * 4)) Fail("capture: " + cap.Error());
    bench::keep(bgra.data());
  }

  void FrameOneThread() {
    Sync(c);
    if (!cap.Changed()) ++notDue;
    if (!cap.Capture(bgra.data(), kWidth * 4)) Fail("capture: " + cap.Error());
    host::BgraToNv12Rows(bgra.data(), kWidth * 4, nv12.data(), kWidth, nv12.data() + kLuma, kWidth, kWidth, kHeight,
                         nullptr);
    bench::keep(nv12.data());
  }

  // The 60 Hz loop on a still screen: a frame only when one is due.
  void StillTick() {
    if (!cap.Changed()) return;
    const gpu::MappedSubresource px = gpu::RawAccess(frame.get());
    if (!cap.Capture(px.data, px.rowPitch)) Fail("capture: " + cap.Error());
    conv.Convert(frame.get());
  }
};

// The plain way: one MIT-SHM segment, GetImage into it, libswscale from it.
struct Baseline {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_shm_seg_t seg = 0;
  uint8_t* shm = nullptr;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> luma, chroma;
  uint64_t images = 0;

  void Open(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) Fail("cannot connect to Xvfb");
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const int id = shmget(IPC_PRIVATE, kLuma * 4, IPC_CREAT | 0600);
    if (id < 0) Fail("shmget");
    shm = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    seg = xcb_generate_id(c);
    xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0));
    shmctl(id, IPC_RMID, nullptr);
    if (e) Fail("MIT-SHM attach");
    sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
    if (!sws) Fail("sws_getContext");
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
    luma.resize(kLuma);
    chroma.resize(kLuma / 2);
  }

  void Image() {
    Sync(c);
    std::free(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr));
    ++images;
    bench::keep(shm);
  }

  void Frame() {
    Image();
    const uint8_t* src[1] = {shm};
    const int srcStride[1] = {kWidth * 4};
    uint8_t* dst[2] = {luma.data(), chroma.data()};
    const int dstStride[2] = {kWidth, kWidth};
    sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride);
    bench::keep(luma.data());
  }
};

// Luma and chroma (inside the 8x8 blocks) of the project's NV12 against libswscale's.
void CompareNv12(const uint8_t* y, uint32_t yPitch, const uint8_t* uv, uint32_t uvPitch, const Baseline& b,
                 int* lumaDiff, int* chromaDiff) {
  *lumaDiff = *chromaDiff = 0;
  for (int r = 0; r < kHeight; ++r)
    *lumaDiff = std::max(*lumaDiff, MaxDiff(y + size_t{yPitch} * r, &b.luma[size_t{kWidth} * r], kWidth));
  for (int r = 0; r < kHeight / 2; ++r)
    for (int x = 0; x < kWidth / 2; ++x) {
      if (r % 4 == 0 || r % 4 == 3 || x % 4 == 0 || x % 4 == 3) continue;
      const uint8_t* a = uv + size_t{uvPitch} * r + 2 * x;
      const uint8_t* s = &b.chroma[size_t{kWidth} * r + 2 * x];
      *chromaDiff = std::max({*chromaDiff, std::abs(a[0] - s[0]), std::abs(a[1] - s[1])});
    }
}

// Both sides' pixels are what the screen shows; their NV12 agree.
enum class Road { kThreads, kOneThread, kCaptureOnly };

bool Check(Screen& screen, Project& p, Baseline& b, Road road) {
  const bool oneThread = road != Road::kThreads;
  const std::vector<uint8_t> want = screen.Expected();
  const gpu::MappedSubresource tex = gpu::RawAccess(p.frame.get());
  int projectPx = 0, baselinePx = 0;
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* w = &want[size_t(y) * kWidth * 4];
    const uint8_t* mine = oneThread ? &p.bgra[size_t(y) * kWidth * 4] : tex.data + size_t{tex.rowPitch} * y;
    projectPx = std::max(projectPx, MaxDiff(mine, w, size_t{kWidth} * 4));
    for (int x = 0; x < kWidth; ++x)  // the baseline's fourth byte is the server's own
      baselinePx = std::max(baselinePx, MaxDiff(b.shm + (size_t(y) * kWidth + x) * 4, w + size_t(x) * 4, 3));
  }
  int lumaDiff = 0, chromaDiff = 0;
  if (road == Road::kCaptureOnly) {
    std::printf("  check: project pixels within %d of the screen, baseline within %d; frames not due %llu\n", projectPx,
                baselinePx, static_cast<unsigned long long>(p.notDue));
    return projectPx == 0 && baselinePx == 0 && p.notDue == 0;
  }
  if (road == Road::kOneThread) {
    CompareNv12(p.nv12.data(), kWidth, p.nv12.data() + kLuma, kWidth, b, &lumaDiff, &chromaDiff);
  } else {
    const gpu::MappedSubresource out = gpu::RawAccess(p.conv.Output());
    CompareNv12(out.data, out.rowPitch, out.data + size_t{out.rowPitch} * kHeight, out.rowPitch, b, &lumaDiff,
                &chromaDiff);
  }
  std::printf("  check: project pixels within %d of the screen, baseline within %d; NV12 luma within %d, chroma "
              "within %d of libswscale; frames not due %llu\n",
              projectPx, baselinePx, lumaDiff, chromaDiff, static_cast<unsigned long long>(p.notDue));
  return projectPx == 0 && baselinePx == 0 && lumaDiff <= 1 && chromaDiff <= 1 && p.notDue == 0;
}

double Seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Machine() {
  std::printf("CPU: %s, %ld cores, load average %s\n", bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              bench::LoadAverage().c_str());
}

// Frame by frame in turn, the screen stepped before each; the order swaps every round.
void RunPair(const char* name, int rounds, Screen& screen, Project& p, Baseline& b, Road road) {
  auto projectFrame = [&] {
    if (road == Road::kThreads) p.Frame();
    if (road == Road::kOneThread) p.FrameOneThread();
    if (road == Road::kCaptureOnly) p.CaptureOnly();
  };
  auto baselineFrame = [&] { road == Road::kCaptureOnly ? b.Image() : b.Frame(); };
  auto project = [&] {
    for (int i = 0; i < kFramesPerRound; ++i) {
      screen.Step();
      projectFrame();
    }
  };
  auto baseline = [&] {
    for (int i = 0; i < kFramesPerRound; ++i) {
      screen.Step();
      baselineFrame();
    }
  };
  // The drawing's own cost, which both sides carry.
  auto steps = [&] {
    for (int i = 0; i < kFramesPerRound; ++i) screen.Step();
  };
  project();
  baseline();
  bench::Series ps, bs, ss;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      ps.v.push_back(Seconds(project));
      bs.v.push_back(Seconds(baseline));
    } else {
      bs.v.push_back(Seconds(baseline));
      ps.v.push_back(Seconds(project));
    }
    ss.v.push_back(Seconds(steps));
  }
  // The last frame of each, on the same screen.
  screen.Step();
  projectFrame();
  baselineFrame();
  const bool ok = Check(screen, p, b, road);
  const double perFrame = 1e3 / kFramesPerRound;
  std::printf("%-44s project %6.2f ms, baseline %6.2f ms a frame (drawing %4.2f ms of each), ratio %.2f\n", name,
              ps.Median() * perFrame, bs.Median() * perFrame, ss.Median() * perFrame, bs.Median() / ps.Median());
  if (!ok) Fail(std::string(name) + " FAILED its check");
}

// A loop at 60 Hz for the given seconds; the process's and the server's CPU seconds it took.
void Still(const char* name, double seconds, pid_t server, const std::function<void()>& tick,
           const std::function<uint64_t()>& images) {
  const uint64_t images0 = images();
  const double cpu0 = bench::CpuSeconds(), server0 = bench::ProcessCpuSeconds(server);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const int ticks = int(seconds * 60);
  for (int i = 0; i < ticks; ++i) {
    tick();
    next.tv_nsec += 16666667;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  const double cpu = bench::CpuSeconds() - cpu0, srv = bench::ProcessCpuSeconds(server) - server0;
  std::printf("%-44s %d ticks in %.0f s: %.1f ms of CPU (%.3f %% of a core), X server %.1f ms; %llu images\n", name,
              ticks, seconds, cpu * 1e3, cpu / seconds * 100, srv * 1e3,
              static_cast<unsigned long long>(images() - images0));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const double still = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 5.0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-x-capture-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Fail("temporary folder");
  ::setenv("QEL_SYSTEM_ROOT", (std::filesystem::path(tmpl) / "root").c_str(), 1);
  testing_support::PrivateXvfb xvfb;
  if (!xvfb.Start("1920x1080x24")) Fail(xvfb.Error());
  Machine();
  Screen screen;
  screen.Open(xvfb.Display());
  Project p;
  p.Open(xvfb.Display());
  Baseline b;
  b.Open(xvfb.Display());

  RunPair("X capture + NV12 1920x1080 (converter threads)", rounds, screen, p, b, Road::kThreads);
  RunPair("X capture + NV12 1920x1080, one thread", rounds, screen, p, b, Road::kOneThread);
  RunPair("X capture alone (BGRA, alpha set)", rounds, screen, p, b, Road::kCaptureOnly);

  // Still: whatever the drawing left is taken first, then nothing changes.
  Sync(p.c);
  p.StillTick();
  Still("still desktop, X capture loop", still, xvfb.Pid(), [&] { p.StillTick(); },
        [&] { return p.cap.ImageRequests(); });
  Still("still desktop, plain loop (GetImage + swscale)", still, xvfb.Pid(), [&] { b.Frame(); },
        [&] { return b.images; });
  Machine();

  sws_freeContext(b.sws);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
