#pragma once
// Finding another process's top-level window by class and title and raising
// it. The process that owns a window publishes a WindowEndpoint (a Unix-domain
// socket below SystemRoot()/windows/); other processes find it and send it
// commands. Client calls give up after a time-out, so a hung owner never
// hangs the caller.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct WindowState {
  bool exists = false;
  bool visible = false;
  bool minimized = false;
  bool foreground = false;
};

enum class WindowCommand { Restore, Show, Foreground };

// An owner's answer to a query, one line: "WINDOW <class hex> <title hex> <four 0/1 flags>"
// (lower-case hex, "-" for an empty text). Lines from other processes are parsed strictly:
// what parses formats back to the same line.
struct WindowStateLine {
  std::string windowClass;
  std::string title;
  WindowState state;
};
std::string FormatWindowStateLine(const WindowStateLine& line);
std::optional<WindowStateLine> ParseWindowStateLine(const std::string& line);

inline constexpr int kWindowCallTimeoutMs = 2000;

class WindowEndpoint {
 public:
  // Publishes the window at once. query and command run on the endpoint's own
  // thread (one request at a time); the owner posts commands to its UI thread.
  WindowEndpoint(std::string windowClass, std::string title, std::function<WindowState()> query,
                 std::function<void(WindowCommand)> command);
  ~WindowEndpoint();  // stops answering and removes the socket
  WindowEndpoint(const WindowEndpoint&) = delete;
  WindowEndpoint& operator=(const WindowEndpoint&) = delete;

  // Renames the window; it is then found by the new title only.
  bool SetTitle(std::string title);

  // False when the socket could not be published; then nobody finds the window.
  bool Published() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A found window. It stays valid while the owner lives and keeps its title.
struct WindowRef {
  std::filesystem::path endpoint;
  std::string windowClass;
  std::string title;
};

// The first existing window whose class and title match (letter case ignored
// in ASCII, as Windows does). Owners that do not answer count as absent; the
// sockets of dead owners are removed on the way.
std::optional<WindowRef> FindWindow(const std::string& windowClass, const std::string& title,
                                    int timeoutMs = kWindowCallTimeoutMs);

// True when the window is minimised; false when it is not or does not answer.
bool IsIconic(const WindowRef& window, int timeoutMs = kWindowCallTimeoutMs);

// The window's state as its owner reports it; none when it does not answer.
std::optional<WindowState> QueryWindow(const WindowRef& window, int timeoutMs = kWindowCallTimeoutMs);

// Hands the command to the owner; true when the owner took it.
bool ShowWindow(const WindowRef& window, WindowCommand command,
                int timeoutMs = kWindowCallTimeoutMs);

// Asks the owner to bring the window to the front; true when the owner took it.
bool SetForegroundWindow(const WindowRef& window, int timeoutMs = kWindowCallTimeoutMs);

}  // namespace platform
