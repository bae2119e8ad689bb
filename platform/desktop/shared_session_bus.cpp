#include "platform/desktop/shared_session_bus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace platform {
namespace {

struct Keeper {
  std::mutex mu;
  GMainContext* ctx = nullptr;  // the held connection's own events
  GDBusConnection* held = nullptr;
  bool pending = false;
};

Keeper& K() {
  static auto* k = new Keeper;
  return *k;
}

// An address is known: GLib finds the bus without waiting.
bool AddressKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Runs in the keeper's context, under its lock.
void OnGot(GObject*, GAsyncResult* result, gpointer) {
  Keeper& k = K();
  k.pending = false;
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_finish(result, &err);
  g_clear_error(&err);
  if (!c) return;
  g_dbus_connection_set_exit_on_close(c, FALSE);
  if (k.held) g_object_unref(k.held);
  k.held = c;
}

// Without an address, on a thread of its own, which may wait: GLib launches a bus for the X
// display (as every other user of the shared connection would) and connects. Exit-on-close goes
// off before anything of the connection is handled in its context; when another user made it
// first, in a context of theirs, right after it came up.
void Make() {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  g_clear_error(&err);
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  g_main_context_pop_thread_default(ctx);
  Keeper& k = K();
  std::lock_guard lock(k.mu);
  k.pending = false;
  if (!c) {
    g_main_context_unref(ctx);
    return;
  }
  k.held = c;
  if (k.ctx) g_main_context_unref(k.ctx);
  k.ctx = ctx;
}

}  // namespace

void KeepSharedSessionBus() {
  Keeper& k = K();
  std::lock_guard lock(k.mu);
  // What came meanwhile on the held connection, its close among it.
  if (k.ctx)
    while (g_main_context_iteration(k.ctx, FALSE)) {
    }
  if (k.held && g_dbus_connection_is_closed(k.held)) {
    g_clear_object(&k.held);
    while (g_main_context_iteration(k.ctx, FALSE)) {
    }
  }
  if (k.held || k.pending) return;
  k.pending = true;
  if (!AddressKnown()) {
    std::thread(Make).detach();
    return;
  }
  // Made here (GLib connects on its worker), the connection sends its "closed" to the keeper's
  // context, where the answer to this call comes first.
  if (!k.ctx) k.ctx = g_main_context_new();
  g_main_context_push_thread_default(k.ctx);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &OnGot, nullptr);
  g_main_context_pop_thread_default(k.ctx);
}

}  // namespace platform
