/*
 * Tells whether the process has open output streams or a tracer, and passes debug text to a
 * listener and a file. Setting the listener and writing text share one mutex.
 */
#include "platform/process/console.h"

#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/base/atomic_file.h"

namespace platform {

bool AttachParentConsole() {
  return ::fcntl(STDOUT_FILENO, F_GETFD) != -1 || ::fcntl(STDERR_FILENO, F_GETFD) != -1;
}

bool DebuggerPresent() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      try {
        // Skips the 10 characters of "TracerPid:"; stol passes over the whitespace after them, and
        // a tracer id of 0 means none is attached.
        return std::stol(line.substr(10)) != 0;
      } catch (...) {
        return false;
      }
    }
  }
  return false;
}

// Standard output and error are already the streams a debugger shows here;
// there is no separate console to allocate.
void OpenDebugConsole() {}

namespace {
std::mutex g_debugMutex;
DebugOutputListener& Listener() {
  static DebugOutputListener listener;
  return listener;
}
}  // namespace

void OutputDebugText(const std::string& text) {
  // Held while the listener runs, so a listener must not call OutputDebugText or
  // SetDebugOutputListener itself.
  std::lock_guard lock(g_debugMutex);
  if (Listener()) Listener()(text);
  const char* file = std::getenv("QEL_DEBUG_OUTPUT");
  if (!file || !*file) return;
  const int fd = OpenRegularFile(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

void SetDebugOutputListener(DebugOutputListener listener) {
  std::lock_guard lock(g_debugMutex);
  Listener() = std::move(listener);
}

}  // namespace platform
