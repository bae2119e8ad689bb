/*
 * Turns paths into absolute, normalized text and compares prefixes without regard to case, working
 * on the text without requiring that the file exists.
 */
#include "platform/base/full_path.h"

#include "platform/base/text_case.h"
#include "platform/base/utf16.h"

#include <filesystem>
#include <system_error>

namespace platform {

bool FullPathName(const std::string& path, std::string* full, size_t bufferChars) {
  if (path.empty() || !full) return false;
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return false;
    p = cwd / p;
  }
  std::string text = p.lexically_normal().string();
  // The limit counts UTF-16 units, not bytes: with 260, at most 259 units fit beside the
  // terminator. On failure full stays unchanged.
  if (Utf8ToUtf16(text).size() + 1 > bufferChars) return false;
  *full = std::move(text);
  return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && LowerText(text.substr(0, prefix.size())) == LowerText(prefix);
}

}  // namespace platform
