/*
 * Chooses the shared state folder from the environment, with a per-user fallback, and creates it
 * and its subfolders on demand.
 */
#include "platform/system_root.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace platform {

std::filesystem::path SystemRoot() {
  std::filesystem::path root;
  // A variable that is set but empty counts as unset.
  if (const char* r = std::getenv("QEL_SYSTEM_ROOT"); r && *r) {
    root = r;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    root = std::filesystem::path(x) / "qel-system";
  } else {
    root = "/tmp/qel-system-" + std::to_string(getuid());
  }
  std::error_code ec;
  // True only when the folder was created just now, so an existing root keeps its permissions.
  if (std::filesystem::create_directories(root, ec)) {
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  return root;
}

std::filesystem::path SystemPath(const std::filesystem::path& relative) {
  auto p = SystemRoot() / relative;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

}  // namespace platform
