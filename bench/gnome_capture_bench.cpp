// qel_gnome_capture_bench [seconds] [busy threads]: 1920x1080 frames of a GNOME desktop's
// monitor from mutter's PipeWire stream to NV12, on a private headless session (its own bus,
// PipeWire, WirePlumber and mutter --headless, as the tests start it). The project path is the
// platform's: the virtual monitor made as the driver host makes it (RecordVirtual, the cursor as
// metadata, its PipeWire consumer), its frames taken as the driver's compositor takes them (each
// as soon as it came, straight out of mutter's buffer) and converted by the cast's NV12
// converter (its rows over up to 8 threads, and on one thread). The baseline, in a process of its own, is a plain
// libpipewire consumer of its own screen cast of the same monitor (RecordMonitor through plain
// GDBus calls, the cursor as metadata) converting each newest buffer with libswscale (BGR0 to
// NV12, BT.709, limited range) where it is mapped. Both take the same stream at once while a
// window (bench/gnome_pattern.py) moves a square over bars of known colours at every frame;
// for each side: the time of a frame's work (median, 95th percentile), frames per second, the
// CPU of a frame and of the whole side (getrusage) as a share of one core, quiet and beside the
// given number of busy threads (30) in a session of their own; both sides' bars are checked
// against their colours' luma and chroma, and, once the picture stands, their NV12 against each
// other. Then the still desktop: nothing moves for the given seconds (10), and the CPU of both
// sides (QEL's compositor waiting on the stream), mutter's and the frames that came.
#include <fcntl.h>
#include <pthread.h>
#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "bench/bench_figures.h"
#include "bench/converter_rig.h"
#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "host/cast/gpu/convert/nv12_rows.h"
#include "platform/display/desktop_frames.h"
#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/virtual_monitor.h"
#include "platform/display/topology.h"
#include "platform/gpu/device.h"
#include "tests/support/private_mutter.h"

// Runs one benchmark in three roles chosen by the first argument: the measuring parent, the
// baseline consumer (--plain) and the spinning load (--busy). The parent starts the private
// session, opens Project, whose own thread takes and converts frames, then starts the window and
// the baseline, which it steers over two pipes through PlainProcess. Measure clears both sides'
// figures, sleeps and collects them again; Check compares the pictures both sides hold, and Report
// prints. The session's environment variables must be set before Project, the window or the
// baseline start, because they connect through them. Each side's figures and NV12 are shared
// between two threads behind that side's mutex.
extern char** environ;

namespace {

namespace gpu = platform::gpu;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// An NV12 frame here is 1920 * 1080 = 2073600 bytes of luma, then interleaved Cb and Cr pairs at
// half the height and the same pitch, 3110400 bytes in all. The chroma therefore starts at offset
// kLuma, which both sides and both comparison functions rely on.
constexpr size_t kLuma = size_t{kWidth} * kHeight;
constexpr size_t kNv12 = kLuma * 3 / 2;
// The painter's bars, left to right (bench/gnome_pattern.py).
constexpr uint8_t kBars[8][3] = {{0x10, 0x20, 0x30}, {0xF0, 0xE0, 0xD0}, {0x20, 0xC0, 0x40}, {0xC0, 0x30, 0x20},
                                 {0x30, 0x40, 0xE0}, {0x80, 0x80, 0x80}, {0x60, 0xA0, 0x20}, {0xE0, 0xE0, 0x30}};
// The square moves in the upper half; the rows from here down show the bars alone.
constexpr int kBarsOnlyFrom = kHeight / 2;
constexpr uint32_t kCursorMetadata = 2;
constexpr int kCursorMax = 384;

// Ends the whole process at once, from whichever thread calls it. In the baseline's process this
// closes its end of the pipe, so the parent reads an empty answer and fails in turn.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "qel_gnome_capture_bench: %s\n", what.c_str());
  std::exit(1);
}

// BT.709, limited range, of a bar's colour.
int LumaOf(const uint8_t* rgb) {
  // The weights sum to 1, so black gives 16 and white 16 + 219 = 235. For the first bar, {0x10,
  // 0x20, 0x30}: 3.40 + 22.89 + 3.47 = 29.75, times 219 / 255 is 25.55, plus 16 rounds to 42.
  return int(std::lround(16 + 219 * (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255));
}
int CbOf(const uint8_t* rgb) {
  // The three weights sum to 0, so a grey such as {0x80, 0x80, 0x80} lands on 128 exactly. The
  // first bar gives -1.83 - 12.33 + 24 = 9.83, times 224 / 255 is 8.64, hence a Cb of 137.
  return int(std::lround(128 + 224 * (-0.1146 * rgb[0] - 0.3854 * rgb[1] + 0.5 * rgb[2]) / 255));
}
int CrOf(const uint8_t* rgb) {
  // As in CbOf the weights cancel for greys. The first bar gives 8 - 14.53 - 2.20 = -8.73, which
  // scales to -7.67 and rounds to a Cr of 120.
  return int(std::lround(128 + 224 * (0.5 * rgb[0] - 0.4542 * rgb[1] - 0.0458 * rgb[2]) / 255));
}

// The largest difference of a frame's bars-only rows (NV12, pitch kWidth) from the bars'
// colours; chroma away from the bars' edges.
int BarsDiff(const uint8_t* nv12) {
  int worst = 0;
  for (int y = kBarsOnlyFrom; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Each bar is 1920 / 8 = 240 pixels wide: x = 239 still gives bar 0 and x = 240 gives bar 1.
      // Luma is compared right up to the edges, since it has a sample for every pixel.
      const uint8_t* c = kBars[x * 8 / kWidth];
      worst = std::max(worst, std::abs(int(nv12[size_t(y) * kWidth + x]) - LumaOf(c)));
    }
  const uint8_t* uv = nv12 + kLuma;
  for (int y = kBarsOnlyFrom / 2; y < kHeight / 2; ++y)
    for (int x = 0; x < kWidth / 2; ++x) {
      // In chroma samples a bar is 120 wide, and edge is the distance from the bar's left side.
      // Samples 0, 1, 118 and 119 are left out because a chroma sample near an edge may mix two
      // bars' colours; 2 to 117 are compared.
      const int bar = x * 16 / kWidth, edge = x - bar * kWidth / 16;
      if (edge < 2 || edge > kWidth / 16 - 3) continue;
      const uint8_t* p = uv + size_t(y) * kWidth + 2 * x;
      worst = std::max({worst, std::abs(p[0] - CbOf(kBars[bar])), std::abs(p[1] - CrOf(kBars[bar]))});
    }
  return worst;
}

// The largest luma difference of two frames, and of their chroma away from any edge of the
// picture (where the two conversions take chroma at other places).
void Nv12Diff(const uint8_t* a, const uint8_t* b, int* luma, int* chroma) {
  *luma = *chroma = 0;
  for (size_t i = 0; i < kLuma; ++i) *luma = std::max(*luma, std::abs(int(a[i]) - int(b[i])));
  // The outermost chroma samples are skipped so that the 4x4 luma block read below stays inside
  // the plane. At x = y = 1 it covers rows and columns 1 to 4, and at the last y, 538, it ends at
  // row 1078 of 1079.
  for (int y = 1; y + 1 < kHeight / 2; ++y)
    for (int x = 1; x + 1 < kWidth / 2; ++x) {
      const size_t at = kLuma + size_t(y) * kWidth + 2 * x;
      // Flat around this sample in a's luma: the 4x4 block the pair covers and its ring.
      const uint8_t* ly = a + size_t(2 * y - 1) * kWidth + 2 * x - 1;
      // Flatness is judged on a's luma alone and must be exact: a single differing pixel in the
      // block drops this chroma sample from the comparison.
      bool flat = true;
      for (int dy = 0; dy < 4 && flat; ++dy)
        for (int dx = 0; dx < 4 && flat; ++dx) flat = ly[size_t(dy) * kWidth + dx] == ly[0];
      if (!flat) continue;
      *chroma = std::max({*chroma, std::abs(int(a[at]) - int(b[at])), std::abs(int(a[at + 1]) - int(b[at + 1]))});
    }
}

void Machine() {
  std::printf("CPU: %s, %ld cores, load average %s\n", bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              bench::LoadAverage().c_str());
}

// ---------------------------------------------------------------------------------------------
// The baseline: a plain screen cast of the monitor and a plain PipeWire consumer with libswscale.

struct Plain {
  // A connection of this struct's own, opened in Cast and kept until Close, which still needs it
  // to stop the cast session.
  GDBusConnection* bus = nullptr;
  std::string session;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  // Built for the negotiated format in OnParam and null until then; OnProcess converts nothing
  // while it is null.
  SwsContext* sws = nullptr;

  // Guards everything below as well as format and sws. PipeWire's loop thread writes them in the
  // callbacks, while the command loop in PlainMain reads and resets them.
  std::mutex mu;
  std::vector<uint8_t> nv12 = std::vector<uint8_t>(kNv12);
  bench::Series times;
  // buffers counts the pictures that arrived, frames those converted. When several wait at once
  // only the newest is converted, so frames can fall behind buffers.
  uint64_t buffers = 0, frames = 0;
  bool failed = false;

  // A synchronous call with a 10 second limit that ends the process on an error, so callers never
  // see null. A floating params is consumed by the call; the returned variant belongs to the
  // caller, who must unref it. With a null reply the answer's type is not checked.
  GVariant* Call(const char* path, const char* interface, const char* method, GVariant* params, const char* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.ScreenCast", path, interface, method, params,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                              nullptr, &err);
    if (!r) Fail(std::string("plain ") + method + ": " + (err ? err->message : "?"));
    return r;
  }

  // Called from the g_main_context_iteration loop in Cast, on the same thread, so the plain write
  // to the local node needs no lock.
  static void OnStreamAdded(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                            gpointer node) {
    g_variant_get(params, "(u)", static_cast<uint32_t*>(node));
  }

  // The cast's PipeWire node.
  uint32_t Cast(const std::string& connector) {
    GError* err = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) Fail(std::string("plain: no session bus: ") + (err ? err->message : "?"));
    GVariant* r = Call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
                       g_variant_new_parsed("(@a{sv} {},)"), "(o)");
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    // The "&o" format lends a pointer into the variant, so the path is copied before the unref on
    // the next line. The same holds for streamPath below.
    session = path;
    g_variant_unref(r);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorMetadata));
    r = Call(session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
             g_variant_new("(sa{sv})", connector.c_str(), &props), "(o)");
    g_variant_get(r, "(&o)", &path);
    const std::string streamPath = path;
    g_variant_unref(r);
    uint32_t node = 0;
    // GDBus delivers a signal to the context that was the thread's default when the subscription
    // was made. A private context pushed here lets this thread wait for the signal by iterating
    // it, with no main loop running.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    const guint id = g_dbus_connection_signal_subscribe(bus, "org.gnome.Mutter.ScreenCast",
                                                        "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                                                        streamPath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &Plain::OnStreamAdded, &node, nullptr);
    // The stream's signal can come as soon as the session starts, so the subscription above has to
    // be in place first; otherwise the node id could be missed and the wait below would end in a
    // failure.
    g_variant_unref(Call(session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr, nullptr));
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (node == 0 && Clock::now() < until) g_main_context_iteration(ctx, TRUE);
    g_dbus_connection_signal_unsubscribe(bus, id);
    g_main_context_pop_thread_default(ctx);
    // Dispatches what is still queued on the context without blocking, before the context is
    // dropped and while node is still in scope.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_unref(ctx);
    if (node == 0) Fail("plain: mutter gave the cast no PipeWire node");
    return node;
  }

  // Once set, failed stays set: the start command does not clear it, so a stream that broke
  // between two measurements still makes the next stop report a failure.
  static void OnState(void* self, pw_stream_state, pw_stream_state state, const char* error) {
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    auto* p = static_cast<Plain*>(self);
    std::lock_guard lock(p->mu);
    p->failed = true;
    if (error) std::fprintf(stderr, "plain stream: %s\n", error);
  }

  // Runs on the loop thread once the format is agreed, and again if it changes, so the old
  // converter is freed before a new one is made. After that the stream is told which buffers and
  // metadata this consumer wants for the format.
  static void OnParam(void* self, uint32_t id, const spa_pod* param) {
    auto* p = static_cast<Plain*>(self);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    {
      std::lock_guard lock(p->mu);
      p->format = info;
      if (p->sws) sws_freeContext(p->sws);
      p->sws = sws_getContext(int(info.size.width), int(info.size.height),
                              info.format == SPA_VIDEO_FORMAT_BGRA ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0, kWidth,
                              kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!p->sws) Fail("plain: sws_getContext");
      const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
      // The source is full range (1) and the destination limited (0), both with BT.709
      // coefficients. 1 << 16 is 1.0 in fixed point, so contrast and saturation are left alone.
      // This must match LumaOf, CbOf and CrOf, or the bars would fail their check.
      sws_setColorspaceDetails(p->sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
    }
    // The three pods are built inside this buffer and params only points into it, so it has to
    // live until pw_stream_update_params has returned.
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    // Room for the cursor and bitmap headers and the largest picture asked for, 384 * 384 * 4 =
    // 589824 bytes. The lower bound, cursorMin, is the same headers with a single pixel.
    const int cursorMax = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kCursorMax * kCursorMax * 4);
    const int cursorMin = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 4);
    const spa_pod* params[3] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(cursorMax, cursorMin, cursorMax)))};
    pw_stream_update_params(p->stream, params, 3);
  }

  // The newest buffer with a picture, converted where it is mapped.
  static void OnProcess(void* self) {
    auto* p = static_cast<Plain*>(self);
    const auto t0 = Clock::now();
    pw_buffer* newest = nullptr;
    uint64_t pictures = 0;
    // Empties the queue and holds on to only the newest picture. With three pictures waiting, the
    // first two go straight back unread, buffers grows by 3 and frames by 1. Every buffer taken
    // out must be queued again, or the stream would run out of them.
    while (pw_buffer* b = pw_stream_dequeue_buffer(p->stream)) {
      const spa_data& d = b->buffer->datas[0];
      if (b->buffer->n_datas < 1 || !d.data || !d.chunk || d.chunk->size == 0 ||
          (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
        pw_stream_queue_buffer(p->stream, b);
        continue;
      }
      ++pictures;
      if (newest) pw_stream_queue_buffer(p->stream, newest);
      newest = b;
    }
    std::lock_guard lock(p->mu);
    p->buffers += pictures;
    // The queue may have held only buffers without a picture; those were handed back in the loop,
    // so nothing is left to return here.
    if (!newest) return;
    const spa_data& d = newest->buffer->datas[0];
    const int stride = d.chunk->stride ? d.chunk->stride : int(p->format.size.width * 4);
    // Converts only a 1920x1080 picture whose rows all lie inside the mapped memory, because
    // sws_scale reads stride * 1080 bytes from the offset without checking. Otherwise the buffer
    // is returned unconverted and the last NV12 stays.
    if (p->sws && p->format.size.width == uint32_t(kWidth) && p->format.size.height == uint32_t(kHeight) &&
        size_t(stride) * kHeight <= d.maxsize - d.chunk->offset) {
      const uint8_t* src[1] = {static_cast<const uint8_t*>(d.data) + d.chunk->offset};
      const int srcStride[1] = {stride};
      uint8_t* dst[2] = {p->nv12.data(), p->nv12.data() + kLuma};
      const int dstStride[2] = {kWidth, kWidth};
      sws_scale(p->sws, src, srcStride, 0, kHeight, dst, dstStride);
      ++p->frames;
      // The time runs from before the first dequeue, so it covers draining the queue and waiting
      // for the lock as well as the conversion.
      p->times.v.push_back(bench::Ms(t0, Clock::now()));
    }
    pw_stream_queue_buffer(p->stream, newest);
  }

  // Static because pw_stream_add_listener keeps a pointer to the table rather than a copy; it must
  // outlive the stream.
  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Plain::OnState;
    e.param_changed = &Plain::OnParam;
    e.process = &Plain::OnProcess;
    return e;
  }();

  void Open(const std::string& connector) {
    const uint32_t node = Cast(connector);
    pw_init(nullptr, nullptr);
    loop = pw_thread_loop_new("plain-capture", nullptr);
    context = loop ? pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0) : nullptr;
    if (!context || pw_thread_loop_start(loop) < 0) Fail("plain: no PipeWire loop");
    // The loop thread is already running, so the core and the stream may only be touched with its
    // lock held. The listener goes on before the connect, so no state or format event can slip by.
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    if (!core) Fail("plain: PipeWire did not answer");
    stream = pw_stream_new(core, "plain capture",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream) Fail("plain: no PipeWire stream");
    pw_stream_add_listener(stream, &listener, &kEvents, this);
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight), least = SPA_RECTANGLE(1, 1),
                        most = SPA_RECTANGLE(8192, 8192);
    const spa_fraction none = SPA_FRACTION(0, 1), rate = SPA_FRACTION(60, 1), slow = SPA_FRACTION(1, 1),
                       fast = SPA_FRACTION(360, 1);
    // Offers BGRx first and BGRA as the alternative; the count of 3 includes the default, which is
    // why BGRx is named twice. A frame rate of 0/1 means a variable rate, with maxFramerate
    // setting the ceiling: 60 preferred, 1 to 360 accepted.
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &least, &most), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slow, &fast)));
    const int r = pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                    &format, 1);
    pw_thread_loop_unlock(loop);
    if (r < 0) Fail("plain: the stream did not connect");
  }

  // The thread is stopped first, so no callback can run while the objects go; then stream, core,
  // context and loop are destroyed, each before what it was made from. Null members are skipped.
  // An error from Stop is ignored.
  void Close() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
    if (sws) sws_freeContext(sws);
    if (bus) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.ScreenCast", session.c_str(),
                                                "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_object_unref(bus);
    }
  }
};

// The baseline's process: "ready" once the cast runs, then a line for each command on standard
// input: start (figures from now), stop (the figures), dump PATH (the newest NV12 into PATH).
int PlainMain(const std::string& connector) {
  Plain p;
  p.Open(connector);
  std::printf("ready\n");
  std::fflush(stdout);
  double cpu0 = bench::CpuSeconds();
  auto t0 = Clock::now();
  for (std::string line; std::getline(std::cin, line);) {
    // Taken only once a line has been read, so waiting for a command never holds up OnProcess.
    // While a command runs, no conversion can change the figures or overwrite nv12 halfway through
    // a dump.
    std::lock_guard lock(p.mu);
    if (line == "start") {
      p.times.v.clear();
      p.frames = p.buffers = 0;
      cpu0 = bench::CpuSeconds();
      t0 = Clock::now();
    } else if (line == "stop") {
      // Seven fields on one line, in the order Measure reads them: frames, buffers, median, 95th
      // percentile, CPU seconds, elapsed seconds, failed. Both ends must change together.
      std::printf("%llu %llu %.4f %.4f %.5f %.4f %d\n", static_cast<unsigned long long>(p.frames),
                  static_cast<unsigned long long>(p.buffers), p.times.Median(), p.times.At(0.95), bench::CpuSeconds() - cpu0,
                  std::chrono::duration<double>(Clock::now() - t0).count(), p.failed ? 1 : 0);
    } else if (line.rfind("dump ", 0) == 0) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file, so the parent can read it as soon as it sees "dumped".
      std::ofstream(line.substr(5), std::ios::binary).write(reinterpret_cast<const char*>(p.nv12.data()), kNv12);
      std::printf("dumped\n");
    } else {
      // Any other line, such as "quit", ends the loop, as does the end of the input; either way
      // the cast is then closed in order.
      break;
    }
    std::fflush(stdout);
  }
  p.Close();
  return 0;
}

// The parent's end of the baseline's process.
class PlainProcess {
 public:
  void Start(const std::string& connector) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) Fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own input open, or it would never see the end
    // of that input when the parent closes its end.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = "/proc/self/exe", flag = "--plain", c = connector;
    char* argv[] = {self.data(), flag.data(), c.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, environ) != 0) Fail("cannot start the baseline");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    // Blocks until the baseline has connected its stream. If the child ended early, Line gives an
    // empty string, which fails here too.
    if (Line() != "ready") Fail("the baseline did not start");
  }
  ~PlainProcess() {
    // Closing the child's input comes before the wait: the end of input is what makes PlainMain
    // leave its loop, and waitpid has no time limit.
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::string Ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    return Line();
  }
  // For commands that get no answer, start and quit. Sending those through Ask would block on a
  // line that never comes.
  void Command(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
  }
  pid_t Pid() const { return pid_; }

 private:
  std::string Line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, from_)) return {};
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The project: the virtual monitor's frames as the driver's compositor takes them, and the cast's
// converter.

struct Project : bench::ConverterRig {
  platform::display::Display display;
  std::shared_ptr<platform::display::mutter::VirtualMonitor> vm;
  platform::display::DisplayFrames frames;
  // Used only on the one-thread road. With the converter's threads, the picture goes into the
  // rig's frame and the NV12 into the converter's output.
  std::vector<uint8_t> bgra = std::vector<uint8_t>(kLuma * 4), nv12 = std::vector<uint8_t>(kNv12);

  // Guards the figures, nv12 and the converter's output: Run holds it for a whole frame's work,
  // Measure and Latest while they reset or read.
  std::mutex mu;
  bench::Series times;
  uint64_t taken = 0;
  std::atomic<bool> oneThread{false}, stop{false};
  std::thread beat;

  void Open() {
    if (!OpenConverter(kWidth, kHeight)) Fail("no device, frame or converter");
    // The virtual monitor as the driver host plugs it.
    display.virtualMonitor = true;
    display.monitorId = "MONITOR\\QEL0001\\{bench}";
    display.friendlyName = "QEL bench";
    display.mode = {kWidth, kHeight, 60};
    display.modes = {display.mode};
    const std::string name = platform::display::AddDisplay(display);
    if (name.empty()) Fail("the virtual monitor: " + platform::display::LastError());
    // Run finds the monitor again by this name at every turn, and OwnedMonitor is handed the
    // display with it, so it is filled in before either.
    display.deviceName = name;
    vm = platform::display::mutter::OwnedMonitor(display);
    if (!vm) Fail("the virtual monitor is not this process's");
    // Started last, since Run uses the converter, the buffers and the display's name from its
    // first turn.
    beat = std::thread([this] { Run(); });
  }

  // The thread is joined before the monitor is removed, because Run fails the whole program when
  // it no longer finds the display. It must be called before a Project with a running thread is
  // destroyed: std::thread ends the program if destroyed while joinable.
  void Close() {
    stop = true;
    if (beat.joinable()) beat.join();
    vm.reset();
    platform::display::RemoveDisplay(display.deviceName);
  }

  // The compositor's loop: a frame as soon as a new one came, then NV12.
  void Run() {
    pthread_setname_np(pthread_self(), "compositor");
    uint64_t n = 0;
    while (!stop) {
      // The compositor looks the display up at every turn.
      std::optional<platform::display::Display> d;
      for (auto& o : platform::display::ReadPolled().displays)
        if (o.deviceName == display.deviceName) d = o;
      if (!d) Fail("the virtual monitor is not listed");
      // The clock starts only after a change was seen, so time spent waiting for a picture is not
      // part of a frame's work.
      if (frames.Changed(*d)) {
        std::lock_guard lock(mu);
        const auto t0 = Clock::now();
        if (oneThread) {
          if (!frames.Frame(*d, ++n, bgra.data(), kWidth * 4, kWidth, kHeight)) Fail("no frame");
          host::BgraToNv12Rows(bgra.data(), kWidth * 4, nv12.data(), kWidth, nv12.data() + kLuma, kWidth, kWidth,
                               kHeight, nullptr);
        } else {
          const gpu::MappedSubresource px = gpu::RawAccess(frame.get());
          if (!frames.Frame(*d, ++n, px.data, px.rowPitch, kWidth, kHeight)) Fail("no frame");
          conv.Convert(frame.get());
        }
        times.v.push_back(bench::Ms(t0, Clock::now()));
        ++taken;
      }
      // The next picture taken as it comes, as the compositor does.
      frames.WaitChanged(*d, 50);
    }
  }

  // The newest NV12 (pitch kWidth) of the road in use.
  std::vector<uint8_t> Latest() {
    std::lock_guard lock(mu);
    if (oneThread) return nv12;
    std::vector<uint8_t> out(kNv12);
    const gpu::MappedSubresource o = gpu::RawAccess(conv.Output());
    // Copies 1620 rows, 1080 of luma and 540 of chroma directly after them, one by one, as the
    // output's row pitch may be larger than the 1920 bytes wanted.
    for (int y = 0; y < kHeight * 3 / 2; ++y)
      std::memcpy(&out[size_t(y) * kWidth], o.data + size_t{o.rowPitch} * y, kWidth);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------

// Threads that spin until killed, in a session of their own (this program again, --busy N).
pid_t StartBusy(int threads) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps the load apart from this program. Where Linux groups tasks by
  // session for scheduling, the spinning threads then compete as one group instead of thread by
  // thread.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string self = "/proc/self/exe", flag = "--busy", n = std::to_string(threads), parent = std::to_string(::getpid());
  char* argv[] = {self.data(), flag.data(), n.data(), parent.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, &attr, argv, environ) != 0) Fail("cannot start the busy threads");
  posix_spawnattr_destroy(&attr);
  return pid;
}

// They end with this program, however it ends.
[[noreturn]] void Busy(int threads, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before the prctl call took effect, no signal will come. The parent's id,
  // passed on the command line, shows this: an orphan has another parent and leaves at once.
  if (::getppid() != parent) std::exit(0);
  bench::SpinForever(threads);
}

void StopProcess(pid_t pid) {
  // The quiet phases pass -1 here. kill would take that as every process it may signal, and 0 as
  // its own process group, so neither may get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The window of the known picture, fullscreen on the monitor.
pid_t StartPainter(const std::string& connector, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error joins the same file, so a Python error shows up in the message main prints when
  // the window does not appear.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string python = "/usr/bin/python3", script = QEL_GNOME_PATTERN, c = connector;
  char* argv[] = {python.data(), script.data(), c.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, python.c_str(), &fa, nullptr, argv, environ) != 0) Fail("cannot start the window");
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Reads the whole file again every 50 ms, so the text is found however the writer splits its
// output. A file that does not exist yet reads as empty; false means the time ran out.
bool WaitForText(const fs::path& file, const std::string& text, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    std::ifstream in(file);
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Side {
  // frames were worked on, delivered came from the stream. The median and 95th percentile are in
  // milliseconds, cpu and seconds in seconds.
  uint64_t frames = 0, delivered = 0;
  double median = 0, p95 = 0, cpu = 0, seconds = 0;
};

struct Phase {
  Side qel, plain;
  double mutterCpu = 0, painterCpu = 0, seconds = 0;
};

Phase Measure(Project& p, PlainProcess& plain, pid_t mutter, pid_t painter, double seconds) {
  {
    // Only the figures are cleared; the frame counter in Run and the pictures go on, so the stream
    // is not disturbed between phases.
    std::lock_guard lock(p.mu);
    p.times.v.clear();
    p.taken = 0;
  }
  plain.Command("start");
  const uint64_t seq0 = p.vm->FrameSequence();
  const double cpu0 = bench::CpuSeconds(), m0 = bench::ProcessCpuSeconds(mutter), w0 = bench::ProcessCpuSeconds(painter);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Phase ph;
  ph.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The CPU counters are read before the figures are sorted for their percentiles, which keeps
  // that work out of QEL's share.
  ph.qel.cpu = bench::CpuSeconds() - cpu0;
  ph.mutterCpu = bench::ProcessCpuSeconds(mutter) - m0;
  ph.painterCpu = bench::ProcessCpuSeconds(painter) - w0;
  ph.qel.delivered = p.vm->FrameSequence() - seq0;
  {
    std::lock_guard lock(p.mu);
    ph.qel.frames = p.taken;
    ph.qel.median = p.times.Median();
    ph.qel.p95 = p.times.At(0.95);
  }
  ph.qel.seconds = ph.seconds;
  // The baseline times its own interval, from its start to its stop, so its rates are divided by
  // its own seconds and not by the parent's.
  std::istringstream in(plain.Ask("stop"));
  int failed = 0;
  in >> ph.plain.frames >> ph.plain.delivered >> ph.plain.median >> ph.plain.p95 >> ph.plain.cpu >> ph.plain.seconds >>
      failed;
  // An empty or short answer leaves the stream in a failed state, so a baseline that has died is
  // caught here as well as one that reports a broken stream.
  if (!in || failed) Fail("the baseline's stream failed");
  return ph;
}

void Row(const char* side, const Side& s) {
  // 600 frames in 10 s with 1.2 s of CPU read as 60.0 frames/s, 2.00 ms a frame and 12.0 % of a
  // core. With no frames the CPU per frame is shown as 0 instead of dividing by zero.
  const double fps = s.frames / s.seconds, cpuFrame = s.frames ? s.cpu * 1e3 / double(s.frames) : 0;
  std::printf("  %-52s median %6.2f ms  p95 %6.2f ms a frame; %5.1f frames/s (%5.1f came); CPU %5.2f ms a frame, "
              "%5.1f %% of a core\n",
              side, s.median, s.p95, fps, double(s.delivered) / s.seconds, cpuFrame, s.cpu / s.seconds * 100);
}

// Both sides' newest frames: the bars as their colours, and (still) the two alike.
bool Check(Project& p, PlainProcess& plain, const fs::path& dir, bool still) {
  const fs::path file = dir / "plain.nv12";
  if (plain.Ask("dump " + file.string()) != "dumped") Fail("the baseline gave no frame");
  std::vector<uint8_t> theirs(kNv12);
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(theirs.data()), std::streamsize(kNv12));
  const std::vector<uint8_t> mine = p.Latest();
  const int qelBars = BarsDiff(mine.data()), plainBars = BarsDiff(theirs.data());
  // Printed only when a side is off by more than 1, to show which bar. The sample is the middle of
  // each bar on row 800, below the square: bar 3 is read at column 120 + 720 = 840.
  if (qelBars > 1 || plainBars > 1)
    for (int i = 0; i < 8; ++i)
      std::printf("  bar %d: luma %d (QEL), %d (plain), want %d\n", i, mine[size_t(800) * kWidth + 120 + 240 * i],
                  theirs[size_t(800) * kWidth + 120 + 240 * i], LumaOf(kBars[i]));
  std::printf("  check: the bars' NV12 within %d of their colours (QEL), within %d (plain)", qelBars, plainBars);
  bool ok = qelBars <= 1 && plainBars <= 1;
  // While the square moves, the two sides may hold different frames, so whole pictures are
  // compared only once it stands still.
  if (still) {
    int luma = 0, chroma = 0;
    Nv12Diff(mine.data(), theirs.data(), &luma, &chroma);
    std::printf("; QEL's frame against the plain one: luma within %d, chroma within %d", luma, chroma);
    ok = ok && luma <= 1 && chroma <= 1;
  }
  std::printf("\n");
  return ok;
}

void Report(const char* name, const Phase& ph, bool oneThread) {
  std::printf("%s (load average %s):\n", name, bench::LoadAverage().c_str());
  Row(oneThread ? "QEL: stream, compositor's frame, NV12 on one thread" : "QEL: stream, compositor's frame, NV12 (threads)",
      ph.qel);
  Row("plain: libpipewire + libswscale", ph.plain);
  // The ratio compares CPU time per frame: 5 ms for plain against 2 ms for QEL prints 2.50, so
  // above 1 QEL is the cheaper. The frame counts are raised to at least 1, so a side without
  // frames does not divide by zero.
  std::printf("  mutter %.1f %% of a core, the window %.1f %%; plain/QEL CPU a frame %.2f\n",
              ph.mutterCpu / ph.seconds * 100, ph.painterCpu / ph.seconds * 100,
              (ph.plain.cpu / double(std::max<uint64_t>(1, ph.plain.frames))) /
                  (ph.qel.cpu / double(std::max<uint64_t>(1, ph.qel.frames))));
}

}  // namespace

int main(int argc, char** argv) {
  // The child roles are settled before any setup, so they neither create a folder nor start a
  // session. They inherit the parent's environment, which is how the baseline finds the private
  // bus.
  if (argc == 4 && std::strcmp(argv[1], "--busy") == 0) Busy(std::max(1, std::atoi(argv[2])), std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--plain") == 0) return PlainMain(argv[2]);
  // At least 2 seconds are measured; text that is not a number reads as 0 and becomes 2 as well.
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 10.0;
  const int busyThreads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::access("/usr/bin/python3", X_OK) != 0) Fail("/usr/bin/python3 (with GTK 4's gi) paints the picture");

  std::string tmpl = (fs::temp_directory_path() / "qel-gnome-capture-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Fail("temporary folder");
  // mkdtemp writes the real name over the XXXXXX in tmpl, so the path is taken only after the
  // call.
  const fs::path dir = tmpl;
  ::setenv("QEL_SYSTEM_ROOT", (dir / "root").c_str(), 1);
  testing_support::PrivateMutter gnome;
  std::string why;
  if (!gnome.Start(&why, {"1920x1080"})) Fail("the GNOME session: " + why);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", gnome.busAddress().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", gnome.runtimeDir().c_str(), 1);
  ::setenv("QEL_DESKTOP", "mutter", 1);
  // For the window.
  ::setenv("WAYLAND_DISPLAY", gnome.waylandDisplay().c_str(), 1);
  ::setenv("GDK_BACKEND", "wayland", 1);
  ::setenv("GSK_RENDERER", "cairo", 1);
  ::setenv("GTK_A11Y", "none", 1);
  Machine();

  Project p;
  // The monitor has to exist before the window and the baseline start, as both are given its
  // connector's name.
  p.Open();
  const std::string connector = p.vm->Connector();
  const pid_t painter = StartPainter(connector, dir / "window.out");
  if (!WaitForText(dir / "window.out", "size 1920 1080", 30000)) {
    std::ifstream in(dir / "window.out");
    Fail("the window did not fill the monitor: " + std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  PlainProcess plain;
  plain.Start(connector);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  bool ok = true;
  for (const bool busy : {false, true}) {
    const pid_t load = busy ? StartBusy(busyThreads) : -1;
    if (busy) std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const bool oneThread : {false, true}) {
      p.oneThread = oneThread;
      // Gives the compositor thread time to finish the frame in hand and take some on the new
      // road, so the figures and Latest do not start with the other road's work.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::string name = std::string("moving square, ") +
                               (busy ? std::to_string(busyThreads) + " busy threads (own session)" : "quiet");
      const Phase ph = Measure(p, plain, gnome.mutterPid(), painter, seconds);
      Report(name.c_str(), ph, oneThread);
      // Check stands on the left so that it runs and prints in every phase, even after an earlier
      // one has failed.
      ok = Check(p, plain, dir, false) && ok;
      ok = ok && ph.qel.frames > 0 && ph.plain.frames > 0;
    }
    StopProcess(load);
  }

  // Still: the square stops; what it left is taken first, then nothing changes.
  p.oneThread = false;
  ::kill(painter, SIGUSR1);
  if (!WaitForText(dir / "window.out", "still", 10000)) Fail("the window did not stop");
  // Time for both sides to take the last picture the square left; only then do they hold the same
  // frame and can be compared whole.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Compared before the still measurement, so writing out and reading the frame does not count
  // towards the idle CPU.
  const bool stillOk = Check(p, plain, dir, true);
  const Phase still = Measure(p, plain, gnome.mutterPid(), painter, seconds);
  std::printf("still desktop, %.0f s (load average %s):\n", still.seconds, bench::LoadAverage().c_str());
  std::printf("  %-52s %.1f ms of CPU (%.3f %% of a core); %llu frames came, %llu taken\n",
              "QEL: stream + compositor", still.qel.cpu * 1e3, still.qel.cpu / still.seconds * 100,
              static_cast<unsigned long long>(still.qel.delivered), static_cast<unsigned long long>(still.qel.frames));
  std::printf("  %-52s %.1f ms of CPU (%.3f %% of a core); %llu frames came, %llu converted\n",
              "plain: libpipewire + libswscale", still.plain.cpu * 1e3, still.plain.cpu / still.seconds * 100,
              static_cast<unsigned long long>(still.plain.delivered),
              static_cast<unsigned long long>(still.plain.frames));
  std::printf("  mutter %.3f %% of a core, the window %.3f %%\n", still.mutterCpu / still.seconds * 100,
              still.painterCpu / still.seconds * 100);
  Machine();

  plain.Command("quit");
  StopProcess(painter);
  // Comes before gnome.Stop(), as the compositor thread and the virtual monitor depend on the
  // session that call ends.
  p.Close();
  gnome.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The verdict comes last, so the temporary folder is removed and all figures are printed even
  // when a check did not hold; the exit status is then 1.
  if (!ok || !stillOk) Fail("a check FAILED");
  return 0;
}
