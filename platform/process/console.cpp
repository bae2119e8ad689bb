#include "platform/process/console.h"

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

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

}  // namespace platform
