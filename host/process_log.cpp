#include "host/process_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/atomic_file.h"
#include "platform/base/known_folders.h"
#include "platform/trace/trace_log.h"

namespace fs = std::filesystem;

namespace host {

ProcessLog& Log() {
  // Never destroyed: worker threads may still write while the process ends.
  static ProcessLog* log = new ProcessLog();
  return *log;
}

PendingLines& Pending() {
  static PendingLines lines;
  return lines;
}

void ProcessLog::Line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  if (!rotate_ && !FollowRotationLocked()) return;
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line);
  out.append("\r\n");  // the file keeps the program's CRLF line ends
  WriteLocked(out);
  struct stat st {};
  if (!rotate_ || ::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) <= limit_) return;
  // Too large while running: start a new file, as at open.
  const uint64_t rotated = RotateLogIfLarger(path_, limit_);
  if (rotated == 0) return;
  const int fd = OpenLogFile(path_);
  if (fd < 0) return;  // keep writing to the moved file
  ::close(fd_);
  fd_ = fd;
  WriteLocked(RotationLine(rotated) + "\r\n");
}

void ProcessLog::WriteLocked(std::string_view out) {
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool ProcessLog::FollowRotationLocked() {
  // A side instance never rotates: when the main one has moved the file away, it
  // writes to the new file at the same path; past twice the limit it stops.
  struct stat mine {}, named {};
  if (::fstat(fd_, &mine) != 0) return false;
  if (::lstat(path_.c_str(), &named) != 0 || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    const int fd = OpenLogFile(path_);
    if (fd >= 0) {
      ::close(fd_);
      fd_ = fd;
      full_ = false;
      if (::fstat(fd_, &mine) != 0) return false;
    }
  }
  if (static_cast<uint64_t>(mine.st_size) <= 2 * limit_) return true;
  if (!full_) {
    full_ = true;
    WriteLocked("[log] file log qua " + std::to_string(2 * limit_ / 1024) + " KB, ban phu khong ghi them\r\n");
  }
  return false;
}

void ProcessLog::Line(std::string_view tag, std::string_view text) {
  std::string s;
  s.reserve(tag.size() + text.size() + 3);
  s.append("[").append(tag).append("] ").append(text);
  Line(std::string_view(s));
}

void ProcessLog::Trace(std::string_view line) {
  if (TraceOn()) Line(line);
}

void ProcessLog::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fdatasync(fd_);
}

bool ProcessLog::IsOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

std::string ProcessLog::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

std::string ProcessLog::RotationLine(uint64_t oldSize) {
  return "[log] file cu " + std::to_string(oldSize / 1024) + " KB -> qel_screencast.1.log";
}

int ProcessLog::OpenLogFile(const fs::path& p) {
  // Owner-only, never through a link, and no waiting on a FIFO in its place.
  struct stat st {};
  const int fd = platform::OpenRegularFile(p, O_WRONLY | O_APPEND | O_CREAT, 0600, nullptr, &st);
  if (fd < 0) return -1;
  // A log left readable by an earlier build is made owner-only too.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
  return fd;
}

bool ProcessLog::OpenFile(const fs::path& p) {
  int fd = OpenLogFile(p);
  if (fd < 0) return false;
  std::error_code ec;
  fs::path full = fs::absolute(p, ec);
  std::lock_guard lock(mu_);
  fd_ = fd;
  path_ = ec ? p.string() : full.lexically_normal().string();
  return true;
}

void ProcessLog::Open(bool rotate) { OpenAt(kLogFileName, rotate); }

void ProcessLog::OpenAt(const fs::path& first, bool rotate, uint64_t limit) {
  trace_.store(platform::trace::TraceLogOn(), std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    rotate_ = rotate;
    limit_ = limit;
    full_ = false;
  }
  fs::path path = first;
  uint64_t rotated = rotate ? RotateLogIfLarger(path, limit) : 0;
  bool fallback = false;
  if (!OpenFile(path)) {
    const fs::path folder = FallbackLogFolder();
    if (folder.empty()) return;
    path = folder / kLogFileName;
    rotated = rotate ? RotateLogIfLarger(path, limit) : 0;
    if (!OpenFile(path)) return;
    fallback = true;
  }
  if (fallback) Line("[log] thu muc lam viec khong ghi duoc -> " + Path());
  if (rotated > 0) Line(RotationLine(rotated));
}

void ProcessLog::CloseForTest() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  full_ = false;
}

fs::path FallbackLogFolder() {
  const auto local = platform::LocalAppData();
  if (!local || local->string().size() >= 260) return {};
  const fs::path folder = *local / "QEL" / "logs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {};
  return folder;
}

fs::path RotatedLogName(const fs::path& path) {
  const std::string s = path.string();
  const auto slash = s.find_last_of('/');
  const auto dot = s.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return s.substr(0, dot) + ".1" + s.substr(dot);
  }
  return s + ".1";
}

uint64_t RotateLogIfLarger(const fs::path& path, uint64_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= limit) return 0;
  // Replaces the older copy (a link in its place is replaced, not followed).
  if (::rename(path.c_str(), RotatedLogName(path).c_str()) != 0) return 0;
  return size;
}

void MigrateAppData() {
  const auto roaming = platform::RoamingAppData();
  if (!roaming) return;
  MigrateAppDataIn(*roaming);
}

namespace {

// lstat-based: a link is never taken for what it points to.
bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void MigrateAppDataIn(const fs::path& roaming) {
  const fs::path org = roaming / kDefaultOrganisationFolder;
  const fs::path old = org / "qel_windows";
  const fs::path parent = roaming / "QEL Labs";
  const fs::path neu = parent / "QEL";
  const std::string oldName = std::string(kDefaultOrganisationFolder) + "\\qel_windows";
  if (!Exists(old) || Exists(neu)) return;
  if (!IsFolder(old)) {
    Pending().migration = "[appdata] " + oldName + " khong phai thu muc -> khong chuyen";
    return;
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (::rename(old.c_str(), neu.c_str()) == 0) {
    ::rmdir(org.c_str());  // only an empty folder, never a link or what it points to
    Pending().migration = "[appdata] chuyen " + oldName + " -> QEL Labs\\QEL";
    return;
  }
  const int renameError = platform::Win32ErrorFromErrno(errno);
  fs::create_directory(neu, ec);
  int copied = 0, failed = 0;
  for (fs::directory_iterator it(old, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const fs::file_status st = it->symlink_status(e);
    if (fs::is_directory(st)) continue;
    const fs::path to = neu / it->path().filename();
    bool ok;
    if (fs::is_symlink(st)) {
      // The link itself is copied, not what it points to.
      fs::copy_symlink(it->path(), to, e);
      ok = !e;
    } else {
      ok = platform::CopyFileNoFollow(it->path(), to);
    }
    ok ? ++copied : ++failed;
  }
  Pending().migration = "[appdata] doi ten loi " + std::to_string(renameError) + " -> chep " + std::to_string(copied) +
                        " file, loi " + std::to_string(failed);
}

}  // namespace host
