#pragma once
// JSON state files of the stand-in system, shared between processes.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace platform {

// Exclusive lock on a state folder for a read-modify-write; released on destruction.
class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

// The file's JSON object; none when it is absent or not an object.
std::optional<nlohmann::json> ReadJson(const std::filesystem::path& file);
// Replaces the file atomically; false when it could not be written (the old file stays).
bool WriteJson(const std::filesystem::path& file, const nlohmann::json& j);

}  // namespace platform
