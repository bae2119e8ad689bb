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

// The file's JSON object; none when it is absent or not an object. While the file's folder is
// watched and nothing changed the file since the last read, the object read then serves.
std::optional<nlohmann::json> ReadJson(const std::filesystem::path& file);
// A number that moves on whenever the file may have changed since it was last asked for (its
// folder is watched through inotify); 0 when the folder cannot be watched, so every read has to
// go to the file.
uint64_t FileVersion(const std::filesystem::path& file);
// Replaces the file atomically; false when it could not be written (the old file stays).
bool WriteJson(const std::filesystem::path& file, const nlohmann::json& j);

}  // namespace platform
