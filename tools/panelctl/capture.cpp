// capture-test (frames from the shared texture) and cursor-info.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/display/topology.h"
#include "platform/gpu/device.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"
#include "tools/panelctl/panelctl.h"

namespace panelctl {

namespace vdd = platform::vdd;
namespace gpu = platform::gpu;

namespace {

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The high-resolution counter and its ticks per second.
int64_t Counter() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
// Ticks per second is the inverse of the clock's period, which is num/den seconds: a period of
// 1/1000000000 gives 1000000000. Both parts are compile-time constants, so Counter() differences
// can be compared with seconds * kCounterFrequency in whole ticks.
constexpr int64_t kCounterFrequency =
    std::chrono::steady_clock::period::den / std::chrono::steady_clock::period::num;

// A failed request leaves the previous reply in place.
bool GetCapture(platform::DeviceHandle& dev, VddCaptureInfo* info) {
  return Ioctl(dev, vdd::kIoctlGetCapture, nullptr, 0, info, sizeof *info);
}

// Everything after the device is open; the caller stops sharing afterwards.
int RunCaptureTest(platform::DeviceHandle& dev, long seconds) {
  vdd::VddCaptureRequest start{1, 0};
  if (!Ioctl(dev, vdd::kIoctlStartCapture, &start, sizeof start, nullptr, 0)) {
    std::fprintf(stderr, "START_CAPTURE that bai: %lu (driver caps < 5?)\n", static_cast<unsigned long>(LastError()));
    return 1;
  }

  VddCaptureInfo info;
  // The polling below can end on a failed request before a single reply has arrived; the zero fill
  // gives the state check after the loop a defined value to read.
  std::memset(&info, 0, sizeof info);
  const uint64_t waitStart = TickMs();
  bool redrawn = false;
  for (;;) {
    if (!GetCapture(dev, &info)) {
      std::fprintf(stderr, "GET_CAPTURE that bai: %lu\n", static_cast<unsigned long>(LastError()));
      break;
    }
    // The state is tested before the time limit, so a reply that turns ready on the last poll
    // still counts.
    if (info.state == vdd::kCaptureReady) break;
    const uint64_t waited = TickMs() - waitStart;
    // The redraw is requested once, at the first poll 200 ms or more after the wait began. The
    // flag keeps the later polls, about 10 ms apart, from repeating it.
    if (waited >= 200 && !redrawn) {
      redrawn = true;
      platform::display::RequestRedraw();
    }
    if (waited >= 3000) break;
    SleepMs(10);
  }
  // A failed request and the 3 s limit both leave the loop with a state that is not ready, and
  // both end here.
  if (info.state != vdd::kCaptureReady) {
    std::fprintf(stderr, "Khong co texture sau 3 s (man ao da cam chua?)\n");
    PrintCaptureInfo(info);
    return 1;
  }
  PrintCaptureInfo(info);
  // Later GetCapture calls overwrite info. This copy keeps the generation and counters from the
  // moment the texture became ready, for the comparisons below.
  const VddCaptureInfo baseline = info;
  // Packs the two halves into the 64-bit form that the adapter list uses: high 1 and low 0x2a give
  // 0x10000002a.
  const uint64_t luid = (static_cast<uint64_t>(static_cast<uint32_t>(baseline.gpuHigh)) << 32) | baseline.gpuLow;

  bool found = false;
  gpu::AdapterDesc1 desc;
  for (uint32_t i = 0; platform::Succeeded(gpu::EnumAdapters1(i, &desc)); ++i) {
    if (desc.luid == luid) {
      found = true;
      break;
    }
    // Each lookup starts from an empty description, so nothing from the previous adapter carries
    // over.
    desc = {};
  }
  if (!found) {
    std::fprintf(stderr, "Khong thay GPU %x:%08x\n", static_cast<uint32_t>(baseline.gpuHigh), baseline.gpuLow);
    return 1;
  }

  std::shared_ptr<gpu::Device> device;
  // The device must be on the GPU that holds the shared texture, because Direct3D cannot open a
  // shared resource from another adapter. That is why the LUID is matched first instead of taking
  // the default adapter.
  platform::HResult hr = gpu::CreateDevice(luid, gpu::kCreateBgraSupport, &device);
  if (platform::Failed(hr) || !device) {
    std::fprintf(stderr, "D3D11CreateDevice loi 0x%08x\n", static_cast<uint32_t>(hr));
    return 1;
  }
  std::shared_ptr<gpu::Texture2D> shared;
  hr = device->OpenSharedResourceByName(Utf16Field(baseline.name, std::size(baseline.name)),
                                        gpu::kSharedResourceRead | gpu::kSharedResourceWrite, &shared);
  if (platform::Failed(hr) || !shared) {
    std::fprintf(stderr,
                 "OpenSharedResourceByName loi 0x%08x (0x80070005 = DACL / namespace; 0x80070002 = khong thay ten)\n",
                 static_cast<uint32_t>(hr));
    return 1;
  }
  gpu::KeyedMutex* mutex = shared->GetKeyedMutex();
  if (!mutex) {
    std::fprintf(stderr, "Texture khong co keyed mutex\n");
    return 1;
  }
  gpu::TextureDesc copyDesc = shared->Desc();
  // The destination keeps the size and layout of the shared texture but drops its sharing flags,
  // so it is a private texture with no keyed mutex of its own.
  copyDesc.bindFlags = gpu::kBindShaderResource;
  copyDesc.miscFlags = 0;
  // A typeless format is given a concrete one of the same family; CopyResource accepts that pair
  // because the bits are laid out alike.
  if (copyDesc.format == gpu::FORMAT_B8G8R8A8_TYPELESS) copyDesc.format = gpu::FORMAT_B8G8R8A8_UNORM;
  std::shared_ptr<gpu::Texture2D> copy;
  if (platform::Failed(device->CreateTexture2D(copyDesc, nullptr, 0, &copy)) || !copy) {
    std::fprintf(stderr, "Khong tao duoc texture dich\n");
    return 1;
  }
  std::printf("Mo texture OK: %ux%u format=%u \u2014 doc khung %ld s (di chuot / mo cua so tren man ao)...\n",
              copyDesc.width, copyDesc.height, static_cast<uint32_t>(copyDesc.format), seconds);
  // The loop below can run for minutes without printing, so the message is pushed out first, even
  // when stdout is a pipe.
  std::fflush(stdout);

  gpu::DeviceContext* ctx = device->ImmediateContext();
  uint64_t frames = 0, emptyWaits = 0;
  bool failed = false;
  const int64_t counterStart = Counter();
  int64_t counterNow = counterStart;
  uint64_t lastCheck = TickMs();
  // The time is checked between waits, and one wait lasts up to 100 ms, so the run can go slightly
  // past the requested seconds.
  while ((counterNow = Counter()) - counterStart < seconds * kCounterFrequency) {
    hr = mutex->AcquireSync(vdd::kKeyFrameReady, 100);
    // The timeout is sorted out before the general failure test. It means that no frame came
    // within 100 ms and the mutex is not held, so this pass must neither copy nor release; an idle
    // screen only raises the count.
    if (hr == gpu::HR_WAIT_TIMEOUT) {
      ++emptyWaits;
    } else if (platform::Failed(hr)) {
      std::fprintf(stderr, "AcquireSync loi 0x%08x\n", static_cast<uint32_t>(hr));
      failed = true;
      break;
    } else {
      ctx->CopyResource(copy.get(), shared.get());
      // The release comes after the copy, because from here the texture may be written again. It
      // uses a different key from the acquire, so the next acquire succeeds only once a new frame
      // has been handed over.
      mutex->ReleaseSync(vdd::kKeyFreeForDriver);
      ++frames;
    }
    // About once a second the capture state is read again. A new generation means the driver has
    // rebuilt the texture, so the one opened here no longer receives frames and the test ends as
    // failed. The request is the same one capture-info sends, which keeps the driver from
    // switching capture off after 5 s.
    if (TickMs() - lastCheck >= 1000) {
      lastCheck = TickMs();
      if (GetCapture(dev, &info) && info.gen != baseline.gen) {
        std::printf("Generation doi %u -> %u (driver dung lai texture: doi co / GPU / rut man)\n", baseline.gen,
                    info.gen);
        failed = true;
        break;
      }
    }
  }
  // counterNow is the value from the last loop test. With 300 frames in 5.0 s the rate is 60.0
  // fps.
  const double elapsed = static_cast<double>(counterNow - counterStart) / static_cast<double>(kCounterFrequency);
  GetCapture(dev, &info);
  const double fps = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0;
  std::printf("Ket qua: %llu khung trong %.1f s (%.1f fps), %llu lan cho 100 ms khong co khung\n",
              static_cast<unsigned long long>(frames), elapsed, fps, static_cast<unsigned long long>(emptyWaits));
  // The driver's counters are subtracted only within one generation: 120 at the start and 420 now
  // print as 300 frames copied during the test.
  if (info.gen == baseline.gen)
    std::printf("  driver chep %llu khung, bo %u khung vi app dang giu texture\n",
                static_cast<unsigned long long>(info.frames - baseline.frames), info.droppedBusy - baseline.droppedBusy);
  return frames > 0 && !failed ? 0 : 1;
}

void PrintCursorInfo(const vdd::VddCursorInfo& c) {
  // A missing "supported" flag prints nothing, while the visible and shape flags print a word
  // either way.
  std::printf(
      "GET_CURSOR: flags=%s%s%s pos=%d,%d hot=%u,%u shapeId=%u type=%u %ux%u pitch=%u updates=%llu "
      "lastStatus=0x%08x\n",
      (c.flags & vdd::kCursorSupported) ? "supported " : "", (c.flags & vdd::kCursorVisible) ? "visible " : "hidden ",
      (c.flags & vdd::kCursorShapePresent) ? "shape" : "no-shape", c.x, c.y, c.hotX, c.hotY, c.shapeId, c.type,
      c.width, c.height, c.pitch, static_cast<unsigned long long>(c.updates), c.lastStatus);
  if (c.event[0] != 0) std::printf("  event=%s\n", Utf16Field(c.event, std::size(c.event)).c_str());
}

// Unlike GetCapture, this clears the reply first, so the caller must not expect older values after
// a failure.
bool GetCursor(platform::DeviceHandle& dev, vdd::VddCursorInfo* c) {
  std::memset(c, 0, sizeof *c);
  return Ioctl(dev, vdd::kIoctlGetCursor, nullptr, 0, c, sizeof *c);
}

}  // namespace

// The length defaults to 5 s and is held to 1..600: "900" runs for 600 s, and text that is not a
// number parses as 0 and runs for 1 s.
int CmdCaptureTest(int argc, char** argv) {
  long seconds = argc >= 1 ? SecondsArg(argv[0]) : 5;
  if (seconds < 1) seconds = 1;
  if (seconds > 600) seconds = 600;
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  const int result = RunCaptureTest(*dev, seconds);
  vdd::VddCaptureRequest stop{1, 0};
  // Sent whatever the test returned, so its early returns need no cleanup of their own. The
  // outcome of this request does not change the exit code.
  Ioctl(*dev, vdd::kIoctlStopCapture, &stop, sizeof stop, nullptr, 0);
  return result;
}

// Without an argument, or with one that is zero or negative, the state is printed once. A positive
// argument then watches for changes for that many seconds, at most 600.
int CmdCursorInfo(int argc, char** argv) {
  long seconds = argc >= 1 ? SecondsArg(argv[0]) : 0;
  if (seconds > 600) seconds = 600;
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  vdd::VddCursorInfo cur;
  if (!GetCursor(*dev, &cur)) {
    std::fprintf(stderr, "GET_CURSOR that bai: %lu (driver caps < 6?)\n", static_cast<unsigned long>(LastError()));
    return 1;
  }
  PrintCursorInfo(cur);
  if (seconds <= 0) return 0;

  std::unique_ptr<platform::NamedEvent> event;
  if (cur.event[0] != 0) {
    int error = 0;
    event = platform::NamedEvent::Open(Utf16Field(cur.event, std::size(cur.event)), platform::security::kGenericExecute,
                                       &error);
    // Stores the code of the failed open so that the message below can read it through
    // LastError().
    if (!event) SetLastError(error);
  }
  if (!event) std::printf("  (khong mo duoc event %lu -> poll 50 ms)\n", static_cast<unsigned long>(LastError()));
  std::fflush(stdout);

  const uint64_t start = TickMs();
  uint64_t seen = cur.updates;
  while (TickMs() - start < static_cast<uint64_t>(seconds) * 1000) {
    // Both branches pause for at most about 50 ms. The result of the wait is not used: the update
    // counter decides whether something changed, so a missed or spurious signal costs nothing more
    // than one read.
    if (event)
      event->Wait(50);
    else
      SleepMs(50);
    if (!GetCursor(*dev, &cur)) break;
    if (cur.updates == seen) continue;
    seen = cur.updates;
    std::printf("  +%5llu ms ", static_cast<unsigned long long>(TickMs() - start));
    PrintCursorInfo(cur);
    std::fflush(stdout);
    // Limits the output to about 20 entries a second. Updates during the pause are merged into the
    // next entry, which shows the newest state.
    SleepMs(50);
  }
  return 0;
}

}  // namespace panelctl
