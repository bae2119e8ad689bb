// qel_x_cast_latency WxH+X+Y TABLET_TIMES [seconds] [busy threads]: how soon a change of the X
// root shows at the far end, QEL's cast beside a plain pipeline, on the X server in $DISPLAY.
// bench/x_cast_latency.sh runs it while QEL casts that rectangle (the tablet's monitor) to an
// emulated tablet that writes every painted frame number it decodes, with the time, to
// TABLET_TIMES (qel-device-emulator --screen-times).
//
// 60 times a second the root is changed on that monitor: a block moves and takes a new colour,
// and the frame number is painted as the test desktop's barcode (top-left 64x8). The plain
// pipeline is ffmpeg's x11grab of the same rectangle at 60 frames/s into libx264 (ultrafast,
// zerolatency), its stream decoded here by the same decoder the tablet uses. A change's latency
// is from the moment the X server has drawn it to the first decoded picture that shows it (or a
// later one); frames/s counts the distinct changes pictures showed. A quiet phase, then one with
// the given number of busy threads (30) in a session of their own; each phase warms up 2 s and
// measures for the given seconds (20). The CPU and the load are printed beside the figures.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench/bench_figures.h"
#include "tests/emulator/media/video_decoder.h"

extern char** environ;

namespace {

constexpr int kWarmupSeconds = 2;
constexpr int kRate = 60;
constexpr int kBlockW = 320, kBlockH = 180;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "qel_x_cast_latency: %s\n", what.c_str());
  std::exit(1);
}

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The painter and the plain side's decoder stand for the user's hand and the tablet's own
// processor: real-time where the process may, so that the load measured against does not
// slow the measuring. What runs on the PC (ffmpeg, the busy threads) starts at normal priority.
bool MeasureAtRealtime() {
  sched_param p{};
  p.sched_priority = 5;
  return ::sched_setscheduler(0, SCHED_RR, &p) == 0;
}

// Children at normal priority, whatever the spawning thread runs at.
struct NormalSpawn {
  NormalSpawn() {
    posix_spawnattr_init(&attr);
    sched_param p{};
    posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attr, &p);
  }
  ~NormalSpawn() { posix_spawnattr_destroy(&attr); }
  void Flags(short more) { posix_spawnattr_setflags(&attr, short(POSIX_SPAWN_SETSCHEDULER | more)); }
  posix_spawnattr_t attr;
};

struct Seen {
  uint64_t counter;
  int64_t us;
};

// The root of the monitor, changed frame by frame.
class Painter {
 public:
  Painter(int w, int h, int x, int y) : w_(w), h_(h), x_(x), y_(y) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) Fail("no X server in DISPLAY");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(c_); }

  // Draws frame n; the time once the server has drawn it.
  int64_t Paint(uint64_t n) {
    const int bx = x_ + 64 + int(n * 12 % uint64_t(std::max(1, w_ - kBlockW - 64)));
    const int by = y_ + 16 + int(n * 7 % uint64_t(std::max(1, h_ - kBlockH - 16)));
    Fill(0x202428u, {{int16_t(prevX_), int16_t(prevY_), kBlockW, kBlockH}});
    Fill(0x3050a0u + uint32_t(n % 64) * 0x030201u, {{int16_t(bx), int16_t(by), kBlockW, kBlockH}});
    prevX_ = bx, prevY_ = by;
    // The barcode: a set bit is white above black, a clear one black above white.
    Fill(0x000000u, {{int16_t(x_), int16_t(y_), 64, 8}});
    std::vector<xcb_rectangle_t> bits;
    for (int b = 0; b < 64; ++b) bits.push_back({int16_t(x_ + b), int16_t(y_ + ((n >> b) & 1 ? 0 : 4)), 1, 4});
    Fill(0xffffffu, bits);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return WallUs();
  }

  void Clear() {
    Fill(0x202428u, {{int16_t(x_), int16_t(y_), uint16_t(w_), uint16_t(h_)}});
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  void Fill(uint32_t colour, const std::vector<xcb_rectangle_t>& r) {
    if (r.empty()) return;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    xcb_poly_fill_rectangle(c_, root_, gc_, uint32_t(r.size()), r.data());
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  int w_, h_, x_, y_;
  int prevX_ = 0, prevY_ = 0;
};

// ffmpeg's x11grab + libx264 on the same rectangle, its stream decoded as the tablet decodes.
class PlainPipeline {
 public:
  PlainPipeline(int w, int h, int x, int y) {
    int out[2];
    if (::pipe(out) != 0) Fail("pipe");
    const char* display = std::getenv("DISPLAY");
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string input = std::string(display ? display : ":0") + "+" + std::to_string(x) + "," + std::to_string(y);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab",
                                      "-draw_mouse", "0", "-framerate", std::to_string(kRate), "-video_size", size,
                                      "-i", input, "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                      "-bsf:v", "dump_extra", "-flush_packets", "1", "-f", "nut", "pipe:1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    NormalSpawn normal;
    normal.Flags(0);
    if (posix_spawnp(&pid_, "ffmpeg", &fa, &normal.attr, argv.data(), environ) != 0) Fail("cannot start ffmpeg");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    fd_ = out[0];
    thread_ = std::thread([this] { Receive(); });
  }
  ~PlainPipeline() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    thread_.join();
    ::close(fd_);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Receive() {
    MeasureAtRealtime();
    AVFormatContext* fmt = nullptr;
    const std::string url = "pipe:" + std::to_string(fd_);
    if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return;
    emu::media::VideoDecoder decoder("h264");
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      const std::string unit(reinterpret_cast<const char*>(pkt->data), size_t(pkt->size));
      av_packet_unref(pkt);
      for (const auto& pic : decoder.Decode(unit)) {
        const auto n = emu::media::ReadPaintedCounter(pic);
        if (!n) continue;
        std::lock_guard lock(mu_);
        if (seen_.empty() || seen_.back().counter != *n) seen_.push_back({*n, WallUs()});
      }
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::vector<Seen> ReadTimes(const std::string& path) {
  std::vector<Seen> out;
  std::ifstream in(path);
  Seen s{};
  while (in >> s.counter >> s.us) out.push_back(s);
  return out;
}

// Threads that spin until killed, in a session of their own (this program again, --busy N).
pid_t StartBusy(int threads) {
  NormalSpawn normal;
  normal.Flags(POSIX_SPAWN_SETSID);
  std::string self = "/proc/self/exe", flag = "--busy", n = std::to_string(threads);
  char* argv[] = {self.data(), flag.data(), n.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, &normal.attr, argv, environ) != 0) Fail("cannot start the busy threads");
  return pid;
}

struct Figures {
  double median = 0, p90 = 0, fps = 0;
  int changes = 0, shown = 0;
};

// Each change painted in the window: the first picture showing it or a later one.
Figures Measure(const std::vector<std::pair<uint64_t, int64_t>>& painted, std::vector<Seen> seen, double seconds) {
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.us < b.us; });
  Figures f;
  bench::Series lat;
  const uint64_t first = painted.front().first, last = painted.back().first;
  for (const auto& [n, at] : painted) {
    ++f.changes;
    for (const Seen& s : seen)
      if (s.counter >= n && s.us >= at) {
        lat.v.push_back(double(s.us - at) / 1000.0);
        break;
      }
  }
  for (const Seen& s : seen)
    if (s.counter >= first && s.counter <= last) ++f.shown;
  f.median = lat.Median();
  f.p90 = lat.At(0.9);
  f.fps = f.shown / seconds;
  return f;
}

void Machine(const char* when) {
  std::printf("%s: CPU %s, %ld cores, load average %s\n", when, bench::CpuModel().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), bench::LoadAverage().c_str());
}

void Row(const char* phase, const char* side, const Figures& f) {
  std::printf("  %-30s %-44s median %6.1f ms  p90 %6.1f ms  %5.1f frames/s  (%d of %d changes measured)\n", phase,
              side, f.median, f.p90, f.fps, f.shown, f.changes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--busy") == 0) bench::SpinForever(std::max(1, std::atoi(argv[2])));
  int w = 0, h = 0, x = 0, y = 0;
  if (argc < 3 || std::sscanf(argv[1], "%dx%d+%d+%d", &w, &h, &x, &y) != 4 || w < 64 || h < 64) {
    std::fprintf(stderr, "usage: qel_x_cast_latency WxH+X+Y TABLET_TIMES [seconds] [busy threads]\n");
    return 2;
  }
  const std::string tabletTimes = argv[2];
  const int seconds = argc > 3 ? std::max(3, std::atoi(argv[3])) : 20;
  const int busyThreads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 30;
  av_log_set_level(AV_LOG_ERROR);
  std::printf("measuring ends (painter, decoders) %s\n",
              MeasureAtRealtime() ? "at SCHED_RR 5" : "at normal priority (SCHED_RR not permitted)");
  Painter painter(w, h, x, y);
  painter.Clear();
  std::printf("change of the X root on a %dx%d monitor -> first decoded picture showing it, %d changes/s\n", w, h,
              kRate);
  uint64_t counter = 1000;
  for (const bool busy : {false, true}) {
    const std::string phase = busy ? std::to_string(busyThreads) + " busy threads (own session)" : "quiet";
    const pid_t load = busy ? StartBusy(busyThreads) : -1;
    if (busy) std::this_thread::sleep_for(std::chrono::seconds(1));
    Machine(("before " + phase).c_str());
    std::vector<std::pair<uint64_t, int64_t>> painted;
    {
      PlainPipeline plain(w, h, x, y);
      timespec next{};
      clock_gettime(CLOCK_MONOTONIC, &next);
      const int frames = (kWarmupSeconds + seconds) * kRate;
      for (int i = 0; i < frames; ++i) {
        const int64_t at = painter.Paint(++counter);
        if (i >= kWarmupSeconds * kRate) painted.emplace_back(counter, at);
        next.tv_nsec += 1000000000 / kRate;
        if (next.tv_nsec >= 1000000000) {
          next.tv_nsec -= 1000000000;
          ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      }
      // The last changes reach both ends, and the tablet's file is written again.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      Machine(("after " + phase).c_str());
      const Figures qel = Measure(painted, ReadTimes(tabletTimes), seconds);
      const Figures base = Measure(painted, plain.seen(), seconds);
      Row(phase.c_str(), "QEL -> tablet", qel);
      Row(phase.c_str(), "x11grab + libx264 ultrafast zerolatency", base);
      if (qel.shown == 0) Fail("no change reached the tablet (" + tabletTimes + ")");
      if (base.shown == 0) Fail("no change came through the plain pipeline");
    }
    if (load > 0) {
      ::kill(load, SIGKILL);
      int status = 0;
      ::waitpid(load, &status, 0);
    }
  }
  return 0;
}
