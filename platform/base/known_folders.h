#pragma once
// Well-known folders of the current user and of the running program.
// Each gives none when it cannot be determined. Folders are created only
// when create is true (mode 0700, parents included).
#include <filesystem>
#include <optional>

namespace platform {

// Full path of the running program, as resolved on the first call (the
// entry point calls it at start); the file may since have gone.
std::optional<std::filesystem::path> ProgramPath();
// The folder that holds the running program.
std::optional<std::filesystem::path> ProgramFolder();

// Per-user application data that roams: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> RoamingAppData(bool create = false);
// Per-user machine-local data: $LOCALAPPDATA when set, else $XDG_STATE_HOME,
// else ~/.local/state.
std::optional<std::filesystem::path> LocalAppData(bool create = false);
// The user's program menu, where shortcuts go: RoamingAppData()/applications.
std::optional<std::filesystem::path> ProgramsFolder(bool create = false);
// Folder for temporary files: $TMPDIR, else /tmp.
std::optional<std::filesystem::path> TempFolder();

}  // namespace platform
