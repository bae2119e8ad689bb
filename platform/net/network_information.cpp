#include "platform/net/network_information.h"

#include <gio/gio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/radio/wifi_direct.h"

namespace platform {
namespace {

using nlohmann::json;

constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kActiveIface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kSettingsIface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr int kCallMs = 500;             // each call on the bus; a stuck service costs little
constexpr size_t kMaxActive = 32;        // active connections looked at for a hotspot

std::filesystem::path StateDir() { return SystemPath("net"); }
std::filesystem::path StateFile() { return SystemRoot() / "net" / "internet.json"; }

// ---- the state file -------------------------------------------------------------------------

template <class T>
T Get(const json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    return it->is_number_integer() ? it->get<T>() : fallback;
  }
}

ConnectionProfile ProfileFrom(const json& p) {
  ConnectionProfile out;
  out.ProfileName = Get(p, "name", std::string());
  out.ConnectivityLevel = static_cast<NetworkConnectivityLevel>(std::clamp(Get(p, "connectivity", 0), 0, 3));
  out.Tethering = static_cast<TetheringOperationalState>(std::clamp(Get(p, "tethering", 2), 0, 3));
  return out;
}

// What the state file says, as read.
struct FileContent {
  int failHr = 0;
  std::string failMessage;
  std::optional<ConnectionProfile> profile;
};

// The file as stat sees it: every write replaces it (WriteJson), so a new version has another
// inode, and any change to the same inode moves its times.
struct FileKey {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileKey& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::mutex g_fileMu;
std::optional<FileKey> g_fileKey;  // of the content below
std::optional<FileContent> g_fileContent;

struct StateLocation {
  std::string path;
  std::string folder;
};

// The state file's path and folder, made again only when the variable that names the root
// changes (QEL_SYSTEM_ROOT, else XDG_RUNTIME_DIR, as SystemRoot reads them; the root of last
// resort is made, and checked, every time). Under the file mutex.
const StateLocation& StatePath() {
  static bool namedByRoot = false;
  static std::string rootVar;
  static StateLocation named, lastResort;
  const char* r = std::getenv("QEL_SYSTEM_ROOT");
  const bool byRoot = r && *r;
  const char* v = byRoot ? r : std::getenv("XDG_RUNTIME_DIR");
  if (!v || !*v) {
    lastResort.path = StateFile().string();
    lastResort.folder = std::filesystem::path(lastResort.path).parent_path().string();
    return lastResort;
  }
  if (named.path.empty() || byRoot != namedByRoot || rootVar != v) {
    namedByRoot = byRoot;
    rootVar = v;
    named.path = StateFile().string();
    named.folder = std::filesystem::path(named.path).parent_path().string();
  }
  return named;
}

// A watch on the state file's folder: while it holds and reports nothing, the file is as read.
struct FolderWatch {
  int fd = -1;
  int wd = -1;
  std::string folder;

  // True when the folder may have changed since the last call (or cannot be watched).
  bool Changed(const std::string& dir) {
    if (fd < 0) fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return true;
    if (wd < 0 || folder != dir) {
      if (wd >= 0) ::inotify_rm_watch(fd, wd);
      Drain();
      folder = dir;
      wd = ::inotify_add_watch(fd, dir.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
      return true;  // watched from now on: what was there before is read once more
    }
    return Drain();
  }

 private:
  // Reads every event queued; true when there was one.
  bool Drain() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return any;
      any = true;
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & (IN_IGNORED | IN_Q_OVERFLOW)) wd = -1;  // the watch is gone: set it again
        at += ssize_t(sizeof(inotify_event)) + ssize_t(e->len);
      }
    }
  }
};
FolderWatch g_watch;

const FileContent* HeldContent() { return g_fileContent ? &*g_fileContent : nullptr; }

// The state file's content, none without a file (or with one that is not an object). Read and
// parsed again only when the file changed since the last call. Under the file mutex; valid
// while it is held.
const FileContent* FileStateLocked() {
  const StateLocation& where = StatePath();
  const std::string& path = where.path;
  // The watch is set before the file is looked at, so no change after the look goes unseen.
  const bool changed = g_watch.Changed(where.folder);
  if (!changed && g_watch.wd >= 0 && g_fileKey && g_fileKey->path == path) return HeldContent();
  FileKey key;
  key.path = path;
  struct stat st {};
  if (::stat(key.path.c_str(), &st) != 0) {
    g_fileKey.reset();
    g_fileContent.reset();
    return nullptr;
  }
  key.dev = st.st_dev;
  key.ino = st.st_ino;
  key.size = st.st_size;
  key.mtime = st.st_mtim;
  key.ctime = st.st_ctim;
  if (g_fileKey && *g_fileKey == key) return HeldContent();
  std::optional<FileContent> content;
  if (auto state = ReadJson(key.path)) {
    content.emplace();
    content->failHr = Get(*state, "failHr", 0);
    content->failMessage = Get(*state, "failMessage", std::string("Unspecified error"));
    auto it = state->find("profile");
    if (it != state->end() && it->is_object()) content->profile = ProfileFrom(*it);
  }
  // A file replaced between the stat and the read is read again on the next call (its key moved on).
  g_fileKey = key;
  g_fileContent = std::move(content);
  return HeldContent();
}

// ---- NetworkManager -------------------------------------------------------------------------

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
};
using Variant = std::unique_ptr<GVariant, Unref>;
using Error = std::unique_ptr<GError, Unref>;

// One connection to the system bus, made again when the bus address changes or it closed.
std::mutex g_busMu;
GDBusConnection* g_bus = nullptr;
std::string g_busAddress;

GDBusConnection* SystemBus() {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  Error err(raw);
  if (!address) return nullptr;
  const std::string addr(address);
  g_free(address);
  std::lock_guard lock(g_busMu);
  if (g_bus && (g_busAddress != addr || g_dbus_connection_is_closed(g_bus))) {
    g_object_unref(g_bus);
    g_bus = nullptr;
  }
  if (!g_bus) {
    raw = nullptr;
    g_bus = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    Error connectErr(raw);
    if (!g_bus) return nullptr;
    g_dbus_connection_set_exit_on_close(g_bus, FALSE);
    g_busAddress = addr;
  }
  return G_DBUS_CONNECTION(g_object_ref(g_bus));
}

Variant Call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
             GVariant* args, const char* replyType) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(replyType),
                                                G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &raw);
  Error err(raw);
  return Variant(reply);
}

// A property's value (the variant inside the reply), or none.
Variant Property(GDBusConnection* bus, const char* path, const char* iface, const char* name) {
  Variant reply = Call(bus, kNm, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                       "(v)");
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  return Variant(inner);
}

bool NameHasOwner(GDBusConnection* bus, const char* name) {
  Variant reply = Call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name), "(b)");
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply.get(), "(b)", &has);
  return has;
}

std::string StringOf(const Variant& v, const char* type) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE(type))) return {};
  return g_variant_get_string(v.get(), nullptr);
}

uint32_t UintOf(const Variant& v, uint32_t fallback) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return fallback;
  return g_variant_get_uint32(v.get());
}

// A setting's text in a connection's settings (a{sa{sv}}).
std::string SettingText(GVariant* settings, const char* group, const char* key) {
  Variant section(g_variant_lookup_value(settings, group, G_VARIANT_TYPE("a{sv}")));
  if (!section) return {};
  Variant value(g_variant_lookup_value(section.get(), key, G_VARIANT_TYPE_STRING));
  return value ? g_variant_get_string(value.get(), nullptr) : std::string();
}

// The hotspot state: an active connection that shares its network (a Wi-Fi access point or
// a shared IPv4 method).
TetheringOperationalState Tethering(GDBusConnection* bus) {
  Variant active = Property(bus, kNmPath, kNm, "ActiveConnections");
  if (!active || !g_variant_is_of_type(active.get(), G_VARIANT_TYPE("ao"))) return TetheringOperationalState::Off;
  auto state = TetheringOperationalState::Off;
  const size_t n = std::min(g_variant_n_children(active.get()), kMaxActive);
  for (size_t i = 0; i < n; ++i) {
    Variant child(g_variant_get_child_value(active.get(), i));
    const std::string path = g_variant_get_string(child.get(), nullptr);
    const std::string connection = StringOf(Property(bus, path.c_str(), kActiveIface, "Connection"), "o");
    if (connection.empty() || connection == "/") continue;
    Variant settings = Call(bus, kNm, connection.c_str(), kSettingsIface, "GetSettings", nullptr, "(a{sa{sv}})");
    if (!settings) continue;
    Variant dict(g_variant_get_child_value(settings.get(), 0));
    const bool shares = SettingText(dict.get(), "802-11-wireless", "mode") == "ap" ||
                        SettingText(dict.get(), "ipv4", "method") == "shared";
    if (!shares) continue;
    // NM_ACTIVE_CONNECTION_STATE: 1 activating, 2 activated, 3 deactivating.
    const uint32_t s = UintOf(Property(bus, path.c_str(), kActiveIface, "State"), 0);
    if (s == 2) return TetheringOperationalState::On;
    if (s == 1 || s == 3) state = TetheringOperationalState::InTransition;
  }
  return state;
}

// The profile from NetworkManager; false when it does not run on the system bus.
bool FromNetworkManager(std::optional<ConnectionProfile>* out) {
  GDBusConnection* bus = SystemBus();
  if (!bus) return false;
  struct Release {
    GDBusConnection* b;
    ~Release() { g_object_unref(b); }
  } release{bus};
  if (!NameHasOwner(bus, kNm)) return false;
  const std::string primary = StringOf(Property(bus, kNmPath, kNm, "PrimaryConnection"), "o");
  if (primary.empty() || primary == "/") {
    out->reset();
    return true;
  }
  ConnectionProfile p;
  p.ProfileName = StringOf(Property(bus, primary.c_str(), kActiveIface, "Id"), "s");
  // NM_CONNECTIVITY: 0 unknown (checks off: the internet may be there), 1 none, 2 portal,
  // 3 limited, 4 full.
  switch (UintOf(Property(bus, kNmPath, kNm, "Connectivity"), 0)) {
    case 1: p.ConnectivityLevel = NetworkConnectivityLevel::None; break;
    case 2: p.ConnectivityLevel = NetworkConnectivityLevel::ConstrainedInternetAccess; break;
    case 3: p.ConnectivityLevel = NetworkConnectivityLevel::LocalAccess; break;
    default: p.ConnectivityLevel = NetworkConnectivityLevel::InternetAccess; break;
  }
  p.Tethering = Tethering(bus);
  *out = std::move(p);
  return true;
}

}  // namespace

std::optional<ConnectionProfile> GetInternetConnectionProfile() {
  // The stand-in's file, when a test or tool wrote one, comes first; then NetworkManager.
  {
    std::lock_guard lock(g_fileMu);
    if (const FileContent* state = FileStateLocked()) {
      if (state->failHr != 0) throw wfd::RuntimeError(state->failHr, state->failMessage);
      return state->profile;
    }
  }
  std::optional<ConnectionProfile> out;
  if (FromNetworkManager(&out)) return out;
  return std::nullopt;
}

void SetInternetConnectionProfile(const std::optional<ConnectionProfile>& profile) {
  DirLock lock(StateDir());
  json state = ReadJson(StateFile()).value_or(json::object());
  if (profile) {
    // The name goes in as valid text: invalid bytes are replaced.
    const std::string name = json(profile->ProfileName).dump(-1, ' ', false, json::error_handler_t::replace);
    state["profile"] = {{"name", json::parse(name)},
                        {"connectivity", static_cast<int>(profile->ConnectivityLevel)},
                        {"tethering", static_cast<int>(profile->Tethering)}};
  } else {
    state["profile"] = nullptr;
  }
  WriteJson(StateFile(), state);
}

void FailInternetConnectionProfile(int hr, const std::string& message) {
  DirLock lock(StateDir());
  json state = ReadJson(StateFile()).value_or(json{{"profile", nullptr}});
  state["failHr"] = hr;
  const std::string text = json(message).dump(-1, ' ', false, json::error_handler_t::replace);
  state["failMessage"] = json::parse(text);
  WriteJson(StateFile(), state);
}

}  // namespace platform
