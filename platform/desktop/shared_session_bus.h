#pragma once
// GLib's shared session-bus connection (g_bus_get), the one GSettings' dconf back-end and
// libsecret use. As GLib makes it, it ends the process with SIGTERM when the bus closes.
// KeepSharedSessionBus makes it first, in a main context of its own, and holds it: its "closed"
// is only handled at a later call, after exit-on-close was turned off. Once it closed, the next
// call lets it go and makes the next one the same way. Never blocks on the bus (the connection
// is set up on GLib's worker).
namespace platform {

// Call before anything that may use the shared connection; from any thread.
void KeepSharedSessionBus();

}  // namespace platform
