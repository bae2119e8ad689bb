#pragma once
// Program-menu shortcuts: freedesktop ".desktop" files whose Exec line starts
// with the target program.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The target stored in the shortcut: the first word of the Exec line of its
// [Desktop Entry] group, with quoting and escapes removed and nothing
// expanded. None when the file cannot be read or has no target.
std::optional<std::string> ReadShortcutTarget(const std::filesystem::path& file);

// Writes an application shortcut named name that starts target. The folder
// must exist. The file is replaced atomically.
bool WriteShortcut(const std::filesystem::path& file, const std::string& target,
                   const std::string& name, std::string* err = nullptr);

}  // namespace platform
