#include "host/cursor_router/router_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

#include "host/process_log.h"
#include "platform/base/atomic_file.h"
#include "platform/base/known_folders.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// The platform's path limit, terminator included.
constexpr size_t kMaxPath = 260;

struct LogState {
  std::mutex mu;
  bool started = false;  // the first line chose the path
  std::string path;      // empty while no file can be named
  bool fallbackTried = false;
  fs::path firstFolder;  // tests; empty: the program's folder
};

LogState& State() {
  // Never destroyed: the hook thread may log while the process ends.
  static LogState* s = new LogState();
  return *s;
}

void RotateIfLarger(const std::string& path) { RotateLogIfLarger(path, kCursorRouterLogLimit); }

int OpenForAppend(const std::string& path) {
  return platform::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TimePrefix() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm local {};
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

}  // namespace

void CursorRouterLog(const char* format, ...) {
  if (!format) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  LogState& s = State();
  std::lock_guard lock(s.mu);
  if (!s.started) {
    s.started = true;
    // Beside the main log: the program's folder when it runs there, the user's data folder
    // when the main command starts it there.
    fs::path folder = s.firstFolder;
    if (folder.empty()) {
      const fs::path main = Log().Path();
      if (!main.empty()) folder = main.parent_path();
    }
    if (folder.empty()) {
      if (auto program = platform::ProgramFolder()) folder = *program;
    }
    fs::path first = folder / kCursorRouterLogName;
    // Without a usable first choice only the fallback remains.
    if (!folder.empty() && first.native().size() < kMaxPath) {
      s.path = first.native();
      RotateIfLarger(s.path);
    }
  }
  int fd = s.path.empty() ? -1 : OpenForAppend(s.path);
  if (fd < 0) {
    if (s.fallbackTried) return;
    s.fallbackTried = true;
    const fs::path folder = FallbackLogFolder();
    if (folder.empty()) return;
    const fs::path path = folder / kCursorRouterLogName;
    if (path.native().size() >= kMaxPath) return;
    s.path = path.native();
    RotateIfLarger(s.path);
    fd = OpenForAppend(s.path);
    if (fd < 0) return;
  }
  const bool written = WriteAll(fd, TimePrefix() + text + "\r\n");
  const off_t position = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  if (written && position > static_cast<off_t>(kCursorRouterLogLimit)) RotateIfLarger(s.path);
}

std::string CursorRouterLogPath() {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  return s.path;
}

void ResetCursorRouterLogForTest(const fs::path& folder) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  s.started = false;
  s.path.clear();
  s.fallbackTried = false;
  s.firstFolder = folder;
}

}  // namespace host
