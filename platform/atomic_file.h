#pragma once
// Whole-file reads and crash-safe whole-file writes, plus the Win32 error
// numbers this layer reports to callers that log them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Win32 error numbers used in failure results of this layer.
inline constexpr int kErrorSuccess = 0;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorBadEnvironment = 10;
inline constexpr int kErrorGenFailure = 31;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorBadExeFormat = 193;
inline constexpr int kErrorFilenameExcedRange = 206;
inline constexpr int kErrorUnsupportedType = 1630;

// Maps an errno value to the nearest Win32 error number.
int Win32ErrorFromErrno(int err);

enum class FileMode {
  Normal,     // 0666 less the umask
  OwnerOnly,  // 0600
};

// Writes data to a temporary file in the same folder, syncs it and renames
// it over the target, so readers see either the old or the new content.
// The folder must exist. On failure returns false, the target is untouched
// and *err (when given) holds the reason; errno is left at the cause.
bool WriteFileAtomic(const std::filesystem::path& file, std::string_view data,
                     std::string* err = nullptr, FileMode mode = FileMode::Normal);

// The whole content of a file. On failure returns none; *err gets the reason
// and *sysError (when given) the errno value (ENOENT for a missing file).
std::optional<std::string> ReadFile(const std::filesystem::path& file, std::string* err = nullptr,
                                    int* sysError = nullptr);

}  // namespace platform
