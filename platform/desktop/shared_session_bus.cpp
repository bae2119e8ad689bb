#include "platform/desktop/shared_session_bus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace platform {
namespace {

struct Keeper {
  std::mutex mu;
  GMainContext* ctx = nullptr;  // the held connection's own events, and the answer to g_bus_get
  GDBusConnection* held = nullptr;
  bool pending = false;
};

Keeper& K() {
  static auto* k = new Keeper;
  return *k;
}

// An address is known; GLib would otherwise try to launch a bus.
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

}  // namespace

void KeepSharedSessionBus() {
  Keeper& k = K();
  std::lock_guard lock(k.mu);
  if (!k.ctx) k.ctx = g_main_context_new();
  // What came meanwhile: the connection made (its exit-on-close goes off first), its close.
  while (g_main_context_iteration(k.ctx, FALSE)) {
  }
  if (k.held && g_dbus_connection_is_closed(k.held)) g_clear_object(&k.held);
  if (k.held || k.pending || !AddressKnown()) return;
  k.pending = true;
  // Made here, the connection sends its "closed" to the keeper's context.
  g_main_context_push_thread_default(k.ctx);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &OnGot, nullptr);
  g_main_context_pop_thread_default(k.ctx);
}

}  // namespace platform
