#pragma once
// Well-known folders of the current user and of the running program.
// Each gives none when it cannot be determined. Folders are created only
// when create is true (mode 0700, parents included).
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// Full path of the running program, as resolved on the first call (the
// entry point calls it at start); the file may since have gone.
std::optional<std::filesystem::path> ProgramPath();
// The folder that holds the running program.
std::optional<std::filesystem::path> ProgramFolder();
// The folder that stands for the program's own folder where its files go (the log of a
// program started with --minimized): $QEL_WORK_FOLDER, which the launcher sets to the user's
// data folder, when it names an existing folder by an absolute path; else ProgramFolder().
std::optional<std::filesystem::path> ProgramWorkFolder();
// The launcher beside the running program (bin/qel-launch), which starts it with the system it
// runs on; none when there is no such executable file.
std::optional<std::filesystem::path> LauncherPath();

// Per-user application data that roams: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> RoamingAppData(bool create = false);
// Per-user machine-local data: $LOCALAPPDATA when set, else $XDG_STATE_HOME,
// else ~/.local/state.
std::optional<std::filesystem::path> LocalAppData(bool create = false);
// The user's program menu, where shortcuts go: RoamingAppData()/applications.
std::optional<std::filesystem::path> ProgramsFolder(bool create = false);
// Folder for temporary files: $TMPDIR, else /tmp.
std::optional<std::filesystem::path> TempFolder();

// The user's Pictures and Videos folders as the XDG user dirs name them
// (XDG_PICTURES_DIR, XDG_VIDEOS_DIR in $XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/.config/user-dirs.dirs). None when the entry is missing or set to the home
// folder itself (which the user dirs take as "disabled"), or when the folder
// does not exist: an account without such a folder has none.
std::optional<std::filesystem::path> PicturesFolder();
std::optional<std::filesystem::path> VideosFolder();
// The value of XDG_<name>_DIR in a user-dirs.dirs text: "$HOME/..." or an
// absolute path in double quotes, backslash escaping the next character; the
// last valid line wins. None when unset, malformed or naming home itself.
std::optional<std::filesystem::path> UserDirFromConfig(std::string_view config, std::string_view name,
                                                       const std::filesystem::path& home);

// The system's Program Files folder: "Program Files" under SystemRoot(),
// created on first use; none when it cannot be made.
std::optional<std::filesystem::path> ProgramFilesFolder();

}  // namespace platform
