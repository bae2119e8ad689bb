/*
 * Replaces files by way of a temporary file and reads whole files into memory. A write goes
 * through create, write, fsync, close and rename in that order; the first error stops the rename,
 * removes the temporary file and is handed back through errno. Reads and writes both retry when a
 * signal interrupts them.
 */
#include "platform/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

void SetErr(std::string* err, const std::string& what, const std::filesystem::path& p, int e) {
  if (err) *err = what + " " + p.string() + ": " + std::strerror(e);
}

// write() may take fewer bytes than asked, so the view shrinks by what was accepted until it is
// empty. On false, errno still holds the cause.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Process id, a process-wide counter and a random part keep names apart between processes and
// threads. O_EXCL in the caller settles any clash that remains.
std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rng() & 0xffffff);
}

}  // namespace

// Several causes share one number: EACCES, EPERM and EROFS all become access denied. Unlisted
// values become the general failure.
int Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

bool WriteFileAtomic(const std::filesystem::path& file, std::string_view data, std::string* err,
                     FileMode mode) {
  if (file.filename().empty()) {
    SetErr(err, "no file name in", file, EINVAL);
    return false;
  }
  // The temporary file must be in the target's own folder, because rename() can't cross file
  // systems. A bare file name uses the working folder.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const mode_t perms = mode == FileMode::OwnerOnly ? 0600 : 0666;

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = folder / ("." + file.filename().string() + TempSuffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
    // Only a name clash is worth another try with a new suffix; other errors would just repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    SetErr(err, "cannot create temporary file for", file, errno);
    return false;
  }
  // The kernel applies the umask on creation; OwnerOnly must stay 0600 exactly.
  if (mode == FileMode::OwnerOnly) ::fchmod(fd, 0600);

  int e = 0;
  if (!WriteAll(fd, data)) {
    // Saved at once, since building the message and closing the file may change errno.
    e = errno;
    SetErr(err, "cannot write", tmp, e);
  } else if (::fsync(fd) != 0) {
    e = errno;
    SetErr(err, "cannot sync", tmp, e);
  }
  // The descriptor is closed even after a failed write, but a close error never hides the earlier
  // one.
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
    // unlink() may have overwritten errno, so the saved cause is put back for the caller.
    errno = e;
    return false;
  }
  // Make the rename itself durable.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place here, so failing to open or sync the folder doesn't turn
  // the result into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::optional<std::string> ReadFile(const std::filesystem::path& file, std::string* err,
                                    int* sysError) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    SetErr(err, "cannot open", file, e);
    if (sysError) *sysError = e;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      SetErr(err, "cannot read", file, e);
      if (sysError) *sysError = e;
      ::close(fd);
      return std::nullopt;
    }
    // Zero bytes means end of file. An empty file therefore returns an empty string, not nullopt.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (sysError) *sysError = 0;
  return out;
}

}  // namespace platform
