#pragma once
// Whole-file reads and crash-safe whole-file writes for the stores.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::store_io {

enum class FileMode {
  Normal,     // 0666 less the umask
  OwnerOnly,  // 0600
};

// Writes to a temporary file in the same folder, syncs it and renames it over the
// target. The folder must exist. On failure the target is untouched.
bool WriteFileAtomic(const std::filesystem::path& file, std::string_view data, std::string* err = nullptr,
                     FileMode mode = FileMode::Normal);

// The whole content; none on failure (*sysError = errno, ENOENT for a missing file).
std::optional<std::string> ReadFile(const std::filesystem::path& file, std::string* err = nullptr,
                                    int* sysError = nullptr);

}  // namespace platform::store_io
