#include "platform/desktop/pointer/mutter_input.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/desktop/shared_session_bus.h"
#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/trace/trace_log.h"

namespace platform::desktop::mutter_input {
namespace {

namespace mutter = display::mutter;
using Kind = Event::Kind;

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
// A new session's devices take a moment to reach mutter's clients; what they send before is lost.
constexpr int64_t kSettleMs = 300;
constexpr int kCallMs = 2000;      // a call's time limit
constexpr int64_t kMoveEveryMs = 8;  // a pointer's or finger's moves sent at most this often
constexpr int kLookEveryMs = 250;  // the worker looks at mutter's change count this often
constexpr int64_t kRetryFirstMs = 1000, kRetryMostMs = 8000;
constexpr auto kWorkerExitWait = std::chrono::milliseconds(1500);
constexpr double kDigitizerMax = 32767.0;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsMove(const Event& e) { return e.kind == Kind::kMove || e.kind == Kind::kTouchMotion; }
bool SameMover(const Event& a, const Event& b) {
  return a.kind == b.kind && (a.kind == Kind::kMove || a.code == b.code);
}
bool Positioned(const Event& e) {
  return e.kind == Kind::kMove || e.kind == Kind::kTouchDown || e.kind == Kind::kTouchMotion;
}

// A monitor mutter shows: its place in the layout's pixels and its stream's size.
struct Shown {
  std::string connector;
  int32_t x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
  int32_t streamWidth = 0, streamHeight = 0;
  bool virtualMonitor = false;
};

std::optional<std::vector<Shown>> ShownNow(std::string* why) {
  const auto s = mutter::CurrentState(why);
  if (!s) return std::nullopt;
  // The monitors an indirect display driver added.
  std::set<std::string> virtuals;
  for (const auto& d : mutter::Read(true).displays)
    if (d.virtualMonitor) virtuals.insert(mutter::ConnectorOf(*s, d.deviceName));
  std::vector<Shown> out;
  for (const auto& l : s->logical) {
    for (const auto& id : l.monitors) {
      const auto* m = s->FindMonitor(id.connector);
      const auto* cur = m ? m->Current() : nullptr;
      if (!cur) continue;
      Shown sh;
      sh.connector = id.connector;
      sh.x = l.x;
      sh.y = l.y;
      const bool turned = (l.transform & 1) != 0;
      sh.streamWidth = turned ? cur->height : cur->width;
      sh.streamHeight = turned ? cur->width : cur->height;
      sh.scale = s->layoutMode == 1 && l.scale > 0 ? l.scale : 1;
      sh.width = static_cast<int32_t>(std::lround(sh.streamWidth / sh.scale));
      sh.height = static_cast<int32_t>(std::lround(sh.streamHeight / sh.scale));
      sh.virtualMonitor = virtuals.count(id.connector) > 0;
      out.push_back(sh);
      break;  // a clone shows the same place
    }
  }
  return out;
}

struct Stream {
  std::string path;
  int32_t width = 0, height = 0;
};

struct Session {
  uint64_t id = 0;
  std::string rd, sc;
  std::map<std::string, Stream> streams;  // connector → its stream
  int64_t readyAtMs = 0;
  bool ready = false;
};

void StopNow(Session& s, int timeoutMs) {
  if (s.rd.empty()) return;
  std::string ignored;
  if (GVariant* r = mutter::Call(kRemoteDesktop, s.rd.c_str(), kRdSession, "Stop", nullptr, nullptr, &ignored, timeoutMs))
    g_variant_unref(r);
  s.rd.clear();
}

}  // namespace

bool MergeInto(std::deque<Event>& queue, const Event& e, size_t from) {
  if (!IsMove(e)) return false;
  // Behind the last event that is not a move, each pointer and finger has at most one move.
  const auto end = queue.rend() - static_cast<std::ptrdiff_t>(std::min(from, queue.size()));
  for (auto it = queue.rbegin(); it != end && IsMove(*it); ++it) {
    if (!SameMover(*it, e)) continue;
    it->x = e.x;
    it->y = e.y;
    return true;
  }
  return false;
}

struct Injector::Core {
  Place place = Place::kDesktop;
  std::function<void(bool)> serving;
  GMainContext* ctx = nullptr;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Event> queue;
  bool stop = false, exited = false;
  bool inputCame = false;   // serve every monitor from now on (desktop positions)
  bool lookAsked = true;
  bool sending = false;     // the worker holds an event it is sending
  size_t redoAt = 0;        // events of an ended session put back at the queue's front
  int inFlight = 0;
  bool servingNow = false;
  Counts counts;

  // The worker's own.
  std::vector<Shown> layout;
  bool layoutKnown = false;
  uint64_t seenAt = 0;
  std::string stampAt;
  std::map<uint64_t, int64_t> movedAt;  // a pointer's or finger's last move sent
  std::unique_ptr<Session> cur, next;
  uint64_t nextId = 1;
  int64_t retryAtMs = 0, retryMs = kRetryFirstMs;
  std::set<uint32_t> buttons, fingers, keys;  // held through the current session
  std::string lastRefusal;
  GDBusConnection* conn = nullptr;

  ~Core() {
    if (conn) g_object_unref(conn);
    if (ctx) g_main_context_unref(ctx);
  }

  void Say(const std::string& what) {
    if (what == lastRefusal) return;
    lastRefusal = what;
    std::fprintf(stderr, "GNOME input: %s\n", what.c_str());
  }

  // The monitors this injector serves in the layout.
  std::vector<const Shown*> Wanted() {
    std::vector<const Shown*> out;
    bool anyVirtual = false;
    for (const Shown& s : layout) anyVirtual |= s.virtualMonitor;
    bool all;
    {
      std::lock_guard lock(mu);
      all = place == Place::kDesktop && (anyVirtual || inputCame);
    }
    for (const Shown& s : layout)
      if (all || (place == Place::kVirtualMonitor && s.virtualMonitor)) out.push_back(&s);
    return out;
  }

  static bool Covers(const Session* s, const std::vector<const Shown*>& wanted) {
    if (!s) return false;
    for (const Shown* w : wanted) {
      const auto it = s->streams.find(w->connector);
      if (it == s->streams.end() || it->second.width != w->streamWidth || it->second.height != w->streamHeight)
        return false;
    }
    return true;
  }

  // A session with a stream of each wanted monitor; null with why, nothing left of it.
  std::unique_ptr<Session> Make(const std::vector<const Shown*>& wanted, std::string* why) {
    auto s = std::make_unique<Session>();
    s->id = nextId++;
    bool ok = mutter::CreateLinkedSessions(&s->rd, &s->sc, why);
    for (const Shown* w : wanted) {
      if (!ok) break;
      GVariantBuilder rec;
      g_variant_builder_init(&rec, G_VARIANT_TYPE_VARDICT);
      GVariant* r = mutter::Call(mutter::kScreenCastName, s->sc.c_str(), kScSession, "RecordMonitor",
                                 g_variant_new("(sa{sv})", w->connector.c_str(), &rec), "(o)", why, kCallMs);
      ok = r != nullptr;
      if (r) {
        s->streams[w->connector] = {mutter::ReplyPath(r), w->streamWidth, w->streamHeight};
        g_variant_unref(r);
      }
    }
    if (ok) {
      GVariant* r = mutter::Call(kRemoteDesktop, s->rd.c_str(), kRdSession, "Start", nullptr, nullptr, why, kCallMs);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    if (!ok) {
      StopNow(*s, 500);
      return nullptr;
    }
    s->readyAtMs = NowMs() + kSettleMs;
    GSource* t = g_timeout_source_new(static_cast<guint>(kSettleMs + 5));
    g_source_set_callback(t, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(t, ctx);
    g_source_unref(t);
    std::lock_guard lock(mu);
    ++counts.sessions;
    return s;
  }

  // Sends a call of the session without waiting for its answer.
  // Sends a call of the session without waiting for its answer; the event it carries (when
  // given) is sent again through the next session if mutter had ended this one.
  void Send(Session& s, const char* method, GVariant* params, const Event* carried = nullptr) {
    struct Reply {
      Core* core;
      uint64_t session;
      const char* method;
      std::optional<Event> event;
    };
    if (!conn) {
      g_variant_ref_sink(params);
      g_variant_unref(params);
      return;
    }
    {
      std::lock_guard lock(mu);
      ++inFlight;
      ++counts.sent;
    }
    g_dbus_connection_call(
        conn, kRemoteDesktop, s.rd.c_str(), kRdSession, method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* reply = static_cast<Reply*>(data);
          GError* error = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          if (r) g_variant_unref(r);
          reply->core->Answered(reply->session, reply->method, reply->event, error);
          if (error) g_error_free(error);
          delete reply;
        },
        new Reply{this, s.id, method, carried ? std::optional<Event>(*carried) : std::nullopt});
  }

  void Answered(uint64_t session, const char* method, const std::optional<Event>& event, GError* error) {
    // mutter ends a session when the monitors change under its streams: its object is gone.
    const bool gone = error && error->domain == G_DBUS_ERROR &&
                      (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT);
    {
      std::lock_guard lock(mu);
      --inFlight;
      ++(error ? counts.failed : counts.answered);
      if (gone && event && !stop) {
        // In the order sent, ahead of what waits.
        queue.insert(queue.begin() + std::min(redoAt, queue.size()), *event);
        ++redoAt;
        ++counts.resent;
      }
    }
    cv.notify_all();
    if (!error) return;
    Say(std::string(method) + ": " + (error->message ? error->message : "no reason given"));
    // Ended or refused: a fresh session next.
    if (cur && cur->id == session) {
      Drop(std::move(cur));
      buttons.clear();
      fingers.clear();
      keys.clear();
      std::lock_guard lock(mu);
      lookAsked = true;
    }
  }

  void Drop(std::unique_ptr<Session> s) {
    if (!s || s->rd.empty() || !conn) return;
    // Its answer is not needed: the session goes either way.
    g_dbus_connection_call(conn, kRemoteDesktop, s->rd.c_str(), kRdSession, "Stop", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, nullptr, nullptr);
  }

  void TellServing() {
    const bool now = cur && cur->ready;
    std::function<void(bool)> tell;
    {
      std::lock_guard lock(mu);
      if (now == servingNow) return;
      servingNow = now;
      tell = serving;
    }
    if (tell) tell(now);
  }

  // Reads the layout when mutter said it changed (or when asked), and makes the next session
  // when the monitors to serve are not all in the current one.
  void Look() {
    const uint64_t seen = mutter::MonitorsChangedSeen();
    // The virtual monitors' records may say a monitor is the tablet's after mutter listed it.
    std::string stamp = mutter::VirtualsStamp();
    bool asked;
    {
      std::lock_guard lock(mu);
      asked = lookAsked;
      lookAsked = false;
    }
    const bool retry = retryAtMs != 0 && NowMs() >= retryAtMs;
    if (!asked && !retry && seen != 0 && seen == seenAt && stamp == stampAt) return;
    seenAt = seen;
    stampAt = std::move(stamp);
    {
      // Sessions belong to the connection that made them: a new bus takes new ones.
      std::string why;
      GDBusConnection* now = mutter::SessionBus(&why);
      if (now != conn) {
        cur.reset();
        next.reset();
        buttons.clear();
        fingers.clear();
        keys.clear();
        if (conn) g_object_unref(conn);
        conn = now;
      } else if (now) {
        g_object_unref(now);
      }
    }
    std::string why;
    if (auto l = ShownNow(&why)) {
      layout = std::move(*l);
      layoutKnown = true;
    } else {
      layoutKnown = false;
      Say("no monitors from mutter: " + why);
      retryAtMs = NowMs() + retryMs;
      return;
    }
    const auto wanted = Wanted();
    if (wanted.empty()) {
      retryAtMs = 0;
      // Nothing left to serve: the virtual monitor went.
      if (place == Place::kVirtualMonitor) {
        Drop(std::move(cur));
        Drop(std::move(next));
        buttons.clear();
        fingers.clear();
        keys.clear();
      }
      return;
    }
    if (Covers(cur.get(), wanted)) {
      Drop(std::move(next));
      retryAtMs = 0;
      return;
    }
    if (Covers(next.get(), wanted)) return;
    Drop(std::move(next));
    next = Make(wanted, &why);
    if (!next) {
      Say("no input session: " + why);
      retryAtMs = NowMs() + retryMs;
      retryMs = std::min(retryMs * 2, kRetryMostMs);
      return;
    }
    retryAtMs = 0;
    retryMs = kRetryFirstMs;
  }

  // Lifts what is held through the session with short calls; stops at the first that fails.
  void LiftNow(Session& s) {
    std::string ignored;
    const auto call = [&](const char* method, GVariant* params) {
      GVariant* r = mutter::Call(kRemoteDesktop, s.rd.c_str(), kRdSession, method, params, nullptr, &ignored, 200);
      if (r) g_variant_unref(r);
      return r != nullptr;
    };
    bool ok = true;
    for (const uint32_t b : buttons)
      ok = ok && call("NotifyPointerButton", g_variant_new("(ib)", static_cast<int32_t>(b), FALSE));
    for (const uint32_t f : fingers) ok = ok && call("NotifyTouchUp", g_variant_new("(u)", f));
    for (const uint32_t k : keys)
      ok = ok && ((k & 0x80000000u) ? call("NotifyKeyboardKeysym", g_variant_new("(ub)", k & 0x7fffffffu, FALSE))
                                    : call("NotifyKeyboardKeycode", g_variant_new("(ub)", k, FALSE)));
    buttons.clear();
    fingers.clear();
    keys.clear();
  }

  bool Held() const { return !buttons.empty() || !fingers.empty() || !keys.empty(); }

  // The next session takes over once its devices settled and nothing is held through the
  // current one (or the current one cannot serve).
  void Promote(bool currentStuck) {
    if (next && !next->ready && NowMs() >= next->readyAtMs) {
      next->ready = true;
      // mutter drops the pointer's first move: a pixel right and back.
      for (const double dx : {1.0, -1.0})
        Send(*next, "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, 0.0));
    }
    if (next && next->ready && (!cur || !Held() || currentStuck)) {
      Drop(std::move(cur));
      cur = std::move(next);
      buttons.clear();
      fingers.clear();
      keys.clear();
    }
    TellServing();
  }

  const Shown* Under(int32_t x, int32_t y, double* sx, double* sy) const {
    if (place == Place::kVirtualMonitor) {
      for (const Shown& s : layout) {
        if (!s.virtualMonitor) continue;
        const double fx = std::clamp(x / kDigitizerMax, 0.0, 1.0), fy = std::clamp(y / kDigitizerMax, 0.0, 1.0);
        *sx = std::round(fx * std::max(s.streamWidth - 1, 0));
        *sy = std::round(fy * std::max(s.streamHeight - 1, 0));
        return &s;
      }
      return nullptr;
    }
    for (const Shown& s : layout)
      if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) {
        *sx = (x - s.x) * s.scale;
        *sy = (y - s.y) * s.scale;
        return &s;
      }
    return nullptr;
  }

  enum class Step { sent, dropped, wait };

  // The event through the current session.
  Step Deliver(const Event& e, bool* stuck) {
    if (!cur || !cur->ready) return Step::wait;
    const char* stream = nullptr;
    double sx = 0, sy = 0;
    if (Positioned(e)) {
      const Shown* sh = Under(e.x, e.y, &sx, &sy);
      if (!sh) {
        // The layout may be behind: looked at once more.
        std::string why;
        if (auto l = ShownNow(&why)) layout = std::move(*l);
        sh = Under(e.x, e.y, &sx, &sy);
      }
      if (!sh) {
        if (platform::trace::TraceLogOn())
          Say("a place on no monitor: " + std::to_string(e.x) + "," + std::to_string(e.y));
        return Step::dropped;
      }
      const auto it = cur->streams.find(sh->connector);
      if (it == cur->streams.end()) {
        // A monitor the next session streams: it waits for that one.
        if (next && next->streams.count(sh->connector)) {
          *stuck = true;
          return Step::wait;
        }
        std::lock_guard lock(mu);
        lookAsked = true;
        *stuck = true;
        return Step::wait;
      }
      stream = it->second.path.c_str();
    }
    switch (e.kind) {
      case Kind::kMove:
        Send(*cur, "NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream, sx, sy), &e);
        break;
      case Kind::kButton:
        Send(*cur, "NotifyPointerButton", g_variant_new("(ib)", static_cast<int32_t>(e.code), e.down), &e);
        if (e.down) buttons.insert(e.code); else buttons.erase(e.code);
        break;
      case Kind::kWheel: {
        // Axis 0 is vertical with positive down; 1 horizontal with positive right.
        const bool horizontal = e.code == 1;
        Send(*cur, "NotifyPointerAxisDiscrete",
             g_variant_new("(ui)", horizontal ? 1u : 0u, horizontal ? e.x : -e.x), &e);
        break;
      }
      case Kind::kTouchDown:
        Send(*cur, "NotifyTouchDown", g_variant_new("(sudd)", stream, e.code, sx, sy), &e);
        fingers.insert(e.code);
        break;
      case Kind::kTouchMotion:
        Send(*cur, "NotifyTouchMotion", g_variant_new("(sudd)", stream, e.code, sx, sy), &e);
        break;
      case Kind::kTouchUp:
        Send(*cur, "NotifyTouchUp", g_variant_new("(u)", e.code), &e);
        fingers.erase(e.code);
        break;
      case Kind::kKeysym:
        Send(*cur, "NotifyKeyboardKeysym", g_variant_new("(ub)", e.code, e.down), &e);
        if (e.down) keys.insert(e.code | 0x80000000u); else keys.erase(e.code | 0x80000000u);
        break;
      case Kind::kKeycode:
        Send(*cur, "NotifyKeyboardKeycode", g_variant_new("(ub)", e.code, e.down), &e);
        if (e.down) keys.insert(e.code); else keys.erase(e.code);
        break;
    }
    lastRefusal.clear();
    return Step::sent;
  }

  // Sends what waits while the answers out stay within bounds; true when the current session
  // cannot serve the next event.
  bool Drain() {
    bool stuck = false;
    for (;;) {
      Event e;
      {
        std::lock_guard lock(mu);
        if (stop || queue.empty() || inFlight >= kMaxInFlight) break;
        e = queue.front();
        // mutter answers a call before its event is handled: a pointer or finger moves at most
        // once a beat, later moves merging into the one that waits.
        if (IsMove(e)) {
          const int64_t due = movedAt[MoverOf(e)] + kMoveEveryMs, now = NowMs();
          if (now < due) {
            WakeIn(due - now);
            break;
          }
        }
        sending = true;
        redoAt = 0;
      }
      const Step step = Deliver(e, &stuck);
      if (step == Step::sent && IsMove(e)) movedAt[MoverOf(e)] = NowMs();
      {
        std::lock_guard lock(mu);
        sending = false;
        if (step != Step::wait) queue.pop_front();
        if (step == Step::dropped) ++counts.refused;
      }
      if (step == Step::wait) break;
    }
    cv.notify_all();
    return stuck;
  }

  static uint64_t MoverOf(const Event& e) { return e.kind == Kind::kMove ? ~uint64_t{0} : e.code; }

  void WakeIn(int64_t ms) {
    GSource* t = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(ms, 1)));
    g_source_set_callback(t, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(t, ctx);
    g_source_unref(t);
  }

  static void Run(std::shared_ptr<Core> c) {
    g_main_context_push_thread_default(c->ctx);
    GSource* tick = g_timeout_source_new(kLookEveryMs);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, c->ctx);
    bool stuck = false;
    for (;;) {
      {
        std::lock_guard lock(c->mu);
        if (c->stop) break;
      }
      c->Look();
      c->Promote(stuck);
      stuck = c->Drain();
      if (stuck) {
        c->Promote(true);
        stuck = c->Drain();
      }
      g_main_context_iteration(c->ctx, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    // What the session holds goes up, and what this process made in mutter goes; answers still
    // out are not waited for.
    if (c->cur && c->cur->ready) c->LiftNow(*c->cur);
    if (c->cur) StopNow(*c->cur, 500);
    if (c->next) StopNow(*c->next, 500);
    c->cur.reset();
    c->next.reset();
    g_main_context_pop_thread_default(c->ctx);
    {
      std::lock_guard lock(c->mu);
      c->exited = true;
      c->servingNow = false;
    }
    c->cv.notify_all();
  }
};

Injector::Injector(Place place, std::function<void(bool)> serving) : core_(std::make_shared<Core>()) {
  core_->place = place;
  core_->serving = std::move(serving);
  core_->ctx = g_main_context_new();
  std::thread(&Core::Run, core_).detach();
}

Injector::~Injector() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.stop = true;
    c.queue.clear();
  }
  g_main_context_wakeup(c.ctx);
  std::unique_lock lock(c.mu);
  // A worker inside a call of a wedged mutter ends on its own, with its share of the state.
  c.cv.wait_for(lock, kWorkerExitWait, [&] { return c.exited; });
  if (!c.exited) std::fprintf(stderr, "GNOME input: the worker did not end in time; left to end on its own\n");
  c.serving = nullptr;  // under the lock still held
}

bool Injector::Post(const Event& e, std::string* why) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.stop) {
      if (why) *why = "the injector is stopping";
      return false;
    }
    // The event the worker is sending is no longer the queue's to change.
    if (MergeInto(c.queue, e, c.sending ? 1 : 0)) {
      ++c.counts.merged;
    } else if (c.queue.size() >= kMaxQueued) {
      ++c.counts.refused;
      if (why) *why = "mutter is behind: the input queue is full";
      return false;
    } else {
      c.queue.push_back(e);
    }
    ++c.counts.taken;
    if (!c.inputCame && c.place == Place::kDesktop) {
      c.inputCame = true;
      c.lookAsked = true;
    }
  }
  g_main_context_wakeup(c.ctx);
  return true;
}

void Injector::Prepare() {
  {
    std::lock_guard lock(core_->mu);
    core_->lookAsked = true;
  }
  g_main_context_wakeup(core_->ctx);
}

bool Injector::Serving() const {
  std::lock_guard lock(core_->mu);
  return core_->servingNow;
}

bool Injector::Flush(int ms) const {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return c.exited || (c.queue.empty() && !c.sending && c.inFlight == 0); });
}

Injector::Counts Injector::counts() const {
  std::lock_guard lock(core_->mu);
  return core_->counts;
}

// ---- the process's injector ----

namespace {

struct Process {
  std::mutex mu;
  std::unique_ptr<Injector> injector;
};

Process& P() {
  static auto* p = new Process;
  return *p;
}

bool PostToProcess(const Event& e, std::string* why) {
  Process& p = P();
  std::lock_guard lock(p.mu);
  if (mutter::Ending()) {
    if (why) *why = "the process is ending";
    return false;
  }
  if (!p.injector) p.injector = std::make_unique<Injector>(Place::kDesktop);
  return p.injector->Post(e, why);
}

}  // namespace

bool MoveTo(int32_t x, int32_t y, std::string* why) { return PostToProcess({Kind::kMove, 0, x, y, false}, why); }

bool Button(int32_t button, bool down, std::string* why) {
  return PostToProcess({Kind::kButton, static_cast<uint32_t>(button), 0, 0, down}, why);
}

bool Wheel(bool horizontal, int32_t steps, std::string* why) {
  return PostToProcess({Kind::kWheel, horizontal ? 1u : 0u, steps, 0, false}, why);
}

bool TouchDown(uint32_t slot, int32_t x, int32_t y, std::string* why) {
  return PostToProcess({Kind::kTouchDown, slot, x, y, true}, why);
}

bool TouchMotion(uint32_t slot, int32_t x, int32_t y, std::string* why) {
  return PostToProcess({Kind::kTouchMotion, slot, x, y, true}, why);
}

bool TouchUp(uint32_t slot, std::string* why) { return PostToProcess({Kind::kTouchUp, slot, 0, 0, false}, why); }

bool Keysym(uint32_t keysym, bool down, std::string* why) {
  return PostToProcess({Kind::kKeysym, keysym, 0, 0, down}, why);
}

bool Keycode(uint32_t code, bool down, std::string* why) {
  return PostToProcess({Kind::kKeycode, code, 0, 0, down}, why);
}

void Prepare() {
  Process& p = P();
  std::lock_guard lock(p.mu);
  if (mutter::Ending()) return;
  if (!p.injector) p.injector = std::make_unique<Injector>(Place::kDesktop);
  p.injector->Prepare();
}

bool Flush(int ms) {
  Process& p = P();
  std::lock_guard lock(p.mu);
  return !p.injector || p.injector->Flush(ms);
}

Injector::Counts ProcessCounts() {
  Process& p = P();
  std::lock_guard lock(p.mu);
  return p.injector ? p.injector->counts() : Injector::Counts{};
}

void Reset() {
  std::unique_ptr<Injector> gone;
  {
    Process& p = P();
    std::lock_guard lock(p.mu);
    gone = std::move(p.injector);
  }
  gone.reset();
}

// ---- the digitizer ----

namespace {

constexpr uint8_t kTouchReport = 1, kPenReport = 2;
constexpr size_t kTouchBytes = 102, kPenBytes = 12, kSlotBytes = 10, kMaxSlots = 10;
constexpr uint8_t kSlotConfidence = 0x01, kSlotTip = 0x02;
constexpr uint8_t kPenTip = 0x01, kPenBarrel = 0x02, kPenInRange = 0x10;
constexpr uint32_t kBtnLeft = 0x110, kBtnRight = 0x111;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::vector<Event> DigitizerEvents(DigitizerState& s, const uint8_t* bytes, size_t length) {
  std::vector<Event> out;
  if (!bytes || length == 0) return out;
  if (bytes[0] == kTouchReport && length == kTouchBytes) {
    const size_t count = std::min<size_t>(bytes[kTouchBytes - 1], kMaxSlots);
    std::array<bool, 256> seen{};
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* slot = bytes + 1 + i * kSlotBytes;
      // An unconfident contact is cancelled: it goes up.
      if (!(slot[0] & kSlotTip) || !(slot[0] & kSlotConfidence)) continue;
      const uint8_t id = slot[1];
      const uint16_t x = U16(slot + 2), y = U16(slot + 4);
      seen[id] = true;
      if (!s.down[id]) {
        out.push_back({Kind::kTouchDown, id, x, y, true});
      } else if (x != s.x[id] || y != s.y[id]) {
        out.push_back({Kind::kTouchMotion, id, x, y, true});
      }
      s.down[id] = true;
      s.x[id] = x;
      s.y[id] = y;
    }
    for (size_t id = 0; id < s.down.size(); ++id) {
      if (!s.down[id] || seen[id]) continue;
      out.push_back({Kind::kTouchUp, static_cast<uint32_t>(id), 0, 0, false});
      s.down[id] = false;
    }
  } else if (bytes[0] == kPenReport && length == kPenBytes) {
    const uint8_t b = bytes[1];
    if (b & (kPenInRange | kPenTip)) out.push_back({Kind::kMove, 0, U16(bytes + 2), U16(bytes + 4), false});
    const uint32_t want = (b & kPenTip) ? ((b & kPenBarrel) ? kBtnRight : kBtnLeft) : 0;
    if (want != s.penButton) {
      if (s.penButton) out.push_back({Kind::kButton, s.penButton, 0, 0, false});
      if (want) out.push_back({Kind::kButton, want, 0, 0, true});
      s.penButton = want;
    }
  }
  return out;
}

std::vector<Event> DigitizerRelease(DigitizerState& s) {
  std::vector<Event> out;
  for (size_t id = 0; id < s.down.size(); ++id) {
    if (!s.down[id]) continue;
    out.push_back({Kind::kTouchUp, static_cast<uint32_t>(id), 0, 0, false});
    s.down[id] = false;
  }
  if (s.penButton) out.push_back({Kind::kButton, s.penButton, 0, 0, false});
  s.penButton = 0;
  return out;
}

Digitizer::Digitizer(std::function<void(bool)> serving) : injector_(Place::kVirtualMonitor, std::move(serving)) {}

Digitizer::~Digitizer() { Release(); }

void Digitizer::Report(const uint8_t* bytes, size_t length) {
  std::lock_guard lock(mu_);
  std::string why;
  for (const Event& e : DigitizerEvents(state_, bytes, length)) injector_.Post(e, &why);
}

void Digitizer::Release() {
  std::lock_guard lock(mu_);
  std::string why;
  for (const Event& e : DigitizerRelease(state_)) injector_.Post(e, &why);
}

// ---- the kernel device's monitor ----

struct OutputBinding::Worker {
  uint16_t vendor = 0, product = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false, exited = false;
  std::vector<std::string> bound;  // the monitor's [vendor, product, serial] now set

  // Sets (or, with an empty value, resets) the output key of the schema's device.
  void Write(const char* schema, const char* folder, const std::vector<std::string>& value) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* found = source ? g_settings_schema_source_lookup(source, schema, TRUE) : nullptr;
    if (!found) return;
    const bool hasKey = g_settings_schema_has_key(found, "output");
    g_settings_schema_unref(found);
    if (!hasKey) return;
    // GSettings shares the process's bus connection; its loss must not end the process.
    KeepSharedSessionBus();
    const std::string path = PathOf(folder, vendor, product);
    GSettings* s = g_settings_new_with_path(schema, path.c_str());
    if (value.empty()) {
      g_settings_reset(s, "output");
    } else {
      std::vector<const char*> strv;
      for (const auto& v : value) strv.push_back(v.c_str());
      strv.push_back(nullptr);
      g_settings_set_strv(s, "output", strv.data());
    }
    g_settings_sync();
    g_object_unref(s);
  }

  void Bind(const std::vector<std::string>& value) {
    if (value == bound) return;
    Write("org.gnome.desktop.peripherals.touchscreen", "touchscreens", value);
    Write("org.gnome.desktop.peripherals.tablet", "tablets", value);
    bound = value;
    std::fprintf(stderr, "GNOME input: the HID device %04x:%04x %s\n", vendor, product,
                 value.empty() ? "is bound to no monitor" : ("is bound to monitor " + value[0] + " " + value[1] + " " + value[2]).c_str());
  }

  // The virtual monitor's vendor, product and serial; empty without one.
  static std::vector<std::string> VirtualMonitorId() {
    std::string why;
    const auto s = mutter::CurrentState(&why);
    if (!s) return {};
    for (const auto& d : mutter::Read(true).displays) {
      if (!d.virtualMonitor || !d.active) continue;
      const auto* m = s->FindMonitor(mutter::ConnectorOf(*s, d.deviceName));
      if (m) return {m->id.vendor, m->id.product, m->id.serial};
    }
    return {};
  }

  static void Run(std::shared_ptr<Worker> w) {
    std::unique_lock lock(w->mu);
    uint64_t seenAt = 0;
    std::string stampAt;
    bool first = true;
    while (!w->stop) {
      lock.unlock();
      // Looked at again when mutter's monitors or the virtual monitors' records changed.
      const uint64_t seen = mutter::MonitorsChangedSeen();
      std::string stamp = mutter::VirtualsStamp();
      if (first || seen == 0 || seen != seenAt || stamp != stampAt) w->Bind(VirtualMonitorId());
      first = false;
      seenAt = seen;
      stampAt = std::move(stamp);
      lock.lock();
      w->cv.wait_for(lock, std::chrono::seconds(1), [&] { return w->stop; });
    }
    lock.unlock();
    w->Bind({});
    lock.lock();
    w->exited = true;
    w->cv.notify_all();
  }
};

OutputBinding::OutputBinding(uint16_t vendor, uint16_t product) : worker_(std::make_shared<Worker>()) {
  worker_->vendor = vendor;
  worker_->product = product;
  std::thread(&Worker::Run, worker_).detach();
}

OutputBinding::~OutputBinding() {
  std::unique_lock lock(worker_->mu);
  worker_->stop = true;
  worker_->cv.notify_all();
  worker_->cv.wait_for(lock, kWorkerExitWait, [&] { return worker_->exited; });
}

std::string OutputBinding::PathOf(const char* folder, uint16_t vendor, uint16_t product) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
  return std::string("/org/gnome/desktop/peripherals/") + folder + "/" + ids + "/";
}

}  // namespace platform::desktop::mutter_input
