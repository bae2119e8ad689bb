/*
 * Keeps a persistent list of device ids and uses it to decide which system pairings may be undone.
 * The record functions open the store anew under one process-wide lock and finish their read,
 * change and write inside it, so workers cannot lose each other's updates. The removal pass works
 * from a copy of the list: it searches the system for paired endpoints, unpairs those in the copy,
 * then strikes the ids not noted as still paired.
 */
#include "host/links/wifi_direct/owner/stale_pairings.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "host/links/wifi_direct/owner/owner_support.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "platform/stores/preferences.h"

namespace host::wfd {

namespace rt = platform::wfd;

namespace {

constexpr const char* kIdsKey = "pairedIds";

std::mutex& RecordLock() {
  // Never destroyed: workers may still record while the process ends.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// A missing key and a value of another type both read as an empty list, so the next write replaces
// such a value.
std::vector<std::string> ReadIdsLocked(const platform::PreferenceStore& store) {
  const auto value = store.Get(kIdsKey);
  if (!value) return {};
  if (const auto* ids = std::get_if<std::vector<std::string>>(&*value)) return *ids;
  return {};
}

void WriteIdsLocked(platform::PreferenceStore& store, const std::vector<std::string>& ids) {
  store.Set(kIdsKey, ids);
}

}  // namespace

std::filesystem::path OwnPairingsFile() {
  return platform::PreferenceStore::DefaultPath().parent_path() / "wifi_direct_pairings.json";
}

void NoteOwnPairing(const std::string& deviceId) {
  if (deviceId.empty()) return;
  std::lock_guard lock(RecordLock());
  platform::PreferenceStore store(OwnPairingsFile());
  auto ids = ReadIdsLocked(store);
  // Erasing before appending moves a repeated id to the newest end instead of storing it twice.
  ids.erase(std::remove(ids.begin(), ids.end(), deviceId), ids.end());
  ids.push_back(deviceId);
  // With 65 ids the erased range ends at index 1, so just the oldest one goes.
  if (ids.size() > kMaxOwnPairings) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(kMaxOwnPairings));
  WriteIdsLocked(store, ids);
}

void ForgetOwnPairing(const std::string& deviceId) {
  std::lock_guard lock(RecordLock());
  platform::PreferenceStore store(OwnPairingsFile());
  auto ids = ReadIdsLocked(store);
  const auto end = std::remove(ids.begin(), ids.end(), deviceId);
  // Nothing matched, so no write is issued.
  if (end == ids.end()) return;
  ids.erase(end, ids.end());
  WriteIdsLocked(store, ids);
}

std::vector<std::string> OwnPairings() {
  std::lock_guard lock(RecordLock());
  platform::PreferenceStore store(OwnPairingsFile());
  return ReadIdsLocked(store);
}

void RemoveStalePairings() {
  using Log = WifiDirectPlugin;
  // The lock is free again once the copy is made; it has to be, because ForgetOwnPairing below
  // takes the same non-recursive mutex.
  const std::vector<std::string> recorded = OwnPairings();
  if (recorded.empty()) return;
  const std::set<std::string> ours(recorded.begin(), recorded.end());
  try {
    const std::string filter = rt::WiFiDirectDevice::GetDeviceSelector(rt::DeviceSelectorType::AssociationEndpoint) +
                               kPairedFilter;
    auto search = rt::DeviceInformation::FindAllAsync(filter);
    // A timeout returns before the record is trimmed, since without an answer nothing shows which
    // ids are still paired.
    if (!WaitAsync(search, kPairingSearchLimitMs)) {
      Log::LogGroupOwner("go ghep cu loi: qua han " + std::to_string(kPairingSearchLimitMs / 1000) + " s");
      return;
    }
    const std::vector<rt::DeviceInformation> devices = search.GetResults();
    std::set<std::string> stillPaired;
    int found = 0;
    int removed = 0;
    for (const auto& device : devices) {
      std::string id;
      try {
        id = device.Id();
        if (!ours.count(id) || !device.Pairing().IsPaired()) continue;
      } catch (...) {
        continue;
      }
      ++found;
      std::string name;
      try {
        name = LogSafeName(device.Name());
        auto unpair = device.Pairing().UnpairAsync();
        // Caught inside the loop: the id counts as still paired, stays on record, and the next
        // device gets its turn.
        if (!WaitAsync(unpair, kUnpairLimitMs)) throw rt::RuntimeError(0, "qua han");
        const auto status = static_cast<int32_t>(unpair.GetResults().Status);
        if (status == static_cast<int32_t>(rt::DeviceUnpairingResultStatus::Unpaired) ||
            status == static_cast<int32_t>(rt::DeviceUnpairingResultStatus::AlreadyUnpaired)) {
          ++removed;
        } else {
          stillPaired.insert(id);
        }
        Log::LogGroupOwner("go ghep cu '" + name + "': status=" + std::to_string(status));
      } catch (...) {
        stillPaired.insert(id);
        Log::LogGroupOwner("go ghep cu '" + name + "' loi");
      }
    }
    if (found > 0)
      Log::LogGroupOwner("go " + std::to_string(removed) + "/" + std::to_string(found) +
                         " ban ghep WD cu (vai PC-GO khong dung)");
    // What the system no longer holds, and what was removed now, leaves the record.
    for (const auto& id : recorded)
      if (!stillPaired.count(id)) ForgetOwnPairing(id);
  } catch (const rt::RuntimeError& e) {
    Log::LogGroupOwner(std::string("go ghep cu loi: ") + e.what());
  } catch (...) {
  }
}

}  // namespace host::wfd
