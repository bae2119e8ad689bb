#pragma once
// The per-user key/value preference store: one JSON file, written atomically.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

using PrefValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

// Thread-safe. The file is read once when the store is made; every change rewrites it
// whole (temporary file + rename). A file that is not a JSON object is moved aside to
// "<name>.corrupt-<epoch ms>" and the store starts empty; a file that cannot be read
// is never written over (changes fail until a later read succeeds).
class PreferenceStore {
 public:
  explicit PreferenceStore(std::filesystem::path file);

  // $XDG_DATA_HOME/QEL/preferences.json (default ~/.local/share/QEL/preferences.json).
  static std::filesystem::path DefaultPath();

  const std::filesystem::path& Path() const { return file_; }

  bool Contains(std::string_view key) const;
  // None when the key is missing or its stored value is none of the five types.
  std::optional<PrefValue> Get(std::string_view key) const;
  std::vector<std::string> Keys() const;

  // False (and the stored value unchanged) when the file cannot be written.
  bool Set(std::string_view key, const PrefValue& value, std::string* err = nullptr);
  // True also when the key was missing (nothing is written then).
  bool Remove(std::string_view key, std::string* err = nullptr);

  // The last failure of reading or writing the file; empty when none.
  std::string LastError() const;
  // Where a damaged file was moved to when it was read; empty when none was.
  std::filesystem::path MovedAside() const;
  // The reason it was moved (what was wrong with it); empty when none was.
  std::string DamageReason() const;
  // False while the file cannot be read (changes fail then).
  bool Readable() const;

 private:
  bool LoadLocked();
  bool SaveLocked(const nlohmann::ordered_json& doc, std::string* err);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
  bool readable_ = false;
  std::string lastError_;
  std::filesystem::path movedAside_;
  std::string damage_;
};

}  // namespace platform
