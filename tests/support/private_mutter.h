#pragma once
// A private GNOME desktop for one test: a session bus of its own (dbus-daemon), PipeWire,
// WirePlumber and mutter --headless --wayland (--no-x11, or with XWayland) with one virtual
// monitor, all in a folder of their own that is also their XDG_RUNTIME_DIR (and config, state
// and data homes).
// Start returns once mutter's DisplayConfig, ScreenCast and RemoteDesktop are on the bus.
// Lifetime: the object owns the processes; Stop (or the destructor) ends them, mutter first.
// They also end when the test process dies.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class PrivateMutter {
 public:
  PrivateMutter() = default;
  ~PrivateMutter() { Stop(); }
  PrivateMutter(const PrivateMutter&) = delete;
  PrivateMutter& operator=(const PrivateMutter&) = delete;

  // monitors: the virtual monitors mutter starts with ("1920x1080", "1280x720@30"); xwayland:
  // mutter also runs XWayland (xDisplay() then). False with why when a program is not installed
  // (missing() then) or did not come up.
  bool Start(std::string* why, const std::vector<std::string>& monitors = {"1920x1080"}, bool xwayland = false);
  void Stop();

  // What a session goes through: one of its programs killed outright (as when it crashes), and
  // started again as at Start (the bus at the same address). StartPipeWire starts WirePlumber
  // too; StartMutter returns once mutter's names are on the bus again.
  void KillMutter();
  bool StartMutter(std::string* why);
  void KillPipeWire();  // and WirePlumber, which ends with it
  void KillWirePlumber();  // PipeWire then links no stream
  bool StartPipeWire(std::string* why);
  void KillBus();
  bool StartBus(std::string* why);
  bool mutterRunning() const;

  const std::string& busAddress() const { return bus_; }
  const std::filesystem::path& runtimeDir() const { return runtime_; }
  std::string waylandDisplay() const { return "wayland-0"; }
  pid_t mutterPid() const { return mutter_; }
  pid_t busPid() const { return dbus_; }
  // With XWayland: its DISPLAY (":N") and the authority file its clients need.
  const std::string& xDisplay() const { return xDisplay_; }
  const std::string& xAuthority() const { return xAuthority_; }
  bool missing() const { return missing_; }
  // What mutter, PipeWire and WirePlumber wrote (for a failure's message).
  std::string Log() const;

 private:
  pid_t Launch(const std::string& name, const std::vector<std::string>& args);
  bool FindXWayland();

  std::filesystem::path dir_, runtime_;
  std::vector<std::string> mutterArgs_;
  std::string bus_, xDisplay_, xAuthority_;
  bool xwayland_ = false;
  pid_t dbus_ = -1, pipewire_ = -1, wireplumber_ = -1, mutter_ = -1;
  bool missing_ = false;
};

// True when the bus at address has an owner for name (a blocking call of at most a second).
bool BusNameHasOwner(const std::string& address, const std::string& name);

}  // namespace testing_support
