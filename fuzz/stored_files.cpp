// The platform's stored files read from any bytes: the preference file, a registry hive and the
// secret store's sealed entry and key file, and the shared display topology. Nothing throws; a file that does not read is moved
// aside, never written over; what did read survives a write of another value unchanged, and the
// written value reads back. A sealed entry or key that was not made by the store opens nothing.
#include "fuzz/fuzz_support.h"
#include "platform/base/atomic_file.h"
#include "platform/display/topology.h"
#include "platform/stores/preferences.h"
#include "platform/stores/registry.h"
#include "platform/stores/secret_store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path gDir;
std::unique_ptr<platform::SecretStore> gSecrets;  // key made, one entry sealed
platform::SecretFolders gLostKey;                 // an entry sealed under a key that is replaced

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes, or in a file moved aside beside it.
bool keptSomewhere(const fs::path& file, const std::string& bytes) {
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(file.filename().string(), 0) != 0) continue;
    if (platform::ReadFile(e.path()) == bytes) return true;
  }
  return false;
}

void clearFolder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
}

void preferences(const std::string& bytes) {
  const fs::path folder = gDir / "prefs";
  clearFolder(folder);
  const fs::path file = folder / "preferences.json";
  writeFile(file, bytes);
  const Json parsed = Json::parse(bytes, nullptr, false);
  const bool readable = !parsed.is_discarded() && parsed.is_object();

  std::map<std::string, std::optional<platform::PrefValue>> before;
  {
    platform::PreferenceStore store(file);
    for (const auto& key : store.Keys()) before[key] = store.Get(key);
    FUZZ_CHECK(before.size() == (readable ? parsed.size() : 0u));
    if (!readable) FUZZ_CHECK(before.empty() && keptSomewhere(file, bytes) && !fs::exists(file));
    if (!readable) FUZZ_CHECK(platform::ReadFile(store.MovedAside()) == bytes && store.Readable());
    if (readable) FUZZ_CHECK(store.MovedAside().empty());
    FUZZ_CHECK(store.Set("fuzz.written", platform::PrefValue(std::string("Máy"))));
  }
  platform::PreferenceStore again(file);
  FUZZ_CHECK(again.Get("fuzz.written") == platform::PrefValue(std::string("Máy")));
  for (const auto& [key, value] : before)
    if (key != "fuzz.written") FUZZ_CHECK(again.Get(key) == value);
}

// Every value of every key as the three typed reads see it.
struct Reads {
  std::optional<uint32_t> dword;
  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> binary;
  bool operator==(const Reads&) const = default;
};

std::map<std::pair<std::string, std::string>, Reads> readAll(const Json& doc) {
  std::map<std::pair<std::string, std::string>, Reads> out;
  if (!doc.is_object()) return out;
  for (const auto& [key, values] : doc.items()) {
    if (!values.is_object()) continue;
    for (const auto& [name, v] : values.items()) {
      const auto hive = platform::Hive::CurrentUser;
      out[{key, name}] = Reads{platform::ReadDword(hive, key, name), platform::ReadString(hive, key, name),
                               platform::ReadBinary(hive, key, name)};
    }
  }
  return out;
}

void registryHive(const std::string& bytes) {
  const fs::path folder = gDir / "root" / "registry";
  clearFolder(folder);
  const fs::path file = folder / "HKCU.json";
  writeFile(file, bytes);
  const Json parsed = Json::parse(bytes, nullptr, false);
  const auto before = readAll(parsed);

  platform::RegStatus status;
  const bool written = platform::WriteString(platform::Hive::CurrentUser, "Software\\QEL\\Fuzz", "fuzz.written",
                                             "Máy", &status);
  FUZZ_CHECK(written);
  FUZZ_CHECK(platform::ReadString(platform::Hive::CurrentUser, "software\\qel\\fuzz", "FUZZ.WRITTEN") == "Máy");
  if (!status.text.empty()) FUZZ_CHECK(keptSomewhere(file, bytes));  // a damaged hive is moved aside
  if (!status.text.empty()) return;
  const auto after = readAll(parsed);
  for (const auto& [at, reads] : before) {
    if (at.second == "fuzz.written") continue;
    FUZZ_CHECK(after.at(at) == reads);
  }
}

void secrets(const std::string& bytes) {
  const platform::SecretFolders folders{gDir / "secrets", gDir / "keys"};
  writeFile(folders.data / "fz.sealed", bytes);
  std::string value, err, keptAt;
  platform::SecretFault fault;
  FUZZ_CHECK(gSecrets->Read("fz", &value, &err, &fault) == platform::SecretStatus::Error);
  FUZZ_CHECK(!err.empty());
  FUZZ_CHECK(fault.kind == platform::SecretFaultKind::Damaged && fault.file == folders.data / "fz.sealed");
  FUZZ_CHECK(gSecrets->Read("seed", &value, &err) == platform::SecretStatus::Ok && value == "geheim");
  // Moved aside as it is, the entry is free again.
  std::error_code ec;
  fs::remove(folders.data / "fz.sealed.fuzz", ec);
  FUZZ_CHECK(gSecrets->MoveAside("fz", "fuzz", &keptAt, &err) == platform::SecretStatus::Ok);
  FUZZ_CHECK(platform::ReadFile(keptAt) == bytes);
  FUZZ_CHECK(gSecrets->Read("fz", &value, &err) == platform::SecretStatus::NotFound);

  // The recorded back-end: only its two names open a store; anything else names the record.
  const fs::path recordDir = gDir / "record";
  writeFile(recordDir / "backend", bytes);
  ::unsetenv("QEL_SECRET_BACKEND");
  auto recorded = platform::OpenUserSecretStore({recordDir, gDir / "record-keys"});
  std::string name = bytes;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name != "file" && name != "libsecret") {
    FUZZ_CHECK(recorded->Read("seed", &value, &err, &fault) == platform::SecretStatus::Error);
    FUZZ_CHECK(fault.kind == platform::SecretFaultKind::Misconfigured && fault.file == recordDir / "backend");
  }

  // A key file with other bytes opens nothing sealed under the real key.
  writeFile(gLostKey.keys / "secret_store.key", bytes);
  auto lost = platform::OpenFileSecretStore(gLostKey);
  FUZZ_CHECK(lost->Read("seed", &value, &err) == platform::SecretStatus::Error);
}

void topology(const std::string& bytes) {
  const fs::path folder = gDir / "root" / "display";
  clearFolder(folder);
  writeFile(folder / "topology.json", bytes);
  const nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
  const platform::display::Topology t = platform::display::Read();
  // A change writes back what it read and keeps what it could not.
  platform::display::SetDesktopStill(true);
  FUZZ_CHECK(platform::display::DesktopStill());
  const platform::display::Topology again = platform::display::Read();
  FUZZ_CHECK(again.displays.size() == t.displays.size());
  for (size_t i = 0; i < t.displays.size(); ++i) {
    FUZZ_CHECK(again.displays[i].deviceName == t.displays[i].deviceName);
    FUZZ_CHECK(again.displays[i].mode == t.displays[i].mode && again.displays[i].modes == t.displays[i].modes);
  }
  if (!parsed.is_object() || !parsed.contains("displays") || !parsed["displays"].is_array()) return;
  const auto written = platform::ReadFile(folder / "topology.json");
  FUZZ_CHECK(written);
  const nlohmann::json now = nlohmann::json::parse(*written, nullptr, false);
  FUZZ_CHECK(now.is_object() && now.contains("displays") && now["displays"].is_array());
  for (const auto& entry : parsed["displays"]) {
    if (entry.is_object()) continue;
    FUZZ_CHECK(std::find(now["displays"].begin(), now["displays"].end(), entry) != now["displays"].end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed, so the stores' fsync costs nothing.
  char pattern[] = "/dev/shm/qel-fuzz-files-XXXXXX";
  char fallback[] = "/tmp/qel-fuzz-files-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) dir = mkdtemp(fallback);
  if (!dir) std::abort();
  gDir = dir;
  ::setenv("QEL_SYSTEM_ROOT", (gDir / "root").c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(gDir, ec);
  });
  std::string err;
  gSecrets = platform::OpenFileSecretStore({gDir / "secrets", gDir / "keys"});
  if (gSecrets->Write("seed", "geheim", &err) != platform::SecretStatus::Ok) std::abort();
  gLostKey = {gDir / "lost-secrets", gDir / "lost-keys"};
  auto lost = platform::OpenFileSecretStore(gLostKey);
  if (lost->Write("seed", "geheim", &err) != platform::SecretStatus::Ok) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  preferences(bytes);
  registryHive(bytes);
  secrets(bytes);
  topology(bytes);
  return 0;
}
