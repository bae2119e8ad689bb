/*
 * Chooses the root folder from the environment on each call and creates it when it is missing. The
 * two roots named by environment variables share one creation step, remembered per thread; the
 * /tmp root goes through PrepareOwnerOnlyFolder on every call instead. SystemPath builds on
 * SystemRoot, so asking for a subfolder also creates the root.
 */
#include "platform/base/system_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {

bool PrepareOwnerOnlyFolder(const std::filesystem::path& folder, std::string* err) {
  auto fail = [&](const std::string& why) {
    if (err) *err = folder.string() + ": " + why;
    return false;
  };
  // An existing entry is no error here; the checks below decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  struct stat st {};
  // lstat, not stat: stat would follow a link and report the target, hiding the link.
  if (::lstat(folder.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("is not a folder");
  if (st.st_uid != ::geteuid()) return fail("belongs to user " + std::to_string(st.st_uid));
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("has mode ") + mode + ", others may use it");
  }
  return true;
}

std::filesystem::path SystemRoot() {
  std::filesystem::path root;
  if (const char* r = std::getenv("QEL_SYSTEM_ROOT"); r && *r) {
    root = r;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    root = std::filesystem::path(x) / "qel-system";
  } else {
    // A shared folder: another user could have made it first.
    root = "/tmp/qel-system-" + std::to_string(::getuid());
    std::string err;
    if (!PrepareOwnerOnlyFolder(root, &err)) {
      std::fprintf(stderr, "QEL: thu muc he thong khong an toan -> thoat: %s\n", err.c_str());
      std::fflush(stderr);
      ::_exit(1);
    }
    return root;
  }
  // Made once per thread and root: the root is asked for at every look at shared state, many
  // times a second.
  thread_local std::string made;
  // Keyed by the path, so a changed environment variable leads to a fresh creation.
  if (made == root.native()) return root;
  std::error_code ec;
  // True only when the folder was newly made, so one that already existed keeps its mode.
  if (std::filesystem::create_directories(root, ec)) {
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  // Remembered only once the folder exists; a failed creation is tried again at the next call.
  if (std::filesystem::is_directory(root, ec)) made = root.native();
  return root;
}

// relative must not begin with a slash, or operator/ would drop the root. A failed creation is not
// reported; the caller meets it on using the path.
std::filesystem::path SystemPath(const std::filesystem::path& relative) {
  auto p = SystemRoot() / relative;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

}  // namespace platform
