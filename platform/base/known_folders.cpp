#include "platform/base/known_folders.h"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

using Path = std::filesystem::path;

std::optional<Path> AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  Path p(v);
  // Relative values are invalid for these variables and are ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<Path> Home() {
  if (auto h = AbsoluteEnv("HOME")) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return Path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<Path> Finish(std::optional<Path> p, bool create) {
  if (!p || !create) return p;
  std::error_code ec;
  if (std::filesystem::is_directory(*p, ec)) return p;
  std::filesystem::create_directories(*p, ec);
  if (!std::filesystem::is_directory(*p, ec)) return std::nullopt;
  std::filesystem::permissions(*p, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return p;
}

std::optional<Path> XdgOrHome(const char* var, const char* underHome) {
  if (auto p = AbsoluteEnv(var)) return p;
  if (auto h = Home()) return *h / underHome;
  return std::nullopt;
}

}  // namespace

std::optional<Path> ProgramPath() {
  // Resolved once: after the file is replaced or deleted the link names
  // "<path> (deleted)", which is no program path.
  static const std::optional<Path> path = []() -> std::optional<Path> {
    std::error_code ec;
    Path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
  }();
  return path;
}

std::optional<Path> ProgramFolder() {
  auto p = ProgramPath();
  if (!p || !p->has_parent_path()) return std::nullopt;
  return p->parent_path();
}

std::optional<Path> RoamingAppData(bool create) {
  return Finish(XdgOrHome("XDG_DATA_HOME", ".local/share"), create);
}

std::optional<Path> LocalAppData(bool create) {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return Finish(Path(v), create);
  return Finish(XdgOrHome("XDG_STATE_HOME", ".local/state"), create);
}

std::optional<Path> ProgramsFolder(bool create) {
  auto data = RoamingAppData(false);
  if (!data) return std::nullopt;
  return Finish(*data / "applications", create);
}

std::optional<Path> TempFolder() {
  if (auto t = AbsoluteEnv("TMPDIR")) return t;
  return Path("/tmp");
}

}  // namespace platform
