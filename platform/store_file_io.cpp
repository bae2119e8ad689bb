/*
 * Reads and writes whole files through POSIX calls. A write fills a temporary file, flushes it to
 * disk and only then renames it over the target, so a reader sees either the old content or the
 * new. The first failure is kept in e, skips the later steps except close, and ends in removing
 * the temporary file.
 */
#include "platform/store_file_io.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::store_io {
namespace {

void SetErr(std::string* err, const char* what, const std::filesystem::path& p, int e) {
  if (err) *err = std::string(what) + " " + p.string() + ": " + std::strerror(e);
}

}  // namespace

bool WriteFileAtomic(const std::filesystem::path& file, std::string_view data, std::string* err, FileMode mode) {
  // The process id and this counter keep concurrent writers, in one process or several, from
  // picking the same name.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const std::filesystem::path tmp =
      folder / ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter++));
  const mode_t perms = mode == FileMode::OwnerOnly ? 0600 : 0666;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perms);
  if (fd < 0) {
    SetErr(err, "cannot create a temporary file for", file, errno);
    return false;
  }
  // The umask can take bits away from the mode given to open, so the owner-only mode is set again
  // exactly.
  if (mode == FileMode::OwnerOnly) ::fchmod(fd, 0600);
  int e = 0;
  while (!data.empty() && e == 0) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = n < 0 ? errno : EIO;
      SetErr(err, "cannot write", tmp, e);
    } else {
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (e == 0 && ::fsync(fd) != 0) {
    e = errno;
    SetErr(err, "cannot sync", tmp, e);
  }
  if (::close(fd) != 0 && e == 0) {
    e = errno;
    SetErr(err, "cannot close", tmp, e);
  }
  if (e == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) {
    e = errno;
    SetErr(err, "cannot replace", file, e);
  }
  if (e != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. Failure here is ignored because the new
  // content is already in place.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::optional<std::string> ReadFile(const std::filesystem::path& file, std::string* err, int* sysError) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    SetErr(err, "cannot open", file, e);
    if (sysError) *sysError = e;
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      SetErr(err, "cannot read", file, e);
      if (sysError) *sysError = e;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (sysError) *sysError = 0;
  return out;
}

}  // namespace platform::store_io
