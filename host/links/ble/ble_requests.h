#pragma once
// The devices' client requests as the pairing service keeps them: the last bytes each device
// wrote, keyed by its Bluetooth device id (or by the bytes themselves when the id cannot be
// read). Any radio in range may write, so the book is capped: at most kMaxDevices writers (of
// which kMaxUnknown without a readable id) and kMaxBytes per request. A writer already in the
// book always replaces its own entry; a new one beyond the caps is refused. A request lives as
// long as a pairing code does: one not written again within kLifetimeMs is dropped, so writers
// that never close their session cannot hold the book.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace host {

class ClientRequestBook {
 public:
  static constexpr size_t kMaxDevices = 32;
  static constexpr size_t kMaxUnknown = 8;
  static constexpr size_t kMaxBytes = 16384;
  static constexpr int64_t kLifetimeMs = 60000;

  enum class Verdict { Stored, TooLarge, TooManyDevices, TooManyUnknown };

  // deviceId: the writer's id, empty when it could not be read; nowMs: the service's clock.
  Verdict Store(const std::string& deviceId, const std::string& value, int64_t nowMs);
  // The key a write is kept under.
  static const std::string& KeyOf(const std::string& deviceId, const std::string& value) {
    return deviceId.empty() ? value : deviceId;
  }
  void Remove(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (it->second.unknown) --unknown_;
    entries_.erase(it);
  }
  void Clear() {
    entries_.clear();
    unknown_ = 0;
  }
  bool Contains(const std::string& key) const { return entries_.count(key) != 0; }
  // The live requests in ascending order of key.
  std::vector<std::string> Values(int64_t nowMs);
  // Drops the requests older than their lifetime.
  void Expire(int64_t nowMs);
  size_t Size() const { return entries_.size(); }
  size_t UnknownCount() const { return unknown_; }
  // Bytes held by keys and values.
  size_t Bytes() const;

  // The request names the reverse-dial key (the five characters "rev" in double quotes).
  static bool MentionsRev(const std::string& value) { return value.size() >= 5 && value.find("\"rev\"") != std::string::npos; }

 private:
  struct Entry {
    std::string value;
    bool unknown = false;
    int64_t storedAtMs = 0;
  };
  std::map<std::string, Entry> entries_;
  size_t unknown_ = 0;
};

// Refused writes are logged at most once a minute, with the number held back since.
class RefusalLog {
 public:
  static constexpr int64_t kWindowMs = 60000;
  // The text to log for this refusal (after "[ble T] "), or empty when it is held back.
  std::string Note(int64_t nowMs, const std::string& what);

 private:
  bool any_ = false;
  int64_t lastMs_ = 0;
  uint64_t held_ = 0;
};

// The text of a refusal.
std::string RefusalText(ClientRequestBook::Verdict verdict, size_t bytes);

}  // namespace host
