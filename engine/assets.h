#pragma once
// The asset bundle shipped beside the program, and the licence registry.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine {

class AssetBundle {
 public:
  explicit AssetBundle(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }
  // A file below the root by its relative key ("fonts/x.ttf"); none when absent or when the
  // key would leave the bundle.
  std::optional<std::filesystem::path> PathOf(const std::string& key) const;
  std::optional<std::string> Load(const std::string& key) const;

 private:
  std::filesystem::path root_;
};

struct LicenseEntry {
  std::vector<std::string> packages;
  std::string text;
};

class LicenseRegistry {
 public:
  void Add(std::vector<std::string> packages, std::string text);
  std::vector<LicenseEntry> Entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<LicenseEntry> entries_;
};

}  // namespace engine
