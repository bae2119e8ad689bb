#pragma once
// Run-time loading of libraries the system provides. A bare file name is looked
// up only in the system's library folder; a full path is taken as it stands.
// Nothing is ever looked up in the program's folder, the working folder or the
// loader's search path.
#include <filesystem>
#include <string>

namespace platform {

// The system's library folder: "system32" under the stand-in system's root
// (QEL_SYSTEM_ROOT), where the drivers install their user-mode libraries.
std::filesystem::path SystemLibraryFolder();

// Loads nameOrPath: a plain file name from SystemLibraryFolder(), or an
// absolute path. A relative path with folders in it is refused
// (ERROR_INVALID_NAME). Null on failure with the Win32 error number in *error:
// ERROR_MOD_NOT_FOUND when there is no such file, ERROR_BAD_EXE_FORMAT when
// the file is not a loadable library. The handle is never closed here.
void* LoadSystemLibrary(const std::string& nameOrPath, int* error);

// An exported entry of a loaded library; null when it has none.
void* LibraryEntry(void* library, const char* name);

}  // namespace platform
