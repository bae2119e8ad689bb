/*
 * Writes, reads back and removes desktop entries in the user's autostart folder. Each of the three
 * operations first resolves the folder from the environment and accepts only a plain file name, so
 * it acts on an entry directly inside that folder. Values are escaped on writing and unescaped on
 * reading, with the two helpers mirroring each other.
 */
#include "platform/desktop/autostart.h"

#include "platform/base/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::size_t kMaxEntry = 64 * 1024;

std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty or relative value counts as unset, so XDG_CONFIG_HOME=conf makes AutostartFolder fall
  // back to HOME.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// A string value of a desktop entry: backslash, line ends, tabs and a leading blank escaped.
std::string escapeValue(std::string_view v) {
  std::string out;
  // Escaped line ends keep a value on its own line, where it cannot begin another key. A leading
  // blank is written as \s because the reader trims the text after the equals sign and would lose
  // a plain one.
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

std::string unescapeValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    // Consuming the next character here keeps pairs apart: an escaped backslash followed by n
    // yields a backslash and an n, not a line end. Unknown escapes such as \q stay unchanged.
    const char n = v[++i];
    if (n == 's') out += ' ';
    else if (n == 'n') out += '\n';
    else if (n == 'r') out += '\r';
    else if (n == 't') out += '\t';
    else if (n == '\\') out += '\\';
    else {
      out += '\\';
      out += n;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A file name of the folder itself: no separator, not "." or "..".
bool plainName(const std::string& name) {
  // A std::string can contain a zero byte, at which the C call in RemoveAutostartEntry would cut
  // the path short.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::filesystem::path> AutostartFolder() {
  if (auto c = absoluteEnv("XDG_CONFIG_HOME")) return *c / "autostart";
  if (auto h = absoluteEnv("HOME")) return *h / ".config" / "autostart";
  return std::nullopt;
}

bool WriteAutostartEntry(const std::string& fileName, const std::string& name, const std::string& exec,
                         std::string* err) {
  auto folder = AutostartFolder();
  if (!folder || !plainName(fileName)) {
    if (err) *err = "no autostart folder";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  // This test decides, rather than the result of the creation, so a folder that already exists is
  // accepted as well.
  if (!std::filesystem::is_directory(*folder, ec)) {
    if (err) *err = "cannot create " + folder->string();
    return false;
  }
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + escapeValue(name) +
                           "\nExec=" + escapeValue(exec) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(*folder / fileName, text, err);
}

std::optional<std::string> ReadAutostartExec(const std::string& fileName) {
  auto folder = AutostartFolder();
  if (!folder || !plainName(fileName)) return std::nullopt;
  auto text = ReadSmallFile(*folder / fileName, kMaxEntry);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  bool inEntry = false;
  std::optional<std::string> exec;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a final line end, nl is npos and the substring takes all that remains, so the last
    // line is parsed too.
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only keys of this group count; an Exec under an action group, for example, is ignored.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    // Splits at the first equals sign, so Exec=app --mode=x yields "app --mode=x". If the key is
    // repeated, the last one wins.
    const std::size_t eq = line.find('=');
    if (!inEntry || eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == "Exec") exec = unescapeValue(trim(line.substr(eq + 1)));
  }
  return exec;
}

int RemoveAutostartEntry(const std::string& fileName) {
  auto folder = AutostartFolder();
  if (!folder || !plainName(fileName)) return ERROR_FILE_NOT_FOUND;
  // For a symbolic link, this removes the link and leaves its target alone.
  if (::unlink((*folder / fileName).c_str()) == 0) return ERROR_SUCCESS;
  // A missing folder or a path component that is not a directory is reported just like a missing
  // entry.
  if (errno == ENOENT || errno == ENOTDIR) return ERROR_FILE_NOT_FOUND;
  return Win32ErrorFromErrno(errno);
}

}  // namespace platform
