#include "tests/support/private_mutter.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tail(const std::string& text, size_t lines = 15) {
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos > 0; ++n) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

fs::path Which(const std::string& name) {
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

void End(pid_t* pid) {
  if (*pid <= 0) return;
  if (!Running(*pid)) {
    *pid = -1;
    return;
  }
  ::kill(*pid, SIGTERM);
  if (!WaitExit(*pid, 5000)) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }
  *pid = -1;
}

}  // namespace

bool BusNameHasOwner(const std::string& address, const std::string& name) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    g_clear_error(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_clear_error(&err);
  g_object_unref(c);
  return owned;
}

pid_t PrivateMutter::Launch(const std::string& name, const std::vector<std::string>& given) {
  const fs::path exe = Which(name);
  if (exe.empty()) return -1;
  std::vector<std::string> args{exe.string()};
  args.insert(args.end(), given.begin(), given.end());
  const std::string log = (dir_ / (name + ".log")).string();
  const std::string runtime = runtime_.string(), home = dir_.string(), bus = bus_;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Appended: a program started again keeps what it wrote before.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    ::setsid();
    // A test killed outright (a timeout) takes its desktop with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
      ::setenv(v, (home + "/" + v).c_str(), 1);
    if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // Settings from the session's own file (see Start), not the user's.
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // The desktop is the session's, not of the test's system root.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "XDG_SESSION_TYPE", "QEL_SYSTEM_ROOT"})
      ::unsetenv(v);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(args[0].c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

bool PrivateMutter::Start(std::string* why, const std::vector<std::string>& monitors, bool xwayland) {
  Stop();
  missing_ = false;
  std::vector<const char*> programs{"dbus-daemon", "pipewire", "wireplumber", "mutter"};
  if (xwayland) programs.push_back("Xwayland");
  for (const char* p : programs)
    if (Which(p).empty()) {
      missing_ = true;
      *why = std::string(p) + " is not installed";
      return false;
    }
  std::string tmpl = "/tmp/qel-gnome-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *why = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  runtime_ = dir_ / "run";
  ::mkdir(runtime_.c_str(), 0700);
  // A busy machine may keep a test's window from answering mutter's pings in time: mutter would
  // dim it as not responding, and the tablet would decode the dimmed picture.
  const fs::path settings = dir_ / "XDG_CONFIG_HOME" / "glib-2.0" / "settings";
  std::error_code ec;
  fs::create_directories(settings, ec);
  std::ofstream(settings / "keyfile") << "[org/gnome/mutter]\ncheck-alive-timeout=uint32 0\n";
  if (!StartBus(why) || !StartPipeWire(why)) {
    Stop();
    return false;
  }
  xwayland_ = xwayland;
  mutterArgs_ = {"--headless", "--wayland"};
  if (!xwayland) mutterArgs_.push_back("--no-x11");
  for (const auto& m : monitors) {
    mutterArgs_.push_back("--virtual-monitor");
    mutterArgs_.push_back(m);
  }
  if (!StartMutter(why)) {
    Stop();
    return false;
  }
  return true;
}

bool PrivateMutter::StartBus(std::string* why) {
  // At a fixed address, so that a bus started again is where the session's programs look.
  const fs::path socket = runtime_ / "bus";
  std::error_code ec;
  fs::remove(socket, ec);
  const fs::path busLog = dir_ / "dbus-daemon.log";
  const size_t before = ReadText(busLog).size();
  dbus_ = Launch("dbus-daemon", {"--session", "--address=unix:path=" + socket.string(), "--print-address=1",
                                 "--nofork", "--nopidfile"});
  // It prints its address once it listens.
  if (!WaitFor([&] { return ReadText(busLog).find('\n', before) != std::string::npos; }, 10000)) {
    *why = "the private session bus did not start: " + Tail(ReadText(busLog));
    return false;
  }
  bus_ = "unix:path=" + socket.string();
  return true;
}

bool PrivateMutter::StartPipeWire(std::string* why) {
  // A killed PipeWire leaves its socket behind.
  std::error_code ec;
  fs::remove(runtime_ / "pipewire-0", ec);
  fs::remove(runtime_ / "pipewire-0-manager", ec);
  pipewire_ = Launch("pipewire", {});
  if (!WaitFor([&] { return fs::exists(runtime_ / "pipewire-0") || !Running(pipewire_); }, 10000) ||
      !Running(pipewire_)) {
    *why = "PipeWire did not start: " + Tail(ReadText(dir_ / "pipewire.log"));
    return false;
  }
  wireplumber_ = Launch("wireplumber", {});
  return true;
}

bool PrivateMutter::StartMutter(std::string* why) {
  std::error_code ec;
  fs::remove(runtime_ / waylandDisplay(), ec);
  fs::remove(runtime_ / (waylandDisplay() + ".lock"), ec);
  mutter_ = Launch("mutter", mutterArgs_);
  const bool up = WaitFor(
      [&] {
        if (!Running(mutter_)) return true;
        for (const char* n : {"org.gnome.Mutter.DisplayConfig", "org.gnome.Mutter.ScreenCast",
                              "org.gnome.Mutter.RemoteDesktop"})
          if (!BusNameHasOwner(bus_, n)) return false;
        return fs::exists(runtime_ / waylandDisplay());
      },
      30000);
  if (!up || !Running(mutter_)) {
    *why = std::string(up ? "mutter ended at start: " : "mutter did not come up: ") + Tail(Log());
    return false;
  }
  if (xwayland_ && !FindXWayland()) {
    *why = "mutter's XWayland did not come up: " + Tail(Log());
    return false;
  }
  return true;
}

bool PrivateMutter::FindXWayland() {
  // mutter takes its X displays' lock files in its own name; its clients' display is the first.
  xDisplay_.clear();
  xAuthority_.clear();
  return WaitFor(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime_, ec))
          if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) xAuthority_ = e.path().string();
        int lowest = -1;
        for (const auto& e : fs::directory_iterator("/tmp", ec)) {
          const std::string name = e.path().filename().string();
          int n = -1;
          if (std::sscanf(name.c_str(), ".X%d-lock", &n) != 1 || n < 0) continue;
          if (std::atoi(ReadText(e.path()).c_str()) != mutter_) continue;
          if (lowest < 0 || n < lowest) lowest = n;
        }
        if (lowest < 0 || xAuthority_.empty() || !fs::exists("/tmp/.X11-unix/X" + std::to_string(lowest))) return false;
        xDisplay_ = ":" + std::to_string(lowest);
        return true;
      },
      30000);
}

namespace {

void Kill(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
}

}  // namespace

void PrivateMutter::KillMutter() { Kill(&mutter_); }

void PrivateMutter::KillPipeWire() {
  Kill(&pipewire_);
  Kill(&wireplumber_);
}

void PrivateMutter::KillWirePlumber() { Kill(&wireplumber_); }

void PrivateMutter::KillBus() { Kill(&dbus_); }

bool PrivateMutter::mutterRunning() const { return mutter_ > 0 && Running(mutter_); }

void PrivateMutter::Stop() {
  // mutter before the services it uses, the bus last.
  End(&mutter_);
  End(&wireplumber_);
  End(&pipewire_);
  End(&dbus_);
  bus_.clear();
  xDisplay_.clear();
  xAuthority_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
    runtime_.clear();
  }
}

std::string PrivateMutter::Log() const {
  if (dir_.empty()) return {};
  return ReadText(dir_ / "mutter.log") + ReadText(dir_ / "pipewire.log") + ReadText(dir_ / "wireplumber.log");
}

}  // namespace testing_support
