// qel_gnome_cast_latency TABLET_TIMES QEL_PID HOST_PID MUTTER_PID KBPS [seconds] [busy threads]
//   [runs] [changes/s]: how soon a change of a GNOME desktop shows at the far end, QEL's cast beside a
// plain pipeline, on the GNOME session of $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR.
// bench/gnome_cast_latency.sh runs it while QEL casts the tablet's monitor (the session's second
// one) to an emulated tablet that writes every painted frame number it decodes, with the time, to
// TABLET_TIMES (qel-device-emulator --screen-times).
//
// A fullscreen GTK 4 window on that monitor (bench/gnome_changes.py) takes a new colour the given
// number of times a second (20) and paints the change's number as the test desktop's barcode;
// a change is painted once its frame has gone to mutter. The plain pipeline is mutter's
// RecordMonitor of the same monitor (plain GDBus calls, no cursor) -> pipewiresrc -> videoconvert
// -> x264enc tune=zerolatency speed-preset=ultrafast at the cast's bit rate (KBPS; x264enc's own
// 2048 kbit/s blurs the barcode of most pictures), its stream decoded here by the decoder the
// tablet uses. A change's latency is from painted to the first decoded picture that shows it (or
// a later one); a change no decoded picture showed is missed. Beside the plain side: painted ->
// pipewiresrc hands the raw frame on (mutter's own time and the consumer's wake). Each run has a
// quiet phase and one with the given number of busy threads (30) in a session of their own; each
// phase warms up 2 s and measures for the given seconds (20). The CPU of QEL, the driver host,
// the plain pipeline and mutter, and the load, are printed beside the figures.
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "bench/bench_figures.h"
#include "platform/display/mutter/mutter_topology.h"
#include "tests/emulator/media/video_decoder.h"

extern char** environ;

namespace {

namespace mutter = platform::display::mutter;

constexpr int kWarmupSeconds = 2;
constexpr uint64_t kFirst = 1000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "qel_gnome_cast_latency: %s\n", what.c_str());
  std::exit(1);
}

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The painter and the plain side's decoder stand for the user's hand and the tablet's own
// processor: real-time where the process may. What runs on the PC starts at normal priority.
bool MeasureAtRealtime() {
  sched_param p{};
  p.sched_priority = 5;
  return ::sched_setscheduler(0, SCHED_RR, &p) == 0;
}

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

// The fullscreen window on the tablet's monitor (bench/gnome_changes.py), its "painted" lines
// read as they come.
class Painter {
 public:
  Painter(const std::string& connector, int rate) {
    int out[2];
    if (::pipe(out) != 0) Fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Software drawing, no accessibility bus, the session's Wayland display.
    for (const char* v : {"WAYLAND_DISPLAY=wayland-0", "GDK_BACKEND=wayland", "GSK_RENDERER=cairo", "GTK_A11Y=none"})
      env.emplace_back(v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string py = "/usr/bin/python3", script = QEL_GNOME_CHANGES, c = connector, r = std::to_string(rate),
                first = std::to_string(kFirst);
    char* argv[] = {py.data(), script.data(), c.data(), r.data(), first.data(), nullptr};
    NormalSpawn normal;
    normal.Flags(0);
    if (posix_spawn(&pid_, py.c_str(), &fa, &normal.attr, argv, envp.data()) != 0) Fail("cannot start the window");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    in_ = ::fdopen(out[0], "r");
    thread_ = std::thread([this] { Read(); });
  }
  ~Painter() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    thread_.join();
    std::fclose(in_);
  }
  void Start() { ::kill(pid_, SIGUSR2); }
  void Stop() { ::kill(pid_, SIGUSR1); }
  bool WaitSized(int ms) {
    for (int i = 0; i < ms / 50; ++i) {
      {
        std::lock_guard lock(mu_);
        if (sized_) return true;
        if (gone_) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<Seen> painted() {
    std::lock_guard lock(mu_);
    return painted_;
  }

 private:
  void Read() {
    char line[256];
    while (std::fgets(line, sizeof line, in_)) {
      unsigned long long n = 0;
      long long us = 0;
      int w = 0, h = 0;
      std::lock_guard lock(mu_);
      if (std::sscanf(line, "painted %llu %lld", &n, &us) == 2)
        painted_.push_back({n, us});
      else if (std::sscanf(line, "size %d %d", &w, &h) == 2)
        sized_ = true;
      else if (std::strncmp(line, "no-monitor", 10) == 0)
        gone_ = true;
    }
    std::lock_guard lock(mu_);
    gone_ = true;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> painted_;
  bool sized_ = false, gone_ = false;
};

// The barcode of a raw BGRx/BGRA frame (the painter's exact pixels).
std::optional<uint64_t> RawCounter(const uint8_t* p, int stride, int width, int height) {
  if (width < 64 || height < 8) return std::nullopt;
  uint64_t n = 0;
  for (int x = 0; x < 64; ++x) {
    const int top = p[size_t(2) * stride + x * 4 + 1], bottom = p[size_t(6) * stride + x * 4 + 1];
    if (top > 192 && bottom < 64)
      n |= uint64_t{1} << x;
    else if (!(bottom > 192 && top < 64))
      return std::nullopt;
  }
  return n;
}

// mutter's RecordMonitor of one monitor through plain GDBus calls, without the cursor; stopped
// when it goes.
class ScreenCast {
 public:
  explicit ScreenCast(const std::string& connector) { node_ = Cast(connector); }
  ~ScreenCast() {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.ScreenCast", session_.c_str(),
                                              "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(bus_);
  }
  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;
  uint32_t node() const { return node_; }

 private:
  GVariant* Call(const char* path, const char* interface, const char* method, GVariant* params, const char* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.ScreenCast", path, interface, method, params,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                              nullptr, &err);
    if (!r) Fail(std::string("plain ") + method + ": " + (err ? err->message : "?"));
    return r;
  }

  static void OnStreamAdded(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                            gpointer node) {
    g_variant_get(params, "(u)", static_cast<uint32_t*>(node));
  }

  uint32_t Cast(const std::string& connector) {
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus_) Fail(std::string("plain: no session bus: ") + (err ? err->message : "?"));
    GVariant* r = Call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
                       g_variant_new_parsed("(@a{sv} {},)"), "(o)");
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    session_ = path;
    g_variant_unref(r);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    r = Call(session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
             g_variant_new("(sa{sv})", connector.c_str(), &props), "(o)");
    g_variant_get(r, "(&o)", &path);
    const std::string streamPath = path;
    g_variant_unref(r);
    uint32_t node = 0;
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    const guint id = g_dbus_connection_signal_subscribe(bus_, "org.gnome.Mutter.ScreenCast",
                                                        "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                                                        streamPath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &ScreenCast::OnStreamAdded, &node, nullptr);
    g_variant_unref(Call(session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr, nullptr));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node == 0 && std::chrono::steady_clock::now() < until) g_main_context_iteration(ctx, TRUE);
    g_dbus_connection_signal_unsubscribe(bus_, id);
    g_main_context_pop_thread_default(ctx);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_unref(ctx);
    if (node == 0) Fail("plain: mutter gave the cast no PipeWire node");
    return node;
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  uint32_t node_ = 0;
};

// ScreenCast -> pipewiresrc -> videoconvert -> x264enc, in this process.
class PlainPipeline {
 public:
  PlainPipeline(const std::string& connector, int kbps) : cast_(connector) {
    const std::string desc = "pipewiresrc name=src path=" + std::to_string(cast_.node()) +
                             " ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=" +
                             std::to_string(kbps) +
                             " ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(desc.c_str(), &err);
    if (!pipeline_) Fail(std::string("plain pipeline: ") + (err ? err->message : "?"));
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &PlainPipeline::OnRaw, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(src);
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      Fail("the plain pipeline did not start");
    thread_ = std::thread([this] { Receive(); });
  }
  ~PlainPipeline() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    thread_.join();
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }
  std::vector<Seen> decoded() {
    std::lock_guard lock(mu_);
    return decoded_;
  }
  std::vector<Seen> raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  // A raw frame as pipewiresrc hands it on.
  static GstPadProbeReturn OnRaw(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
    const int64_t now = WallUs();
    auto* p = static_cast<PlainPipeline*>(self);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vi;
    const bool known = caps && gst_video_info_from_caps(&vi, caps);
    if (caps) gst_caps_unref(caps);
    GstMapInfo map;
    if (!known || !buf || !gst_buffer_map(buf, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    int stride = GST_VIDEO_INFO_PLANE_STRIDE(&vi, 0);
    if (const GstVideoMeta* meta = gst_buffer_get_video_meta(buf)) stride = meta->stride[0];
    std::optional<uint64_t> n;
    if (map.size >= size_t(stride) * 8) n = RawCounter(map.data, stride, GST_VIDEO_INFO_WIDTH(&vi), 8);
    gst_buffer_unmap(buf, &map);
    if (n) {
      std::lock_guard lock(p->mu_);
      if (p->raw_.empty() || p->raw_.back().counter != *n) p->raw_.push_back({*n, now});
    }
    return GST_PAD_PROBE_OK;
  }

  void Receive() {
    MeasureAtRealtime();
    emu::media::VideoDecoder decoder("h264");
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink_))) {
      GstBuffer* buf = gst_sample_get_buffer(sample);
      GstMapInfo map;
      std::string unit;
      if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
        unit.assign(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(buf, &map);
      }
      gst_sample_unref(sample);
      for (const auto& pic : decoder.Decode(unit)) {
        const auto n = emu::media::ReadPaintedCounter(pic);
        if (!n) continue;
        std::lock_guard lock(mu_);
        if (decoded_.empty() || decoded_.back().counter != *n) decoded_.push_back({*n, WallUs()});
      }
    }
  }

  ScreenCast cast_;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> decoded_, raw_;
};

std::vector<Seen> ReadTimes(const std::string& path) {
  std::vector<Seen> out;
  std::ifstream in(path);
  Seen s{};
  while (in >> s.counter >> s.us) out.push_back(s);
  return out;
}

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
  double median = 0, p90 = 0;
  int changes = 0, reached = 0, missed = 0;
};

// Each change painted: the first picture showing it or a later one; missed when none showed it.
Figures Measure(const std::vector<Seen>& painted, std::vector<Seen> seen) {
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.us < b.us; });
  std::set<uint64_t> shown;
  for (const Seen& s : seen) shown.insert(s.counter);
  Figures f;
  bench::Series lat;
  for (const Seen& p : painted) {
    ++f.changes;
    if (!shown.count(p.counter)) ++f.missed;
    for (const Seen& s : seen)
      if (s.counter >= p.counter && s.us >= p.us) {
        lat.v.push_back(double(s.us - p.us) / 1000.0);
        ++f.reached;
        break;
      }
  }
  f.median = lat.Median();
  f.p90 = lat.At(0.9);
  return f;
}

void Row(const std::string& phase, const char* side, const Figures& f) {
  std::printf("  %-24s %-62s median %6.1f ms  p90 %6.1f ms  %d of %d changes, %d missed\n", phase.c_str(), side,
              f.median, f.p90, f.reached, f.changes, f.missed);
}

// The tablet's monitor: the session's second one.
std::string TabletMonitor(int* width, int* height) {
  std::string why;
  for (int i = 0; i < 100; ++i) {
    if (const auto s = mutter::CurrentState(&why); s && s->monitors.size() >= 2) {
      if (const auto* m = s->monitors[1].Current()) *width = m->width, *height = m->height;
      return s->monitors[1].id.connector;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Fail("the tablet's monitor did not come " + why);
}

// --hold: the window changing on the tablet's monitor and a screen cast of that monitor of its
// own ("node N" once it runs) for a plain pipeline run outside, until standard input closes.
int Hold(int rate) {
  int width = 0, height = 0;
  const std::string connector = TabletMonitor(&width, &height);
  Painter painter(connector, rate);
  if (!painter.WaitSized(30000)) Fail("the window did not come on " + connector);
  painter.Start();
  ScreenCast cast(connector);
  std::printf("node %u\n", cast.node());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--busy") == 0) bench::SpinForever(std::max(1, std::atoi(argv[2])));
  if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) return Hold(std::clamp(std::atoi(argv[2]), 1, 60));
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: qel_gnome_cast_latency TABLET_TIMES QEL_PID HOST_PID MUTTER_PID KBPS [seconds] [busy "
                 "threads] [runs] [changes/s]\n");
    return 2;
  }
  const std::string tabletTimes = argv[1];
  const pid_t qelPid = std::atoi(argv[2]), hostPid = std::atoi(argv[3]), mutterPid = std::atoi(argv[4]);
  const int kbps = std::clamp(std::atoi(argv[5]), 256, 100000);
  const int seconds = argc > 6 ? std::max(3, std::atoi(argv[6])) : 20;
  const int busyThreads = argc > 7 ? std::max(1, std::atoi(argv[7])) : 30;
  const int runs = argc > 8 ? std::max(1, std::atoi(argv[8])) : 1;
  const int rate = argc > 9 ? std::clamp(std::atoi(argv[9]), 1, 60) : 20;
  gst_init(nullptr, nullptr);
  av_log_set_level(AV_LOG_ERROR);

  int width = 0, height = 0;
  const std::string connector = TabletMonitor(&width, &height);
  std::printf("measuring ends (painter's reader, decoders) %s\n",
              MeasureAtRealtime() ? "at SCHED_RR 5" : "at normal priority (SCHED_RR not permitted)");
  std::printf("whole-window change on the tablet's monitor %s (%dx%d) -> first decoded picture showing it, %d "
              "changes/s\n",
              connector.c_str(), width, height, rate);
  std::printf("plain pipeline: pipewiresrc ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast "
              "bitrate=%d\n",
              kbps);
  Painter painter(connector, rate);
  if (!painter.WaitSized(30000)) Fail("the window did not come on " + connector);
  PlainPipeline plain(connector, kbps);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  struct Cpu {
    double qel, host, mutter, plain;
  };
  const auto cpuNow = [&] {
    return Cpu{bench::ProcessCpuSeconds(qelPid), bench::ProcessCpuSeconds(hostPid),
               bench::ProcessCpuSeconds(mutterPid), bench::CpuSeconds()};
  };
  std::vector<double> ratios;
  int missedQel = 0, missedPlain = 0;
  for (int run = 1; run <= runs; ++run)
    for (const bool busy : {false, true}) {
      const std::string phase = "run " + std::to_string(run) + ", " +
                                (busy ? std::to_string(busyThreads) + " busy threads" : std::string("quiet"));
      const pid_t load = busy ? StartBusy(busyThreads) : -1;
      if (busy) std::this_thread::sleep_for(std::chrono::seconds(1));
      painter.Start();
      std::this_thread::sleep_for(std::chrono::seconds(kWarmupSeconds));
      const size_t measured = painter.painted().size();
      const Cpu c0 = cpuNow();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const Cpu c1 = cpuNow();
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      painter.Stop();
      const std::string loadAvg = bench::LoadAverage();
      // The last changes reach both ends, and the tablet's file is written again.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      if (load > 0) {
        ::kill(load, SIGKILL);
        ::waitpid(load, nullptr, 0);
      }
      auto all = painter.painted();
      if (all.size() <= measured) Fail("the window painted no change");
      const std::vector<Seen> painted(all.begin() + long(measured), all.end());
      const Figures qel = Measure(painted, ReadTimes(tabletTimes));
      const Figures base = Measure(painted, plain.decoded());
      const Figures wake = Measure(painted, plain.raw());
      std::printf("%s: CPU %s, %ld cores, load average %s; %.1f changes painted a second\n", phase.c_str(),
                  bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN), loadAvg.c_str(),
                  double(painted.size()) / wall);
      Row(phase, "QEL -> tablet", qel);
      Row(phase, "RecordMonitor -> pipewiresrc -> x264enc ultrafast zerolatency", base);
      Row(phase, "  of which painted -> pipewiresrc hands the frame on", wake);
      std::printf("  %-24s CPU, share of one core: QEL %.1f %%, driver host %.1f %%, plain pipeline with its decoder %.1f %%, mutter "
                  "%.1f %%; QEL / plain median %.2f\n",
                  phase.c_str(), 100 * (c1.qel - c0.qel) / wall, 100 * (c1.host - c0.host) / wall,
                  100 * (c1.plain - c0.plain) / wall, 100 * (c1.mutter - c0.mutter) / wall,
                  base.median > 0 ? qel.median / base.median : 0.0);
      std::fflush(stdout);
      if (qel.reached == 0) Fail("no change reached the tablet (" + tabletTimes + ")");
      if (base.reached == 0) Fail("no change came through the plain pipeline");
      ratios.push_back(qel.median / base.median);
      missedQel += qel.missed;
      missedPlain += base.missed;
    }
  std::printf("QEL / plain median, every phase:");
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf(" (aim at most 0.80); changes missed: QEL %d, plain %d\n", missedQel, missedPlain);
  return 0;
}
