#include "platform/process/named_mutex.h"

#include "platform/base/atomic_file.h"
#include "platform/base/system_root.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

// flock that retries on signals.
int Flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::string NamedMutex::LockFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 5);
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out + ".lock";
}

// Every open handle holds a shared lock on the mutex file. Whether another
// handle exists is tested by trying an exclusive lock; a short exclusive
// lock on a guard file keeps two creators from testing at the same time
// (flock cannot turn an exclusive lock into a shared one atomically).
std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool* alreadyExisted,
                                               int* error) {
  if (alreadyExisted) *alreadyExisted = false;
  if (error) *error = ERROR_SUCCESS;
  auto fail = [&](int code) -> std::unique_ptr<NamedMutex> {
    if (error) *error = code;
    return nullptr;
  };
  if (name.empty()) return fail(ERROR_INVALID_PARAMETER);
  const std::string file = LockFileName(name);
  if (file.size() + 6 > 255) return fail(ERROR_FILENAME_EXCED_RANGE);

  const auto folder = SystemPath("named");
  int fd = ::open((folder / file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Win32ErrorFromErrno(errno));
  int guard = ::open((folder / (file + ".guard")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (guard < 0) {
    int e = errno;
    ::close(fd);
    return fail(Win32ErrorFromErrno(e));
  }

  int code = ERROR_SUCCESS;
  bool existed = false;
  if (Flock(guard, LOCK_EX) != 0) {
    code = Win32ErrorFromErrno(errno);
  } else {
    if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody else has a handle; keep a shared one like everybody else.
      if (Flock(fd, LOCK_SH | LOCK_NB) != 0) code = Win32ErrorFromErrno(errno);
    } else if (errno == EWOULDBLOCK) {
      existed = true;
      // Other handles only hold shared locks while we hold the guard.
      if (Flock(fd, LOCK_SH | LOCK_NB) != 0) code = Win32ErrorFromErrno(errno);
    } else {
      code = Win32ErrorFromErrno(errno);
    }
    Flock(guard, LOCK_UN);
  }
  ::close(guard);
  if (code != ERROR_SUCCESS) {
    ::close(fd);
    return fail(code);
  }
  if (alreadyExisted) *alreadyExisted = existed;
  return std::unique_ptr<NamedMutex>(new NamedMutex(name, fd));
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
