#pragma once
// The current user's autostart entries: desktop entry files in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), which the desktop starts at sign-in.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

std::optional<std::filesystem::path> AutostartFolder();

// Writes (or replaces) the entry fileName: an application called name that runs exec, the
// value of its Exec= key as the desktop runs it. False with the reason in *err.
bool WriteAutostartEntry(const std::string& fileName, const std::string& name, const std::string& exec,
                         std::string* err = nullptr);
// The Exec= value of the entry; none when the file (a regular one, not a link), its group or
// the key is missing or unreadable.
std::optional<std::string> ReadAutostartExec(const std::string& fileName);
// Removes the entry: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when there is none, or the Win32 error
// of the failure.
int RemoveAutostartEntry(const std::string& fileName);

}  // namespace platform
