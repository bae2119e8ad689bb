#pragma once
// The process's connection to the session bus (DBUS_SESSION_BUS_ADDRESS) for mutter's
// interfaces: a connection of its own, opened on first use and again once mutter or the bus
// dropped it, so what this process made in mutter ends with it. Calls block the calling thread
// for at most their time limit; none is made from the Qt window's thread.
#include <cstdint>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace platform::display::mutter {

inline constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// A new reference to the connection; null with why when there is no bus. Unref it.
GDBusConnection* SessionBus(std::string* why);
// Forgets the connection (closed once its last user lets go).
void DropSessionBus();

// A method call's reply (a new reference, of replyType when given), null with mutter's reason.
// params is consumed when floating.
GVariant* Call(const char* name, const char* path, const char* interface, const char* method, GVariant* params,
               const char* replyType, std::string* why, int timeoutMs = 5000);

// The object path a reply of type "(o)" holds.
std::string ReplyPath(GVariant* reply);

// A remote-desktop session and a screen-cast session tied to it (input sent through the first
// lands in the second's streams): their object paths. False with mutter's reason; a
// remote-desktop session made before the refusal is left in *rd for the caller to stop.
bool CreateLinkedSessions(std::string* rd, std::string* sc, std::string* why);

// The bus's id (its server GUID), the same in every process on it; empty without a bus.
std::string BusId();

// True when the bus has an owner for name.
bool NameHasOwner(const char* name);

}  // namespace platform::display::mutter
