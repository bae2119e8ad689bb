#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "platform/base/win_error.h"

namespace platform {

// Maps an errno value to the nearest Win32 error number.
int Win32ErrorFromErrno(int err);

enum class FileMode {
  Normal,     // 0666 less the umask
  OwnerOnly,  // 0600
};

enum class Durability {
  Synced,    // on disk before the call returns
  Volatile,  // state nobody needs after a power loss (the pointer): no sync
};

// Writes data to a temporary file in the same folder, syncs it (unless Volatile) and renames
// it over the target, so readers see either the old or the new content.
// The folder must exist. On failure returns false, the target is untouched
// and *err (when given) holds the reason; errno is left at the cause.
bool WriteFileAtomic(const std::filesystem::path& file, std::string_view data,
                     std::string* err = nullptr, FileMode mode = FileMode::Normal,
                     Durability durability = Durability::Synced);

// The whole content of a file. On failure returns none; *err gets the reason
// and *sysError (when given) the errno value (ENOENT for a missing file).
std::optional<std::string> ReadFile(const std::filesystem::path& file, std::string* err = nullptr,
                                    int* sysError = nullptr);

// Opens a regular file with flags (plus O_CLOEXEC), never through a link at its path and
// without waiting on a FIFO (O_NONBLOCK). -1 when it cannot be opened or is no regular file;
// *error gets the Win32 error number (ERROR_CANT_ACCESS_FILE for a link,
// ERROR_UNSUPPORTED_TYPE for something that is not a regular file); *info gets its status.
int OpenRegularFile(const std::filesystem::path& file, int flags, unsigned mode = 0, int* error = nullptr,
                    struct stat* info = nullptr);

// The content of a small regular file, read without following a link at
// its path and without waiting on a FIFO. None when the file is a link, not
// a regular file, larger than limit bytes or unreadable; *err says which and
// *error gets the Win32 error number.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& file, size_t limit,
                                         std::string* err = nullptr, int* error = nullptr);

// Copies the regular file from to the new file to (same permission bits).
// Links are never followed: a link at from, or anything at to, is refused.
// False with a Win32 error number in *error; no partial target is left.
bool CopyFileNoFollow(const std::filesystem::path& from, const std::filesystem::path& to,
                      int* error = nullptr);

}  // namespace platform
