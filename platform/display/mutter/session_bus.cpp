/*
 * Keeps one cached GDBus connection to the session bus, makes blocking calls on it, and probes
 * PipeWire's socket and its clients. SessionBus opens or replaces the cached connection under a
 * lock and hands out a reference, so a call in flight outlives a drop of the cache. Failures come
 * back as null, false, zero or an empty value, with the reason in why where the function takes
 * one. EndingProcess sets a flag that shortens calls begun later and ends signal waits. A signal
 * must be subscribed to before the call that triggers it, which is the order StartForPipeWireNode
 * keeps.
 */
#include "platform/display/mutter/session_bus.h"

#include <gio/gio.h>
#include <pipewire/pipewire.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace platform::display::mutter {
namespace {

// A call's limit once the process is ending.
constexpr int kEndingCallMs = 300;
std::atomic<bool> gEnding{false};

// The mutex guards both other fields. address is the text of the environment variable the
// connection was opened for, not the resolved address, so that a later change of the variable can
// be noticed.
struct Bus {
  std::mutex mu;
  GDBusConnection* conn = nullptr;
  std::string address;
};

// Allocated once and never freed, so no static destructor takes the mutex away from a thread that
// still calls during exit.
Bus& B() {
  static Bus* b = new Bus;
  return *b;
}

// Leaves e for the caller to clear, but may shorten its message in place. A remote error such as
// "GDBus.Error:org.example.Failed: No such stream" comes out as "No such stream".
std::string Message(GError* e) {
  std::string s = e && e->message ? e->message : "no reason given";
  // The bus's error name goes; mutter's sentence stays.
  if (e && g_dbus_error_is_remote_error(e)) {
    gchar* plain = g_strdup(e->message);
    g_dbus_error_strip_remote_error(e);
    s = e->message ? e->message : plain;
    g_free(plain);
  }
  return s;
}

// One signal on this thread, waited for in a main context of its own.
class SignalWait {
 public:
  // GDBus delivers a signal to the main context that was the thread's default when it was
  // subscribed. The private context is therefore pushed just around the subscription, and On then
  // runs only while this object iterates it, so params_ needs no lock.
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
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;
  // The signal's parameters (owned here), null when ms passed first.
  GVariant* Wait(uint32_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Waits in slices so that EndingProcess is noticed within about 50 ms. With ms = 120 and no
    // signal the slices end near 50, 100 and 150, so the wait can overrun by up to one slice.
    while (!params_ && !Ending() && std::chrono::steady_clock::now() < until) {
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
    // Keeps the first signal and ignores later ones. The reference is needed because GDBus lends
    // params for the callback only.
    if (!w->params_) w->params_ = g_variant_ref(params);
  }
  GDBusConnection* conn_;
  GMainContext* ctx_;
  guint id_ = 0;
  GVariant* params_ = nullptr;
};

}  // namespace

GDBusConnection* SessionBus(std::string* why) {
  Bus& b = B();
  std::lock_guard lock(b.mu);
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string address = env ? env : "";
  if (b.conn && (g_dbus_connection_is_closed(b.conn) || address != b.address)) g_clear_object(&b.conn);
  if (!b.conn) {
    GError* err = nullptr;
    gchar* resolved = address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                                      : g_strdup(address.c_str());
    if (!resolved) {
      *why = "no session bus: " + Message(err);
      g_clear_error(&err);
      return nullptr;
    }
    // Not g_bus_get_sync, which would return a connection shared with other users in the process.
    // The message-bus flag makes GDBus say Hello, without which the bus would not route calls.
    b.conn = g_dbus_connection_new_for_address_sync(
        resolved,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(resolved);
    if (!b.conn) {
      *why = "the session bus did not answer: " + Message(err);
      g_clear_error(&err);
      return nullptr;
    }
    // The process goes on when the bus goes; the next call connects again.
    g_dbus_connection_set_exit_on_close(b.conn, FALSE);
    b.address = address;
  }
  return G_DBUS_CONNECTION(g_object_ref(b.conn));
}

void DropSessionBus() {
  Bus& b = B();
  std::lock_guard lock(b.mu);
  g_clear_object(&b.conn);
  b.address.clear();
}

GVariant* Call(const char* name, const char* path, const char* interface, const char* method, GVariant* params,
               const char* replyType, std::string* why, int timeoutMs) {
  GDBusConnection* c = SessionBus(why);
  if (!c) {
    // Frees a floating params as the call would have; for one the caller owns, the added reference
    // is dropped again and the caller's stays.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return nullptr;
  }
  GVariant* r = CallOn(c, name, path, interface, method, params, replyType, why, timeoutMs);
  g_object_unref(c);
  return r;
}

GVariant* CallOn(GDBusConnection* c, const char* name, const char* path, const char* interface, const char* method,
                 GVariant* params, const char* replyType, std::string* why, int timeoutMs) {
  if (!c || g_dbus_connection_is_closed(c)) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    *why = std::string(method) + ": the session bus went away";
    return nullptr;
  }
  // A limit of 5000 becomes 300 here, one of 100 stays 100. A call already blocked when the flag
  // is set keeps the limit it began with.
  if (Ending()) timeoutMs = std::min(timeoutMs, kEndingCallMs);
  GError* err = nullptr;
  // A reply of another type than replyType is turned into an error too, so callers can unpack with
  // a fixed format string without checking.
  GVariant* r = g_dbus_connection_call_sync(c, name, path, interface, method, params,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            timeoutMs, nullptr, &err);
  if (!r) {
    *why = std::string(method) + ": " + Message(err);
    g_clear_error(&err);
  }
  return r;
}

void EndingProcess() { gEnding = true; }

bool Ending() { return gEnding.load(); }

std::string NameOwner(const char* name, std::string* why, int timeoutMs) {
  return OwnerOf(name, why, timeoutMs).value_or(std::string());
}

std::optional<std::string> OwnerOf(const char* name, std::string* why, int timeoutMs) {
  GDBusConnection* c = SessionBus(why);
  if (!c) return std::nullopt;
  if (Ending()) timeoutMs = std::min(timeoutMs, kEndingCallMs);
  GError* err = nullptr;
  // Made directly and not through Call, which keeps only the error's text: the error code is
  // needed below to tell a name without owner from a failed call.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                                            G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &err);
  g_object_unref(c);
  if (!r) {
    *why = std::string("GetNameOwner: ") + Message(err);
    const bool none = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    g_clear_error(&err);
    if (none) return std::string();
    return std::nullopt;
  }
  const gchar* owner = nullptr;
  g_variant_get(r, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(r);
  return out;
}

bool PipeWireAnswers() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return false;
  // An absolute PIPEWIRE_REMOTE is the path itself; another name is joined to the runtime
  // directory. With /run/user/1000 and no remote set this gives /run/user/1000/pipewire-0.
  const std::string path = remote && *remote && remote[0] == '/' ? std::string(remote)
                           : std::string(dir) + "/" + (remote && *remote ? remote : "pipewire-0");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

struct ClientsSeen {
  bool manager = false;
  bool done = false;
  int seq = 0;
};

void OnGlobal(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* seen = static_cast<ClientsSeen*>(data);
  if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Client) != 0) return;
  const char* app = spa_dict_lookup(props, PW_KEY_APP_NAME);
  // The first name is matched as a prefix of 11 characters, so a longer name that begins with it
  // counts; the second must match whole.
  if (app && (std::strncmp(app, "WirePlumber", 11) == 0 || std::strcmp(app, "pipewire-media-session") == 0))
    seen->manager = true;
}

void OnDone(void* data, uint32_t id, int seq) {
  auto* seen = static_cast<ClientsSeen*>(data);
  if (id == PW_ID_CORE && seq == seen->seq) seen->done = true;
}

}  // namespace

bool PipeWireSessionManagerRuns(int ms) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  pw_loop* loop = pw_loop_new(nullptr);
  if (!loop) return false;
  pw_context* context = pw_context_new(loop, nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  ClientsSeen seen;
  if (core) {
    pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    spa_hook registryHook{}, coreHook{};
    pw_registry_events re{};
    re.version = PW_VERSION_REGISTRY_EVENTS;
    re.global = &OnGlobal;
    pw_core_events ce{};
    ce.version = PW_VERSION_CORE_EVENTS;
    ce.done = &OnDone;
    // Both listeners are in place before the sync. Their events are handled only inside
    // pw_loop_iterate, so seq is set before OnDone can compare it.
    pw_registry_add_listener(registry, &registryHook, &re, &seen);
    pw_core_add_listener(core, &coreHook, &ce, &seen);
    // Every global is announced before the answer to this.
    seen.seq = pw_core_sync(core, PW_ID_CORE, 0);
    // The loop ends at the first session manager seen, at the end of the list, or at the time
    // limit; the last two both report false.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pw_loop_enter(loop);
    while (!seen.done && !seen.manager && std::chrono::steady_clock::now() < until) pw_loop_iterate(loop, 50);
    pw_loop_leave(loop);
    // The hooks live on this stack frame and must leave the listener lists before it goes. After
    // that the order is registry, core, context, loop, each before what it was made from.
    spa_hook_remove(&registryHook);
    spa_hook_remove(&coreHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    pw_core_disconnect(core);
  }
  if (context) pw_context_destroy(context);
  pw_loop_destroy(loop);
  return seen.manager;
}

std::string BusId() {
  std::string why;
  GDBusConnection* c = SessionBus(&why);
  if (!c) return {};
  const gchar* guid = g_dbus_connection_get_guid(c);
  std::string id = guid ? guid : "";
  g_object_unref(c);
  return id;
}

bool NameHasOwner(const char* name) {
  std::string why;
  GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name), "(b)", &why, 2000);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

uint32_t StartForPipeWireNode(const std::string& streamPath, const std::function<bool(std::string*)>& start,
                              uint32_t ms, std::string* why) {
  GDBusConnection* c = SessionBus(why);
  if (!c) return 0;
  // Subscribed before the start: the signal may come before its reply.
  SignalWait added(c, kScreenCastName, streamPath.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
                   "PipeWireStreamAdded");
  g_object_unref(c);
  if (!start(why)) return 0;
  GVariant* p = added.Wait(ms);
  uint32_t node = 0;
  // Unlike a call's reply, a signal's parameters have not been checked against a type. p belongs
  // to added and is not released here.
  if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(u)"))) g_variant_get(p, "(u)", &node);
  if (!node) *why = "mutter gave the stream no PipeWire node";
  return node;
}

std::string ReplyPath(GVariant* reply) {
  const gchar* p = nullptr;
  g_variant_get(reply, "(&o)", &p);
  return p ? p : "";
}

bool CreateLinkedSessions(std::string* rd, std::string* sc, std::string* why) {
  constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
  constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
  GVariant* r = Call(kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop, "CreateSession", nullptr,
                     "(o)", why);
  if (!r) return false;
  *rd = ReplyPath(r);
  g_variant_unref(r);
  // The screen-cast session is tied to the first one through its SessionId property, so that must
  // be read before the second is made.
  r = Call(kRemoteDesktop, rd->c_str(), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)", why);
  if (!r) return false;
  GVariant* idv = nullptr;
  g_variant_get(r, "(v)", &idv);
  g_variant_unref(r);
  const std::string id = g_variant_is_of_type(idv, G_VARIANT_TYPE_STRING) ? g_variant_get_string(idv, nullptr) : "";
  g_variant_unref(idv);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", g_variant_new_string(id.c_str()));
  r = Call(kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession",
           g_variant_new("(a{sv})", &props), "(o)", why);
  if (!r) return false;
  *sc = ReplyPath(r);
  g_variant_unref(r);
  return true;
}

}  // namespace platform::display::mutter
