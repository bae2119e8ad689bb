/*
 * Keeps the latest request of each writer within fixed caps and words the refusals. Store expires
 * old entries, then replaces the writer's entry or adds one if the caps allow, and returns a
 * verdict that RefusalText turns into text. RefusalLog then thins those texts out by time. Neither
 * class locks, so callers must serialize access, and unknown_ must always equal the number of
 * entries flagged unknown.
 */
#include "host/links/ble/ble_requests.h"

namespace host {

ClientRequestBook::Verdict ClientRequestBook::Store(const std::string& deviceId, const std::string& value,
                                                    int64_t nowMs) {
  if (value.size() > kMaxBytes) return Verdict::TooLarge;
  // Done before the caps are checked, so dead entries do not take a new writer's place.
  Expire(nowMs);
  const bool unknown = deviceId.empty();
  const std::string& key = KeyOf(deviceId, value);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // A write without id whose bytes are a device's id takes that entry over, within the cap.
    if (unknown && !it->second.unknown && unknown_ >= kMaxUnknown) return Verdict::TooManyUnknown;
    it->second.value = value;
    it->second.storedAtMs = nowMs;
    if (it->second.unknown != unknown) {
      if (it->second.unknown) {
        --unknown_;
      } else {
        ++unknown_;
      }
      it->second.unknown = unknown;
    }
    return Verdict::Stored;
  }
  // The total cap covers both kinds: with 8 unknown writers, 24 with an id fit. When both caps are
  // reached, this verdict wins.
  if (entries_.size() >= kMaxDevices) return Verdict::TooManyDevices;
  if (unknown && unknown_ >= kMaxUnknown) return Verdict::TooManyUnknown;
  entries_.emplace(key, Entry{value, unknown, nowMs});
  if (unknown) ++unknown_;
  return Verdict::Stored;
}

void ClientRequestBook::Expire(int64_t nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly 60000 ms old still lives; at 60001 it goes.
    if (nowMs - it->second.storedAtMs <= kLifetimeMs) {
      ++it;
      continue;
    }
    if (it->second.unknown) --unknown_;
    it = entries_.erase(it);
  }
}

std::vector<std::string> ClientRequestBook::Values(int64_t nowMs) {
  Expire(nowMs);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(entry.value);
  return out;
}

size_t ClientRequestBook::Bytes() const {
  size_t n = 0;
  for (const auto& [key, entry] : entries_) n += key.size() + entry.value.size();
  return n;
}

std::string RefusalLog::Note(int64_t nowMs, const std::string& what) {
  // Refusals at 0, 10 and 20 s give one line; the next at 60 s is logged and mentions the 2 held
  // back. any_ lets the first one through even when the clock itself reads less than the window.
  if (any_ && nowMs - lastMs_ < kWindowMs) {
    ++held_;
    return {};
  }
  std::string line = "clientReq tu choi: " + what;
  if (held_ > 0) line += " (them " + std::to_string(held_) + " lan tu choi truoc do)";
  any_ = true;
  lastMs_ = nowMs;
  held_ = 0;
  return line;
}

std::string RefusalText(ClientRequestBook::Verdict verdict, size_t bytes) {
  switch (verdict) {
    case ClientRequestBook::Verdict::TooLarge:
      return std::to_string(bytes) + " byte, qua " + std::to_string(ClientRequestBook::kMaxBytes) + " byte";
    case ClientRequestBook::Verdict::TooManyDevices:
      return "da du " + std::to_string(ClientRequestBook::kMaxDevices) + " may";
    case ClientRequestBook::Verdict::TooManyUnknown:
      return "da du " + std::to_string(ClientRequestBook::kMaxUnknown) + " yeu cau khong ro may";
    case ClientRequestBook::Verdict::Stored:
      break;
  }
  return {};
}

}  // namespace host
