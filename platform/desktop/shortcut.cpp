/*
 * Stores a target program in a desktop entry and reads it back. The target passes through two
 * layers of escaping: WriteShortcut applies QuoteArgument and then EscapeValue, and
 * ReadShortcutTarget undoes them in reverse with UnescapeValue and then FirstArgument. A change to
 * one helper therefore needs its counterpart changed too. The target /opt/a$b is quoted as
 * "/opt/a\$b" and stored as "/opt/a\\$b".
 */
#include "platform/desktop/shortcut.h"

#include "platform/base/atomic_file.h"

#include <sstream>

namespace platform {

namespace {

// Escapes of a desktop-entry string value: \s \n \t \r \\.
std::string UnescapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      switch (c) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // An unknown escape keeps its backslash, so \$ reaches FirstArgument whole and is resolved
        // there.
        default: out += '\\'; out += c; break;
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string EscapeValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c; break;
    }
  }
  return out;
}

// First argument of an Exec command line: quotes and backslash escapes
// removed, "%%" taken as one '%'; field codes and variables stay as written.
std::optional<std::string> FirstArgument(const std::string& exec) {
  size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
  std::string out;
  bool quoted = false;
  for (; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size()) {
        out += exec[++i];
      } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
        out += '%';
        ++i;
      } else {
        out += c;
      }
    } else if (c == '"') {
      // Quotes may open inside a word and the pieces join: a"b c"d gives ab cd.
      quoted = true;
    } else if (c == ' ' || c == '\t') {
      break;
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += c;
    }
  }
  // A quote left open or an empty word counts as no target.
  if (quoted || out.empty()) return std::nullopt;
  return out;
}

std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // Doubled because a single % starts a field code in an Exec line; 50% is written as 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> ReadShortcutTarget(const std::filesystem::path& file, std::string* err) {
  auto text = ReadSmallFile(file, kShortcutSizeLimit, err);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group, such as [Desktop Action New], turns reading off, so its Exec line is not
      // taken.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    // The trimmed key must equal Exec, so "Exec = x" matches and TryExec does not. The first match
    // settles the result, even when it yields no target.
    if (eq == std::string::npos || Trim(line.substr(0, eq)) != "Exec") continue;
    return FirstArgument(UnescapeValue(line.substr(eq + 1)));
  }
  return std::nullopt;
}

bool WriteShortcut(const std::filesystem::path& file, const std::string& target,
                   const std::string& name, std::string* err) {
  // An empty target would be written as "", which FirstArgument reads back as none.
  if (target.empty()) {
    if (err) *err = "empty shortcut target";
    return false;
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=" + EscapeValue(name) +
                     "\nExec=" + EscapeValue(QuoteArgument(target)) + "\n";
  return WriteFileAtomic(file, text, err);
}

}  // namespace platform
