/*
 * Turns relative asset keys into paths of existing files under a root and reads them whole; also
 * keeps a mutex-guarded licence list.
 */
#include "engine/assets.h"

#include <fstream>
#include <sstream>

namespace engine {

AssetBundle::AssetBundle(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::filesystem::path> AssetBundle::PathOf(const std::string& key) const {
  const std::filesystem::path rel(key);
  // Joining an absolute key with operator/ would discard root_.
  if (key.empty() || rel.is_absolute()) return std::nullopt;
  // Refuses even harmless climbs: "fonts/../x.ttf" gives none.
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  auto p = root_ / rel;
  // With ec, a failed lookup counts as absent instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::optional<std::string> AssetBundle::Load(const std::string& key) const {
  auto p = PathOf(key);
  if (!p) return std::nullopt;
  std::ifstream in(*p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void LicenseRegistry::Add(std::vector<std::string> packages, std::string text) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(packages), std::move(text)});
}

std::vector<LicenseEntry> LicenseRegistry::Entries() const {
  std::lock_guard lock(mu_);
  // Copied while the lock is held, so callers iterate without it.
  return entries_;
}

}  // namespace engine
