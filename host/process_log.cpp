#include "host/process_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/known_folders.h"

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
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line);
  out.append("\r\n");  // the file keeps the program's CRLF line ends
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

void ProcessLog::Line(std::string_view tag, std::string_view text) {
  std::string s;
  s.reserve(tag.size() + text.size() + 3);
  s.append("[").append(tag).append("] ").append(text);
  Line(std::string_view(s));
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

bool ProcessLog::OpenFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::error_code ec;
  fs::path full = fs::absolute(p, ec);
  std::lock_guard lock(mu_);
  fd_ = fd;
  path_ = ec ? p.string() : full.lexically_normal().string();
  return true;
}

void ProcessLog::Open() { OpenAt(kLogFileName); }

void ProcessLog::OpenAt(const fs::path& first) {
  fs::path path = first;
  uint64_t rotated = RotateLogIfLarger(path, kLogRotateLimit);
  bool fallback = false;
  if (!OpenFile(path)) {
    const fs::path folder = FallbackLogFolder();
    if (folder.empty()) return;
    path = folder / kLogFileName;
    rotated = RotateLogIfLarger(path, kLogRotateLimit);
    if (!OpenFile(path)) return;
    fallback = true;
  }
  if (fallback) Line("[log] thu muc lam viec khong ghi duoc -> " + Path());
  if (rotated > 0) Line("[log] file cu " + std::to_string(rotated / 1024) + " KB -> qel_screencast.1.log");
}

void ProcessLog::CloseForTest() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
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
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size <= limit) return 0;
  fs::rename(path, RotatedLogName(path), ec);  // replaces the older copy
  return ec ? 0 : size;
}

void MigrateAppData() {
  const auto roaming = platform::RoamingAppData();
  if (!roaming) return;
  MigrateAppDataIn(*roaming);
}

void MigrateAppDataIn(const fs::path& roaming) {
  const fs::path org = roaming / kDefaultOrganisationFolder;
  const fs::path old = org / "qel_windows";
  const fs::path parent = roaming / "QEL Labs";
  const fs::path neu = parent / "QEL";
  std::error_code ec;
  if (!fs::exists(old, ec) || fs::exists(neu, ec)) return;
  fs::create_directories(parent, ec);
  ec.clear();
  fs::rename(old, neu, ec);
  if (!ec) {
    std::error_code rm;
    fs::remove(org, rm);  // only when it is empty now
    Pending().migration = std::string("[appdata] chuyen ") + kDefaultOrganisationFolder + "\\qel_windows -> QEL Labs\\QEL";
    return;
  }
  const int renameError = ec.value();
  fs::create_directories(neu, ec);
  int copied = 0, failed = 0;
  for (fs::directory_iterator it(old, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e)) continue;
    if (fs::copy_file(it->path(), neu / it->path().filename(), fs::copy_options::none, e)) {
      ++copied;
    } else {
      ++failed;
    }
  }
  Pending().migration = "[appdata] doi ten loi " + std::to_string(renameError) + " -> chep " + std::to_string(copied) +
                        " file, loi " + std::to_string(failed);
}

}  // namespace host
