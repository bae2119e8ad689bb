#pragma once
// GLib's shared session-bus connection (g_bus_get), the one GSettings' dconf back-end and
// libsecret use. As GLib makes it, it ends the process with SIGTERM when the bus closes (a bus
// launched for the X display closes with the X server). KeepSharedSessionBus makes it first, on
// a thread of its own, turns exit-on-close off and holds it; its "closed" is handled in a main
// context of its own at a later call. Once it closed, the next call lets it go and makes the
// next one the same way. Never blocks on the bus.
namespace platform {

// Call before anything that may use the shared connection; from any thread.
void KeepSharedSessionBus();

}  // namespace platform
