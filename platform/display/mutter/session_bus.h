#pragma once
// The process's connection to the session bus (DBUS_SESSION_BUS_ADDRESS) for mutter's
// interfaces: a connection of its own, opened on first use and again once mutter or the bus
// dropped it, so what this process made in mutter ends with it. Calls block the calling thread
// for at most their time limit; none is made from the Qt window's thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace platform::display::mutter {

inline constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
inline constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
// A screen-cast stream's cursor-mode: the cursor in the buffers' metadata, not in the picture.
inline constexpr uint32_t kCursorModeHidden = 0;
inline constexpr uint32_t kCursorModeMetadata = 2;

// A new reference to the connection; null with why when there is no bus. Unref it.
GDBusConnection* SessionBus(std::string* why);
// Forgets the connection (closed once its last user lets go).
void DropSessionBus();

// A method call's reply (a new reference, of replyType when given), null with mutter's reason.
// params is consumed when floating.
GVariant* Call(const char* name, const char* path, const char* interface, const char* method, GVariant* params,
               const char* replyType, std::string* why, int timeoutMs = 5000);

// The same on a given connection (the one the caller's sessions were made on).
GVariant* CallOn(GDBusConnection* c, const char* name, const char* path, const char* interface, const char* method,
                 GVariant* params, const char* replyType, std::string* why, int timeoutMs = 5000);

// The unique name that owns name on the bus ("" with why when none does).
std::string NameOwner(const char* name, std::string* why, int timeoutMs = 2000);
// The same, telling a bus that did not answer (none, with why: it was slow on a busy machine,
// or went away) from a name without owner ("").
std::optional<std::string> OwnerOf(const char* name, std::string* why, int timeoutMs = 2000);

// True when PipeWire's socket for this session takes a connection.
bool PipeWireAnswers();
// True when a session manager (WirePlumber, or pipewire-media-session) is a client of this
// session's PipeWire: without one no stream is linked to another. Asks PipeWire, for at most ms.
bool PipeWireSessionManagerRuns(int ms = 1000);

// The object path a reply of type "(o)" holds.
std::string ReplyPath(GVariant* reply);

// A remote-desktop session and a screen-cast session tied to it (input sent through the first
// lands in the second's streams): their object paths. False with mutter's reason; a
// remote-desktop session made before the refusal is left in *rd for the caller to stop.
bool CreateLinkedSessions(std::string* rd, std::string* sc, std::string* why);

// Runs start (the call that starts the stream's session; false with why) and waits up to ms for
// the screen-cast stream at streamPath to say its PipeWire node; 0 with why.
uint32_t StartForPipeWireNode(const std::string& streamPath, const std::function<bool(std::string*)>& start,
                              uint32_t ms, std::string* why);

// The process is ending: from now on no call waits on mutter longer than a moment (mutter ends
// what this process made there when its connection closes), and no wait for a stream or a
// monitor goes on.
void EndingProcess();
bool Ending();

// The bus's id (its server GUID), the same in every process on it; empty without a bus.
std::string BusId();

// True when the bus has an owner for name.
bool NameHasOwner(const char* name);

}  // namespace platform::display::mutter
