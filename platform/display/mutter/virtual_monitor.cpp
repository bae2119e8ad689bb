#include "platform/display/mutter/virtual_monitor.h"

#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/session_bus.h"

namespace platform::display::mutter {
namespace {

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr uint32_t kCursorMetadata = 2;
// mutter's cursor bitmaps are up to 384 x 384 (its buffers' cursor area).
constexpr int kCursorMax = 384;

constexpr size_t CursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * size_t(h) * 4;
}

// One signal on this thread, waited for in a main context of its own.
class SignalWait {
 public:
  SignalWait(GDBusConnection* c, const char* sender, const char* path, const char* interface, const char* member)
      : conn_(G_DBUS_CONNECTION(g_object_ref(c))), ctx_(g_main_context_new()) {
    g_main_context_push_thread_default(ctx_);
    id_ = g_dbus_connection_signal_subscribe(c, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                             &SignalWait::On, this, nullptr);
    g_main_context_pop_thread_default(ctx_);
  }
  ~SignalWait() {
    g_dbus_connection_signal_unsubscribe(conn_, id_);
    if (params_) g_variant_unref(params_);
    // Callbacks queued for the context go with it.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_unref(ctx_);
    g_object_unref(conn_);
  }
  // The signal's parameters (owned here), null when ms passed first.
  GVariant* Wait(uint32_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!params_ && std::chrono::steady_clock::now() < until) {
      GSource* t = g_timeout_source_new(50);
      g_source_set_callback(t, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(t, ctx_);
      g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(t);
      g_source_unref(t);
    }
    return params_;
  }

 private:
  static void On(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer self) {
    auto* w = static_cast<SignalWait*>(self);
    if (!w->params_) w->params_ = g_variant_ref(params);
  }
  GDBusConnection* conn_;
  GMainContext* ctx_;
  guint id_ = 0;
  GVariant* params_ = nullptr;
};

std::vector<std::string> Connectors(const MonitorsState& s) {
  std::vector<std::string> out;
  for (const auto& m : s.monitors) out.push_back(m.id.connector);
  return out;
}

}  // namespace

// The PipeWire side: a thread loop of its own, the stream, and the latest frame and cursor.
struct VirtualMonitor::Stream {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};

  std::mutex mu;
  bool failed = false;
  uint64_t sequence = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> frame;  // width * 4 bytes a row
  StreamCursor cursor;
  uint32_t nextShapeId = 1;

  ~Stream() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  static void OnState(void* self, pw_stream_state, pw_stream_state state, const char*) {
    auto* s = static_cast<Stream*>(self);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      std::lock_guard lock(s->mu);
      s->failed = true;
    }
  }

  static void OnParam(void* self, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Stream*>(self);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    s->format = info;
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(CursorMetaSize(kCursorMax, kCursorMax)), int(CursorMetaSize(1, 1)),
                                 int(CursorMetaSize(kCursorMax, kCursorMax)))));
    pw_stream_update_params(s->stream, params, 3);
  }

  // Every buffer's cursor (a bitmap comes once), the picture of the newest that has one (a
  // buffer of a cursor move carries none).
  static void OnProcess(void* self) {
    auto* s = static_cast<Stream*>(self);
    pw_buffer* b = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(s->stream)) {
      s->TakeCursor(next->buffer);
      const spa_buffer* sb = next->buffer;
      const bool picture = sb->n_datas > 0 && sb->datas[0].chunk && sb->datas[0].chunk->size > 0;
      if (!picture) {
        pw_stream_queue_buffer(s->stream, next);
        continue;
      }
      if (b) pw_stream_queue_buffer(s->stream, b);
      b = next;
    }
    if (!b) return;
    s->TakeFrame(b->buffer);
    pw_stream_queue_buffer(s->stream, b);
  }

  void TakeCursor(spa_buffer* sb) {
    std::lock_guard lock(mu);
    if (auto* mc = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(sb, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        mc) {
      cursor.visible = spa_meta_cursor_is_valid(mc);
      if (cursor.visible) {
        cursor.x = mc->position.x;
        cursor.y = mc->position.y;
        // A bitmap comes only when the shape changed.
        if (mc->bitmap_offset >= sizeof(spa_meta_cursor)) {
          auto* bm = SPA_PTROFF(mc, mc->bitmap_offset, spa_meta_bitmap);
          const uint32_t w = bm->size.width, h = bm->size.height;
          const int32_t stride = bm->stride;
          if (w > 0 && h > 0 && w <= uint32_t(kCursorMax) && h <= uint32_t(kCursorMax) && stride >= int32_t(w * 4) &&
              (bm->format == SPA_VIDEO_FORMAT_BGRA || bm->format == SPA_VIDEO_FORMAT_RGBA ||
               bm->format == SPA_VIDEO_FORMAT_ARGB || bm->format == SPA_VIDEO_FORMAT_ABGR) &&
              bm->offset >= sizeof(spa_meta_bitmap)) {
            const auto* px = SPA_PTROFF(bm, bm->offset, const uint8_t);
            CursorShape shape;
            shape.id = nextShapeId++;
            shape.type = 2;
            shape.width = w;
            shape.height = h;
            shape.pitch = w * 4;
            shape.hotX = uint32_t(std::max(0, mc->hotspot.x));
            shape.hotY = uint32_t(std::max(0, mc->hotspot.y));
            shape.bits.resize(size_t(w) * h * 4);
            for (uint32_t y = 0; y < h; ++y)
              for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = px + size_t(y) * size_t(stride) + x * 4;
                uint8_t* q = &shape.bits[(size_t(y) * w + x) * 4];
                uint8_t r, g, bl, a;
                switch (bm->format) {
                  case SPA_VIDEO_FORMAT_RGBA: r = p[0], g = p[1], bl = p[2], a = p[3]; break;
                  case SPA_VIDEO_FORMAT_ARGB: a = p[0], r = p[1], g = p[2], bl = p[3]; break;
                  case SPA_VIDEO_FORMAT_ABGR: a = p[0], bl = p[1], g = p[2], r = p[3]; break;
                  default: bl = p[0], g = p[1], r = p[2], a = p[3]; break;
                }
                q[0] = bl, q[1] = g, q[2] = r, q[3] = a;
              }
            cursor.shape = std::move(shape);
          }
        }
      }
    }
  }

  void TakeFrame(spa_buffer* sb) {
    std::lock_guard lock(mu);
    if (sb->n_datas < 1) return;
    const spa_data& d = sb->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0) return;
    if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return;
    const uint32_t w = format.size.width, h = format.size.height;
    const int32_t stride = d.chunk->stride ? d.chunk->stride : int32_t(w * 4);
    if (w == 0 || h == 0 || stride < int32_t(w * 4) || d.chunk->offset > d.maxsize ||
        size_t(stride) * h > d.maxsize - d.chunk->offset)
      return;
    const auto* src = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    width = w;
    height = h;
    frame.resize(size_t(w) * h * 4);
    const bool opaque = format.format == SPA_VIDEO_FORMAT_BGRx;
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = frame.data() + size_t(y) * w * 4;
      std::memcpy(row, src + size_t(y) * size_t(stride), size_t(w) * 4);
      if (opaque)
        for (uint32_t x = 0; x < w; ++x) row[x * 4 + 3] = 255;
    }
    ++sequence;
  }

  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Stream::OnState;
    e.param_changed = &Stream::OnParam;
    e.process = &Stream::OnProcess;
    return e;
  }();

  bool Connect(uint32_t node, const std::vector<Mode>& modes, std::string* why) {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    loop = pw_thread_loop_new("qel-monitor", nullptr);
    if (!loop) return Fail("no PipeWire loop", why);
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context) return Fail("no PipeWire context", why);
    if (pw_thread_loop_start(loop) < 0) return Fail("the PipeWire loop did not start", why);
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    if (!core) {
      const int err = errno;
      pw_thread_loop_unlock(loop);
      *why = std::string("PipeWire did not answer: ") + std::strerror(err);
      return false;
    }
    stream = pw_stream_new(core, "QEL virtual monitor",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream) {
      pw_thread_loop_unlock(loop);
      return Fail("no PipeWire stream", why);
    }
    pw_stream_add_listener(stream, &listener, &kEvents, this);
    // One format for each mode, in the monitor's order: exactly its sizes and rates.
    std::vector<uint8_t> buf(1024 + 512 * modes.size());
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf.data(), uint32_t(buf.size()));
    std::vector<const spa_pod*> params;
    for (const Mode& m : modes) {
      const spa_rectangle size = SPA_RECTANGLE(m.width, m.height);
      const spa_fraction none = SPA_FRACTION(0, 1);
      const spa_fraction rate = SPA_FRACTION(m.refreshHz ? m.refreshHz : 60, 1);
      const spa_fraction least = SPA_FRACTION(1, 1);
      params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
          SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none),
          SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &least, &rate))));
    }
    const int r = pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                    params.data(), uint32_t(params.size()));
    pw_thread_loop_unlock(loop);
    if (r < 0) return Fail("the PipeWire stream did not connect", why);
    return true;
  }

  bool Fail(const char* what, std::string* why) {
    *why = what;
    return false;
  }
};

std::unique_ptr<VirtualMonitor> VirtualMonitor::Create(const std::vector<Mode>& modes, std::string* why) {
  if (modes.empty()) {
    *why = "the monitor offers no mode";
    return nullptr;
  }
  std::unique_ptr<VirtualMonitor> vm(new VirtualMonitor);
  if (auto s = CurrentState(why)) vm->before_ = Connectors(*s);
  else return nullptr;
  // The screen cast belongs to the remote desktop: input lands in its streams.
  if (!CreateLinkedSessions(&vm->rdSession_, &vm->scSession_, why)) return nullptr;
  GVariant* r = nullptr;
  GVariantBuilder rec;
  g_variant_builder_init(&rec, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&rec, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorMetadata));
  g_variant_builder_add(&rec, "{sv}", "is-platform", g_variant_new_boolean(TRUE));
  r = Call(kScreenCast, vm->scSession_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordVirtual",
           g_variant_new("(a{sv})", &rec), "(o)", why);
  if (!r) return nullptr;
  vm->streamPath_ = ReplyPath(r);
  g_variant_unref(r);
  GDBusConnection* c = SessionBus(why);
  if (!c) return nullptr;
  uint32_t node = 0;
  {
    SignalWait added(c, kScreenCast, vm->streamPath_.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
                     "PipeWireStreamAdded");
    g_object_unref(c);
    r = Call(kRemoteDesktop, vm->rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr,
             nullptr, why);
    if (!r) return nullptr;
    g_variant_unref(r);
    GVariant* p = added.Wait(10000);
    if (!p) {
      *why = "mutter gave the monitor's stream no PipeWire node";
      return nullptr;
    }
    g_variant_get(p, "(u)", &node);
  }
  vm->stream_ = std::make_unique<Stream>();
  if (!vm->stream_->Connect(node, modes, why)) return nullptr;
  return vm;
}

VirtualMonitor::~VirtualMonitor() { Close(); }

void VirtualMonitor::Close() {
  // The stream first, then the session (which takes the monitor away).
  stream_.reset();
  if (!rdSession_.empty()) {
    std::string why;
    if (GVariant* r = Call(kRemoteDesktop, rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop",
                           nullptr, nullptr, &why, 2000))
      g_variant_unref(r);
    rdSession_.clear();
  }
}

std::string VirtualMonitor::Connector() {
  std::lock_guard lock(mu_);
  return connector_;
}

bool VirtualMonitor::WaitListed(uint32_t ms, std::string* why) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!Connector().empty()) return true;
    if (auto s = CurrentState(why)) {
      for (const auto& c : Connectors(*s))
        if (std::find(before_.begin(), before_.end(), c) == before_.end()) {
          std::lock_guard lock(mu_);
          connector_ = c;
          return true;
        }
    }
    if (!Alive()) {
      *why = "mutter closed the monitor's stream";
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (why->empty()) *why = "mutter did not list the monitor";
      return false;
    }
    WaitForEvent(100);
  }
}

bool VirtualMonitor::Alive() {
  if (!stream_) return false;
  std::lock_guard lock(stream_->mu);
  return !stream_->failed;
}

uint64_t VirtualMonitor::FrameSequence() {
  if (!stream_) return 0;
  std::lock_guard lock(stream_->mu);
  return stream_->sequence;
}

bool VirtualMonitor::LatestFrame(uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height, uint32_t* gotWidth,
                                 uint32_t* gotHeight) {
  if (!stream_ || !bgra || pitch < width * 4) return false;
  std::lock_guard lock(stream_->mu);
  if (stream_->sequence == 0) return false;
  const uint32_t w = std::min(width, stream_->width), h = std::min(height, stream_->height);
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(bgra + size_t(y) * pitch, stream_->frame.data() + size_t(y) * stream_->width * 4, size_t(w) * 4);
  if (gotWidth) *gotWidth = stream_->width;
  if (gotHeight) *gotHeight = stream_->height;
  return true;
}

StreamCursor VirtualMonitor::Cursor() {
  if (!stream_) return {};
  std::lock_guard lock(stream_->mu);
  return stream_->cursor;
}

}  // namespace platform::display::mutter

namespace platform::display::mutter {

bool VirtualMonitor::Notify(const char* method, GVariant* params, std::string* why) {
  if (rdSession_.empty()) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    *why = "the monitor's session has ended";
    return false;
  }
  GVariant* r =
      Call(kRemoteDesktop, rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", method, params, nullptr, why);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

bool VirtualMonitor::TouchDown(uint32_t slot, double x, double y, std::string* why) {
  return Notify("NotifyTouchDown", g_variant_new("(sudd)", streamPath_.c_str(), slot, x, y), why);
}

bool VirtualMonitor::TouchMotion(uint32_t slot, double x, double y, std::string* why) {
  return Notify("NotifyTouchMotion", g_variant_new("(sudd)", streamPath_.c_str(), slot, x, y), why);
}

bool VirtualMonitor::TouchUp(uint32_t slot, std::string* why) {
  return Notify("NotifyTouchUp", g_variant_new("(u)", slot), why);
}

bool VirtualMonitor::PointerMotion(double x, double y, std::string* why) {
  return Notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath_.c_str(), x, y), why);
}

bool VirtualMonitor::PointerButton(int32_t button, bool pressed, std::string* why) {
  return Notify("NotifyPointerButton", g_variant_new("(ib)", button, pressed), why);
}

bool VirtualMonitor::PointerAxis(double dx, double dy, bool finish, std::string* why) {
  // Flags: 1 ends the scroll, 4 says a finger made it (smooth, as a touchpad's).
  const uint32_t flags = (finish ? 1u : 0u) | 4u;
  return Notify("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, flags), why);
}

bool VirtualMonitor::Keysym(uint32_t keysym, bool pressed, std::string* why) {
  return Notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed), why);
}

}  // namespace platform::display::mutter
