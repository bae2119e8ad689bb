/*
 * Runs a Python GTK script as a child process on a private desktop, steers it with signals and
 * reads its output from files. Both ways to start go through Launch, which first stops an earlier
 * child, so an object holds one window at most. Stop leaves dir_ as it is, so Out and Err can
 * still be read afterwards.
 */
#include "tests/support/gtk_probe.h"

#include <signal.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace testing_support {

bool GtkProbe::Start(const PrivateMutter& gnome, const std::string& connector, const std::string& rrggbb,
                     const std::filesystem::path& dir) {
  return Launch(gnome, QEL_GTK_PROBE, {connector, rrggbb}, dir);
}

bool GtkProbe::StartColours(const PrivateMutter& gnome, const std::string& connector,
                            const std::vector<std::string>& colours, const std::filesystem::path& dir) {
  std::string list;
  // The script gets one argument: {"ff0000", "00ff00"} becomes "ff0000,00ff00".
  for (const auto& c : colours) list += (list.empty() ? "" : ",") + c;
  return Launch(gnome, QEL_GTK_COLOURS, {connector, list}, dir);
}

void GtkProbe::Next() {
  // kill with pid -1 would signal every process this user may signal, so the check matters when no
  // child is held.
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

bool GtkProbe::Launch(const PrivateMutter& gnome, const char* script, const std::vector<std::string>& args,
                      const std::filesystem::path& dir) {
  Stop();
  if (!std::filesystem::exists("/usr/bin/python3")) return false;
  dir_ = dir;
  std::filesystem::create_directories(dir_);
  // Only the window gets the desktop's Wayland display (software drawing, no accessibility bus);
  // this process's environment is not touched, as QEL's threads in it read theirs.
  std::vector<std::string> argv{script};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = StartCaptured("/usr/bin/python3", argv, dir_,
                       {{"WAYLAND_DISPLAY", gnome.waylandDisplay()},
                        {"XDG_RUNTIME_DIR", gnome.runtimeDir().string()},
                        {"DBUS_SESSION_BUS_ADDRESS", gnome.busAddress()},
                        {"GDK_BACKEND", "wayland"},
                        {"GSK_RENDERER", "cairo"},
                        {"GTK_A11Y", "none"}});
  // True means the child was started, not that its window is up; wait for its size line in Out for
  // that.
  return pid_ > 0;
}

void GtkProbe::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitExit(pid_, 5000)) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this second wait lets the child end before its pid is
    // forgotten.
    WaitExit(pid_, 5000);
  }
  pid_ = -1;
}

std::string GtkProbe::SizeLine(int width, int height) {
  return "size " + std::to_string(width) + " " + std::to_string(height);
}

std::string GtkProbe::Out() const { return ReadAll(dir_ / "out"); }

std::string GtkProbe::Err() const { return ReadAll(dir_ / "err"); }

}  // namespace testing_support
