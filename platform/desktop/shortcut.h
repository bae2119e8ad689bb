#pragma once
// Program-menu shortcuts: freedesktop ".desktop" files whose Exec line starts
// with the target program.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// A shortcut larger than this is not read.
inline constexpr size_t kShortcutSizeLimit = 8192;

// The target stored in the shortcut: the first word of the Exec line of its
// [Desktop Entry] group, with quoting and escapes removed and nothing
// expanded. None when the file has no target or cannot be read; only a
// regular file of at most kShortcutSizeLimit bytes is read, never through a
// link, and *err then says why it was refused.
std::optional<std::string> ReadShortcutTarget(const std::filesystem::path& file,
                                              std::string* err = nullptr);

// Writes an application shortcut named name that starts target. The folder
// must exist. The file is replaced atomically.
bool WriteShortcut(const std::filesystem::path& file, const std::string& target,
                   const std::string& name, std::string* err = nullptr);

}  // namespace platform
