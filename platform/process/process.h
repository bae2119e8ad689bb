#pragma once
// Starting processes, ending the own process and the working folder.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Starts exe with args (argument 0 is exe itself), the same environment and
// working folder, and only descriptors 0-2 inherited. Does not wait for it;
// it is reaped in the background when it ends. On failure returns false with
// a Win32 error number in *error (2 missing file, 5 no permission, 193 not
// an executable...).
bool StartProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  int* error = nullptr);

// Flushes the standard streams and ends the process at once with code; no
// exit handlers or static destructors run.
[[noreturn]] void TerminateSelf(int code);

// Makes folder the process's working folder; false (Win32 error in *error) on failure.
bool SetWorkingFolder(const std::filesystem::path& folder, int* error = nullptr);

}  // namespace platform
