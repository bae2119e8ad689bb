#include "platform/display/mutter/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace platform::display::mutter {
namespace {

// mutter's cursor bitmaps are up to 384 x 384 (its buffers' cursor area).
constexpr int kCursorMax = 384;

constexpr size_t CursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * size_t(h) * 4;
}

// Shape ids of every stream of the process: a stream made anew never repeats an id seen before.
std::atomic<uint32_t> gNextShapeId{1};

// The cursor's changes in every stream of the process, for CursorNotices.
struct Notices {
  std::mutex mu;
  std::condition_variable changed;
  uint64_t changes = 0;
};

Notices& N() {
  static auto* n = new Notices;
  return *n;
}

}  // namespace

// The PipeWire side: the thread loop, the stream, and the latest picture and cursor.
struct PipeWireStream::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};

  std::mutex mu;
  std::condition_variable arrived;  // a picture came, or the stream failed
  bool failed = false;
  bool linked = false;
  uint64_t sequence = 0;
  uint32_t width = 0, height = 0;
  // The newest picture stays in mutter's buffer, kept from PipeWire until a newer one comes (it
  // is copied once, where it is wanted); a copy of it only when PipeWire takes its buffers away.
  pw_buffer* held = nullptr;
  const uint8_t* heldPixels = nullptr;
  int32_t heldStride = 0;
  bool opaque = true;          // BGRx: alpha set as it is copied
  std::vector<uint8_t> frame;  // the kept copy, width * 4 bytes a row
  StreamCursor cursor;

  // mutter (43) may drop the picture it paints as the stream starts, when the cursor's first
  // metadata went just before it, and then sends none while the desktop is still: while no
  // picture came, the stream pauses and goes on again (up to three times), and mutter paints the
  // monitor anew as it starts again.
  spa_source* nudge = nullptr;
  int nudges = 0;
  uint64_t formats = 0;   // formats agreed so far
  uint64_t formatAt = 0;  // the picture count when the latest came
  bool pictures = true;  // false: only the cursor's metadata is read, the pictures never mapped
  bool paused = false;

  ~State() {
    if (loop) pw_thread_loop_stop(loop);
    held = nullptr;  // goes with the stream
    if (nudge) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), nudge);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  static void OnState(void* self, pw_stream_state, pw_stream_state state, const char*) {
    auto* s = static_cast<State*>(self);
    if (state == PW_STREAM_STATE_STREAMING && !s->nudge && s->pictures) {
      s->nudge = pw_loop_add_timer(pw_thread_loop_get_loop(s->loop), &State::OnNudge, s);
      s->Arm(500);
    }
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      std::lock_guard lock(s->mu);
      s->failed = true;
      s->arrived.notify_all();
    }
  }

  void Arm(int ms) {
    if (!nudge) return;
    timespec at{ms / 1000, (ms % 1000) * 1000000L};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), nudge, &at, nullptr, false);
  }

  // On the loop's thread: a paused stream always goes on again.
  static void OnNudge(void* self, uint64_t) {
    auto* s = static_cast<State*>(self);
    bool pictured = false;
    {
      std::lock_guard lock(s->mu);
      if (s->failed) return;
      pictured = s->sequence > 0;
    }
    if (s->paused) {
      s->paused = false;
      pw_stream_set_active(s->stream, true);
      if (++s->nudges < 3 && !pictured) s->Arm(1000);
      return;
    }
    if (pictured) return;
    s->paused = true;
    pw_stream_set_active(s->stream, false);
    s->Arm(100);
  }

  static void OnParam(void* self, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<State*>(self);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    s->format = info;
    {
      std::lock_guard lock(s->mu);
      s->linked = true;
      s->formatAt = s->sequence;
      ++s->formats;
    }
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_pod* params[3];
    const int buffers = s->pictures ? 4 : 2, most = s->pictures ? 8 : 2;
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(buffers, 2, most), SPA_PARAM_BUFFERS_dataType,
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
    auto* s = static_cast<State*>(self);
    pw_buffer* b = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(s->stream)) {
      s->TakeCursor(next->buffer);
      if (!Pictured(next->buffer, s->format)) {
        pw_stream_queue_buffer(s->stream, next);
        continue;
      }
      if (b) pw_stream_queue_buffer(s->stream, b);
      b = next;
    }
    if (!b) return;
    pw_buffer* old = nullptr;
    {
      std::lock_guard lock(s->mu);
      old = s->held;
      const spa_data& d = b->buffer->datas[0];
      s->held = b;
      s->heldPixels = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
      s->heldStride = d.chunk->stride ? d.chunk->stride : int32_t(s->format.size.width * 4);
      s->width = s->format.size.width;
      s->height = s->format.size.height;
      s->opaque = s->format.format == SPA_VIDEO_FORMAT_BGRx;
      ++s->sequence;
      s->arrived.notify_all();
    }
    if (old) pw_stream_queue_buffer(s->stream, old);
  }

  // A whole mapped picture of the stream's size in the buffer's first plane.
  static bool Pictured(const spa_buffer* sb, const spa_video_info_raw& format) {
    if (sb->n_datas < 1) return false;
    const spa_data& d = sb->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    const uint32_t w = format.size.width, h = format.size.height;
    const int32_t stride = d.chunk->stride ? d.chunk->stride : int32_t(w * 4);
    return w > 0 && h > 0 && stride >= int32_t(w * 4) && d.chunk->offset <= d.maxsize &&
           size_t(stride) * h <= d.maxsize - d.chunk->offset;
  }

  // PipeWire takes a buffer back: a held picture is copied while the stream goes on (it
  // renegotiated), and dropped when the stream failed (nobody shows it again).
  static void OnRemoveBuffer(void* self, pw_buffer* b) {
    auto* s = static_cast<State*>(self);
    std::lock_guard lock(s->mu);
    if (s->held != b) return;
    if (!s->failed) {
      s->frame.resize(size_t(s->width) * s->height * 4);
      s->CopyLocked(s->frame.data(), s->width * 4, s->width, s->height);
    }
    s->held = nullptr;
    s->heldPixels = nullptr;
  }

  // Copies the part of the latest picture that fits, alpha 255.
  void CopyLocked(uint8_t* to, uint32_t pitch, uint32_t w, uint32_t h) const {
    const uint8_t* from = held ? heldPixels : frame.data();
    const size_t fromPitch = held ? size_t(heldStride) : size_t(width) * 4;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* src = from + y * fromPitch;
      uint8_t* dst = to + size_t(y) * pitch;
      if (!held || !opaque) {
        std::memcpy(dst, src, size_t(w) * 4);
        continue;
      }
      // One pass: the row copied with its alpha set (unaligned words, vectorised).
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t px;
        std::memcpy(&px, src + x * 4, 4);
        px |= 0xFF000000u;
        std::memcpy(dst + x * 4, &px, 4);
      }
    }
  }
  // Tells the waiting notices when the cursor changed.
  void TakeCursor(spa_buffer* sb) {
    bool changed = false;
    {
      std::lock_guard lock(mu);
      const bool visible = cursor.visible;
      const int32_t x = cursor.x, y = cursor.y;
      const uint32_t shape = cursor.shape.id;
      TakeCursorLocked(sb);
      changed = visible != cursor.visible || shape != cursor.shape.id ||
                (cursor.visible && (x != cursor.x || y != cursor.y));
    }
    if (changed) CursorChanged();
  }
  void TakeCursorLocked(spa_buffer* sb) {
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
            shape.id = gNextShapeId.fetch_add(1);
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

  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &State::OnState;
    e.param_changed = &State::OnParam;
    e.process = &State::OnProcess;
    e.remove_buffer = &State::OnRemoveBuffer;
    return e;
  }();

  // One format for each mode, in the given order: exactly its size and rate, or (anySize) any
  // size and rate with the mode preferred. The pods live in buf.
  static std::vector<const spa_pod*> Formats(const std::vector<Mode>& modes, bool anySize, std::vector<uint8_t>* buf) {
    buf->assign(1024 + 512 * modes.size(), 0);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf->data(), uint32_t(buf->size()));
    std::vector<const spa_pod*> params;
    for (const Mode& m : modes) {
      const spa_rectangle size = SPA_RECTANGLE(m.width, m.height);
      const spa_rectangle smallest = SPA_RECTANGLE(1, 1), largest = SPA_RECTANGLE(16384, 16384);
      const spa_fraction none = SPA_FRACTION(0, 1);
      const spa_fraction rate = SPA_FRACTION(m.refreshHz ? m.refreshHz : 60, 1);
      const spa_fraction least = SPA_FRACTION(1, 1), most = SPA_FRACTION(1000, 1);
      spa_pod_frame f;
      spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                          SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                          SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                          SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), 0);
      if (anySize)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
                            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &least, &most), 0);
      else
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_maxFramerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&rate, &least, &rate), 0);
      params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f)));
    }
    return params;
  }

  // Offers other formats on the stream as it runs: mutter takes the first it can.
  bool Offer(const std::vector<Mode>& modes, std::string* why) {
    std::vector<uint8_t> buf;
    std::vector<const spa_pod*> params = Formats(modes, false, &buf);
    pw_thread_loop_lock(loop);
    const int r = pw_stream_update_params(stream, params.data(), uint32_t(params.size()));
    pw_thread_loop_unlock(loop);
    if (r < 0) return Fail("the stream's formats could not be changed", why);
    return true;
  }

  bool Connect(uint32_t node, const std::vector<Mode>& modes, bool anySize, const char* name, std::string* why) {
    const pw_stream_flags map = pictures ? PW_STREAM_FLAG_MAP_BUFFERS : PW_STREAM_FLAG_NONE;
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
    stream = pw_stream_new(core, name,
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen",
                                             // Gone with mutter's node, never moved to another.
                                             PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
    if (!stream) {
      pw_thread_loop_unlock(loop);
      return Fail("no PipeWire stream", why);
    }
    pw_stream_add_listener(stream, &listener, &kEvents, this);
    std::vector<uint8_t> buf;
    std::vector<const spa_pod*> params = Formats(modes, anySize, &buf);
    const int r = pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | map),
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

PipeWireStream::PipeWireStream() : s_(std::make_unique<State>()) {}

PipeWireStream::~PipeWireStream() = default;

std::unique_ptr<PipeWireStream> PipeWireStream::Connect(uint32_t node, const std::vector<Mode>& modes, bool anySize,
                                                        const char* name, std::string* why, bool pictures) {
  if (modes.empty()) {
    *why = "no mode to offer the stream";
    return nullptr;
  }
  std::unique_ptr<PipeWireStream> p(new PipeWireStream);
  p->s_->pictures = pictures;
  if (!p->s_->Connect(node, modes, anySize, name, why)) return nullptr;
  return p;
}

bool PipeWireStream::Offer(const std::vector<Mode>& modes, std::string* why) {
  if (modes.empty()) {
    *why = "no mode to offer the stream";
    return false;
  }
  return s_->Offer(modes, why);
}

bool PipeWireStream::Alive() {
  std::lock_guard lock(s_->mu);
  return !s_->failed;
}

bool PipeWireStream::Linked() {
  std::lock_guard lock(s_->mu);
  return s_->linked;
}

bool PipeWireStream::Shows(uint32_t width, uint32_t height) {
  std::lock_guard lock(s_->mu);
  return s_->sequence > s_->formatAt && s_->width == width && s_->height == height;
}

uint64_t PipeWireStream::Formats() {
  std::lock_guard lock(s_->mu);
  return s_->formats;
}

uint64_t PipeWireStream::FrameSequence() {
  std::lock_guard lock(s_->mu);
  return s_->sequence;
}

bool PipeWireStream::WaitFrame(uint64_t seen, uint32_t ms) {
  std::unique_lock lock(s_->mu);
  s_->arrived.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s_->sequence != seen || s_->failed; });
  return s_->sequence != seen;
}

bool PipeWireStream::LatestFrame(uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height, uint32_t* gotWidth,
                                 uint32_t* gotHeight, uint64_t* sequence) {
  if (!bgra || pitch < width * 4) return false;
  std::lock_guard lock(s_->mu);
  if (s_->sequence == 0 || (!s_->held && s_->frame.empty())) return false;
  s_->CopyLocked(bgra, pitch, std::min(width, s_->width), std::min(height, s_->height));
  if (gotWidth) *gotWidth = s_->width;
  if (gotHeight) *gotHeight = s_->height;
  if (sequence) *sequence = s_->sequence;
  return true;
}

StreamCursor PipeWireStream::Cursor(bool withShape) {
  std::lock_guard lock(s_->mu);
  if (withShape) return s_->cursor;
  StreamCursor c;
  c.visible = s_->cursor.visible;
  c.x = s_->cursor.x;
  c.y = s_->cursor.y;
  c.shape.id = s_->cursor.shape.id;
  return c;
}

void CursorChanged() {
  Notices& n = N();
  {
    std::lock_guard lock(n.mu);
    ++n.changes;
  }
  n.changed.notify_all();
}

CursorNotices::CursorNotices() {
  std::lock_guard lock(N().mu);
  seen_ = N().changes;
}

bool CursorNotices::Wait(uint32_t ms) {
  Notices& n = N();
  std::unique_lock lock(n.mu);
  n.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return n.changes != seen_ || woken_; });
  const bool came = n.changes != seen_;
  seen_ = n.changes;
  woken_ = false;
  return came;
}

void CursorNotices::Wake() {
  {
    std::lock_guard lock(N().mu);
    woken_ = true;
  }
  N().changed.notify_all();
}

}  // namespace platform::display::mutter
