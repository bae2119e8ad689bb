#pragma once
// QEL started as a user starts it: bin/qel-launch of a private copy of the programs, which starts
// the driver host and the camera service, installs every driver's node in its order and runs
// QEL, in the environment of a desktop session with the test's own home, system root and
// loopback network. Everything about the run is read from outside: QEL's log and the driver
// host's, the port it listens on, and what of it is left (processes, shared memory, sockets).
// Lifetime: the destructor ends whatever of the run is still there.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class LaunchedQel {
 public:
  // dir: the test's folder (the programs' copy, the home and the launcher's output go below);
  // root: the system root the run gets.
  LaunchedQel(std::filesystem::path dir, std::filesystem::path root);
  ~LaunchedQel();
  LaunchedQel(const LaunchedQel&) = delete;
  LaunchedQel& operator=(const LaunchedQel&) = delete;

  // Starts the launcher with the session's variables (DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE, ...) beside PATH, the private HOME and XDG
  // folders, QEL_SYSTEM_ROOT and QEL_NET_SCOPE=loopback; arguments go to QEL. False with why.
  bool Start(const std::map<std::string, std::string>& session, std::string* why,
             const std::vector<std::string>& arguments = {});
  pid_t launcher() const { return launcher_; }
  // QEL's process under the launcher, once it runs.
  std::optional<pid_t> Qel() const;
  // The port of this run's transport start line, once it is in QEL's log.
  std::optional<int> WaitForPort(int ms) const;

  std::string Log() const;            // QEL's
  std::string DriverHostLog() const;  // the driver host's (and the device nodes' installs)
  std::string LauncherOutput() const; // what the launcher and QEL wrote on the terminal
  // Everything above, for a failure's message.
  std::string AllLogs() const;

  // Ends QEL as its user does (SIGTERM to QEL): the launcher's exit code once it ended within
  // ms (none otherwise); then whatever it started ends too.
  std::optional<int> Quit(int ms);
  // The launcher's exit code once it ended by itself within ms (none otherwise).
  std::optional<int> WaitExit(int ms);
  // What of the run is left: processes of its system root, shared-memory names under it,
  // socket files in its folders (and in the given ones).
  std::vector<pid_t> Processes() const;
  // Each process's pid and command line, for a failure's message.
  static std::string Describe(const std::vector<pid_t>& pids);
  std::vector<std::string> SharedMemory() const;
  std::vector<std::string> Sockets(const std::vector<std::filesystem::path>& alsoIn = {}) const;
  // The processes of the run (its system root, or a program of its own folder) that listen on
  // the loopback port; another program may have taken the port since.
  std::vector<pid_t> ListeningOn(int port) const;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path dataDir() const { return home_ / ".local" / "share" / "QEL"; }

 private:
  std::filesystem::path dir_, root_, bin_, home_;
  pid_t launcher_ = -1;
  size_t logStart_ = 0;
};

}  // namespace testing_support
