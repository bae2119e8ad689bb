/*
 * Finds per-user and program folders from environment variables, the account database, the
 * user-dirs file and /proc/self/exe. Most per-user lookups try a variable first and fall back to a
 * path under Home; Finish then creates the folder if asked. Pictures and Videos instead go through
 * UserDir, which reads the config text and hands it to UserDirFromConfig for parsing. The program
 * folders all derive from ProgramPath, which is resolved once and kept.
 */
#include "platform/base/known_folders.h"

#include "platform/base/system_root.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

using Path = std::filesystem::path;

// Unset, empty and relative values all give none, so callers fall back the same way for each.
std::optional<Path> AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  Path p(v);
  // Relative values are invalid for these variables and are ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Without a usable HOME, the account entry of the real user id is taken. The entry's strings live
// in buf, so the folder is copied into a Path before returning.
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

// Without create the path is returned unchecked and may not exist. A folder that is already there
// keeps its permissions; the mode is set only after this call had to make it.
std::optional<Path> Finish(std::optional<Path> p, bool create) {
  if (!p || !create) return p;
  std::error_code ec;
  if (std::filesystem::is_directory(*p, ec)) return p;
  std::filesystem::create_directories(*p, ec);
  // The result is judged by whether the folder exists now, so one made by another process in the
  // meantime counts as success.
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

// The folder is never created here: a missing config file, entry or directory each gives none.
std::optional<Path> UserDir(std::string_view name) {
  auto home = Home();
  if (!home) return std::nullopt;
  Path config;
  if (auto c = AbsoluteEnv("XDG_CONFIG_HOME"))
    config = *c;
  else
    config = *home / ".config";
  std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto dir = UserDirFromConfig(text.str(), name, *home);
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

// One line's value, or none when the line does not set XDG_<name>_DIR well.
std::optional<Path> ParseUserDirLine(std::string_view line, std::string_view name, const Path& home) {
  auto skipBlanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  // Consumes word from the front of line if it is there. The line is a local view, so giving up
  // halfway leaves the caller's text untouched.
  auto take = [&](std::string_view word) {
    if (line.substr(0, word.size()) != word) return false;
    line.remove_prefix(word.size());
    return true;
  };
  skipBlanks();
  if (!take("XDG_") || !take(name) || !take("_DIR")) return std::nullopt;
  skipBlanks();
  if (!take("=")) return std::nullopt;
  skipBlanks();
  if (!take("\"")) return std::nullopt;
  bool relative = false;
  if (take("$HOME")) {
    // "$HOME" must end here, so "$HOMEDIR/x" is refused instead of being read as the home folder
    // plus a rest.
    if (line.empty() || (line.front() != '/' && line.front() != '"')) return std::nullopt;
    relative = true;
  } else if (line.empty() || line.front() != '/') {
    return std::nullopt;
  }
  std::string value;
  bool closed = false;
  while (!line.empty()) {
    char c = line.front();
    line.remove_prefix(1);
    if (c == '"') {
      closed = true;
      break;
    }
    // An escaped quote is taken as a plain character and does not close the value.
    if (c == '\\' && !line.empty()) {
      c = line.front();
      line.remove_prefix(1);
    }
    value += c;
  }
  // Without a closing quote the line is invalid; text after the quote is ignored.
  if (!closed) return std::nullopt;
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  // Leading slashes must go, because joining an absolute path would replace home. "$HOME/Pics/"
  // leaves "/Pics/", then "/Pics", then "Pics", giving home/Pics.
  if (relative) {
    while (!value.empty() && value.front() == '/') value.erase(0, 1);
    if (value.empty()) return home;
    return home / value;
  }
  return Path(value);
}

}  // namespace

// A malformed line does not undo an earlier valid one. The home check runs on the final winner
// only, so a last line naming home also cancels earlier folders.
std::optional<Path> UserDirFromConfig(std::string_view config, std::string_view name, const Path& home) {
  std::optional<Path> found;
  while (!config.empty()) {
    const size_t end = config.find('\n');
    std::string_view line = config.substr(0, end);
    // The last line may lack a newline; then everything left is consumed, which ends the loop.
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
    if (auto p = ParseUserDirLine(line, name, home)) found = std::move(p);
  }
  // Set to the home folder itself: the folder is disabled.
  auto bare = [](const Path& p) {
    // Normalizing "/home/u/." leaves a trailing slash, which is stripped so that it equals
    // "/home/u".
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  if (!found || bare(*found) == bare(home)) return std::nullopt;
  return found;
}

std::optional<Path> PicturesFolder() { return UserDir("PICTURES"); }

std::optional<Path> VideosFolder() { return UserDir("VIDEOS"); }

std::optional<Path> ProgramFilesFolder() {
  const Path p = SystemRoot() / "Program Files";
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  // Creation errors are ignored above because this check alone decides.
  if (!std::filesystem::is_directory(p, ec)) return std::nullopt;
  return p;
}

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

std::optional<Path> ProgramWorkFolder() {
  // An unusable value is passed over silently in favour of the program's own folder.
  if (const char* v = std::getenv("QEL_WORK_FOLDER"); v && *v) {
    const Path p(v);
    std::error_code ec;
    if (p.is_absolute() && std::filesystem::is_directory(p, ec)) return p;
  }
  return ProgramFolder();
}

std::optional<Path> LauncherPath() {
  auto folder = ProgramFolder();
  if (!folder) return std::nullopt;
  const Path p = *folder / "qel-launch";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0) return std::nullopt;
  return p;
}

std::optional<Path> RoamingAppData(bool create) {
  return Finish(XdgOrHome("XDG_DATA_HOME", ".local/share"), create);
}

std::optional<Path> LocalAppData(bool create) {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return Finish(Path(v), create);
  return Finish(XdgOrHome("XDG_STATE_HOME", ".local/state"), create);
}

std::optional<Path> ProgramsFolder(bool create) {
  // Asked for without creation, since Finish makes missing parents along with the last folder.
  auto data = RoamingAppData(false);
  if (!data) return std::nullopt;
  return Finish(*data / "applications", create);
}

std::optional<Path> TempFolder() {
  if (auto t = AbsoluteEnv("TMPDIR")) return t;
  return Path("/tmp");
}

}  // namespace platform
