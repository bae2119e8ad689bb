/*
 * Holds the preferences in memory as an ordered JSON object and saves each change to disk before
 * adopting it. Loading sorts the file into three cases: a missing one means an empty store, an
 * unreadable one blocks changes, and a damaged one is renamed aside so that a fresh file can take
 * its place. Lookups are answered from doc_ alone, while Set and Remove retry the load when the
 * earlier one failed. One mutex guards the changing state, and the methods ending in Locked expect
 * the caller to hold it.
 */
#include "platform/stores/preferences.h"

#include "platform/base/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

Json ToJson(const PrefValue& value) {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

std::optional<PrefValue> FromJson(const Json& j) {
  if (j.is_boolean()) return PrefValue(j.get<bool>());
  // is_number_integer is also true for unsigned numbers, and the parser stores non-negative
  // integers as unsigned. So -5 is taken here, 5 goes through the next branch, and
  // 9223372036854775808, one above INT64_MAX, gives none there.
  if (j.is_number_integer() && !j.is_number_unsigned()) return PrefValue(j.get<std::int64_t>());
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return PrefValue(static_cast<std::int64_t>(u));
  }
  if (j.is_number_float()) return PrefValue(j.get<double>());
  if (j.is_string()) return PrefValue(j.get<std::string>());
  if (j.is_array()) {
    std::vector<std::string> list;
    for (const auto& item : j) {
      if (!item.is_string()) return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    return PrefValue(std::move(list));
  }
  return std::nullopt;
}

}  // namespace

PreferenceStore::PreferenceStore(fs::path file) : file_(std::move(file)) {
  std::lock_guard lock(mutex_);
  // A failed load does not stop construction; readable_ and lastError_ carry the outcome to later
  // calls.
  LoadLocked();
}

fs::path PreferenceStore::DefaultPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // A relative XDG_DATA_HOME is treated like an unset one. Without HOME as well, the path falls
  // under /tmp/.local/share.
  if (data && *data && fs::path(data).is_absolute()) {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/tmp") / ".local/share";
  }
  return base / "QEL" / "preferences.json";
}

bool PreferenceStore::LoadLocked() {
  std::string err;
  int sysErr = 0;
  auto text = ReadFile(file_, &err, &sysErr);
  if (!text) {
    if (sysErr == ENOENT) {
      doc_ = Json::object();
      readable_ = true;
      return true;
    }
    readable_ = false;
    lastError_ = err;
    return false;
  }
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    doc_ = std::move(doc);
    readable_ = true;
    return true;
  }
  damage_ = doc.is_discarded() ? "not JSON" : "not a JSON object";
  // Keep the damaged file for the user; start afresh beside it.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  fs::path aside = file_;
  aside += ".corrupt-" + std::to_string(ms);
  std::error_code ec;
  fs::rename(file_, aside, ec);
  if (ec) {
    // Staying unreadable keeps Set and Remove from replacing the damaged file, which is still in
    // place under its own name.
    readable_ = false;
    lastError_ = file_.string() + " is damaged and cannot be moved aside: " + ec.message();
    return false;
  }
  doc_ = Json::object();
  readable_ = true;
  movedAside_ = aside;
  // Filled in although the load succeeds, so a usable store can still have a LastError.
  lastError_ = file_.string() + " is damaged; moved to " + aside.string();
  return true;
}

// Takes the candidate document rather than doc_, so the callers can leave memory untouched when
// encoding or writing fails.
bool PreferenceStore::SaveLocked(const Json& doc, std::string* err) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8.
    text = doc.dump(2);
  } catch (const std::exception& e) {
    lastError_ = std::string("cannot encode preferences: ") + e.what();
    if (err) *err = lastError_;
    return false;
  }
  text.push_back('\n');
  std::error_code ec;
  if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
  std::string writeErr;
  if (ec) {
    writeErr = "cannot create " + file_.parent_path().string() + ": " + ec.message();
  } else if (WriteFileAtomic(file_, text, &writeErr)) {
    return true;
  }
  lastError_ = writeErr;
  if (err) *err = writeErr;
  return false;
}

bool PreferenceStore::Contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // True also for a stored value of another type, such as null, for which Get gives none.
  return doc_.contains(std::string(key));
}

std::optional<PrefValue> PreferenceStore::Get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = doc_.find(std::string(key));
  if (it == doc_.end()) return std::nullopt;
  return FromJson(*it);
}

std::vector<std::string> PreferenceStore::Keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (auto it = doc_.begin(); it != doc_.end(); ++it) keys.push_back(it.key());
  return keys;
}

bool PreferenceStore::Set(std::string_view key, const PrefValue& value, std::string* err) {
  // JSON has no NaN or infinity; the library would write null, which Get could not read back as a
  // number.
  if (const double* d = std::get_if<double>(&value); d && !std::isfinite(*d)) {
    if (err) *err = "not a finite number";
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!readable_ && !LoadLocked()) {
    if (err) *err = "preferences cannot be read, not overwriting them: " + lastError_;
    return false;
  }
  // Edited as a copy and adopted only after the save, so a failed write leaves memory as it was.
  // An existing key keeps its place in the order; a new one goes last.
  Json next = doc_;
  next[std::string(key)] = ToJson(value);
  if (!SaveLocked(next, err)) return false;
  doc_ = std::move(next);
  return true;
}

bool PreferenceStore::Remove(std::string_view key, std::string* err) {
  std::lock_guard lock(mutex_);
  if (!readable_ && !LoadLocked()) {
    if (err) *err = "preferences cannot be read, not overwriting them: " + lastError_;
    return false;
  }
  if (!doc_.contains(std::string(key))) return true;
  Json next = doc_;
  next.erase(std::string(key));
  if (!SaveLocked(next, err)) return false;
  doc_ = std::move(next);
  return true;
}

std::string PreferenceStore::LastError() const {
  // Returned by value under the lock, since another thread's failed save may rewrite lastError_.
  std::lock_guard lock(mutex_);
  return lastError_;
}

fs::path PreferenceStore::MovedAside() const {
  std::lock_guard lock(mutex_);
  return movedAside_;
}

std::string PreferenceStore::DamageReason() const {
  std::lock_guard lock(mutex_);
  return damage_;
}

bool PreferenceStore::Readable() const {
  std::lock_guard lock(mutex_);
  return readable_;
}

}  // namespace platform
