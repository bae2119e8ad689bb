/*
 * Moves whole files between memory and disk through POSIX calls. Errors surface either as errno
 * values with a text, or as Win32 numbers made by Win32ErrorFromErrno. Writers create their output
 * with O_EXCL, push the data through WriteAll and unlink what they created if a later step fails.
 * Readers that must not follow links get their descriptor from OpenRegularFile, which checks the
 * type on the open descriptor rather than on the path.
 */
#include "platform/base/atomic_file.h"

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

// A write may take only part of the data, so the view shrinks by what was taken until it is empty.
// An interrupted call is repeated; on any other error errno still holds the cause for the caller.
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

// The process id separates processes, the atomic counter separates calls across threads, and up to
// 24 random bits make a clash with a leftover file unlikely. An example is ".tmp-412-0-90133".
std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rng() & 0xffffff);
}

}  // namespace

// Several errno values share one number, so the mapping cannot be reversed; EACCES, EPERM and
// EROFS all become ERROR_ACCESS_DENIED. A value not listed ends as ERROR_GEN_FAILURE, never as
// success.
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
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ELOOP: return ERROR_CANT_ACCESS_FILE;
    default: return ERROR_GEN_FAILURE;
  }
}

bool WriteFileAtomic(const std::filesystem::path& file, std::string_view data, std::string* err,
                     FileMode mode, Durability durability) {
  const bool sync = durability == Durability::Synced;
  if (file.filename().empty()) {
    SetErr(err, "no file name in", file, EINVAL);
    return false;
  }
  // A bare name such as "a.json" has no parent, so the working folder is used. The temporary file
  // must sit beside the target because rename cannot cross file systems.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const mode_t perms = mode == FileMode::OwnerOnly ? 0600 : 0666;

  std::filesystem::path tmp;
  int fd = -1;
  // Only a name that is already taken leads to another try, at most 16 in all; any other error
  // would recur and ends the loop with errno set for the message below.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = folder / ("." + file.filename().string() + TempSuffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    SetErr(err, "cannot create temporary file for", file, errno);
    return false;
  }
  // The kernel applies the umask on creation; OwnerOnly must stay 0600 exactly.
  if (mode == FileMode::OwnerOnly) ::fchmod(fd, 0600);

  // Holds the first failure. Each errno is saved at once because the later close and unlink may
  // overwrite it.
  int e = 0;
  if (!WriteAll(fd, data)) {
    e = errno;
    SetErr(err, "cannot write", tmp, e);
  } else if (sync && ::fsync(fd) != 0) {
    e = errno;
    SetErr(err, "cannot sync", tmp, e);
  }
  // Close runs on every path, but its error counts only if writing and syncing went well.
  if (::close(fd) != 0 && e == 0) {
    e = errno;
    SetErr(err, "cannot close", tmp, e);
  }
  // Reached with a complete file only, so a failed write or sync leaves the target as it was.
  if (e == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) {
    e = errno;
    SetErr(err, "cannot replace", file, e);
  }
  if (e != 0) {
    ::unlink(tmp.c_str());
    // Restored after the unlink, which may have changed it.
    errno = e;
    return false;
  }
  if (!sync) return true;
  // Make the rename itself durable.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Reads until end of file instead of trusting a size, so files that report none or grow meanwhile
// still come back whole. An empty file gives an empty string, not none.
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
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (sysError) *sysError = 0;
  return out;
}

// O_NOFOLLOW covers just the last path component; links in parent folders are still followed. The
// caller owns the returned descriptor, and info is written only on success.
int OpenRegularFile(const std::filesystem::path& file, int flags, unsigned mode, int* error, struct stat* info) {
  const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (error) *error = Win32ErrorFromErrno(errno);  // a link at the path: ELOOP
    return -1;
  }
  struct stat st {};
  // Asking the descriptor, not the path, means the file checked is the file later read, even if
  // the path is replaced in between. A failed fstat is reported as an unsupported type too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error) *error = ERROR_UNSUPPORTED_TYPE;
    return -1;
  }
  if (error) *error = ERROR_SUCCESS;
  if (info) *info = st;
  return fd;
}

// Here err gets only the reason, such as "is a symbolic link", without the path.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& file, size_t limit,
                                         std::string* err, int* error) {
  auto fail = [&](int code, const std::string& why) -> std::optional<std::string> {
    if (err) *err = why;
    if (error) *error = code;
    return std::nullopt;
  };
  int code = 0;
  const int fd = OpenRegularFile(file, O_RDONLY, 0, &code);
  if (fd < 0) {
    if (code == ERROR_CANT_ACCESS_FILE) return fail(code, "is a symbolic link");
    if (code == ERROR_UNSUPPORTED_TYPE) return fail(code, "is not a regular file");
    return fail(code, std::strerror(errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(Win32ErrorFromErrno(e), std::strerror(e));
    }
    if (n == 0) break;
    // Counted while reading, so a file that grows is caught as well. With a limit of 10, ten bytes
    // pass and an eleventh fails before it is stored.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail(ERROR_FILE_TOO_LARGE, "is larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error) *error = ERROR_SUCCESS;
  return out;
}

bool CopyFileNoFollow(const std::filesystem::path& from, const std::filesystem::path& to,
                      int* error) {
  auto fail = [&](int code) {
    if (error) *error = code;
    return false;
  };
  int code = 0;
  struct stat st {};
  const int in = OpenRegularFile(from, O_RDONLY, 0, &code, &st);
  if (in < 0) return fail(code);
  // O_EXCL: an existing file or link at the target is never written through.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   st.st_mode & 0777);
  // The target is not unlinked here, since whatever is at that path was not made by this call.
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return fail(e == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromErrno(e));
  }
  int e = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      e = errno;
      break;
    }
  }
  ::close(in);
  // Closing can report a late write error, so it decides the result too, unless an earlier error
  // is already held.
  if (::close(out) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(to.c_str());
    return fail(Win32ErrorFromErrno(e));
  }
  if (error) *error = ERROR_SUCCESS;
  return true;
}

}  // namespace platform
