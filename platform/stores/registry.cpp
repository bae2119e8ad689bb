/*
 * Keeps each hive as one JSON file that maps full key paths to their named, typed values, so a
 * key's place in the tree lies only in its path text. A read loads and validates the whole file
 * without a lock, and takes the lock only if the file proves damaged and has to be moved aside.
 * Changes go through Mutate, which loads, edits and replaces the file under the hive's lock. Key
 * and value names match without regard to ASCII case. Outcomes are reported as Win32 codes in the
 * optional RegStatus.
 */
#include "platform/stores/registry.h"

#include "platform/base/atomic_file.h"
#include "platform/base/system_root.h"
#include "platform/security/identity.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// These names are written to the hive file and checked on every load, so renaming one would make
// existing files that hold such values count as damaged.
constexpr const char* kSz = "REG_SZ";
constexpr const char* kDword = "REG_DWORD";
constexpr const char* kBinary = "REG_BINARY";

void Set(RegStatus* status, int code, std::string text = {}) {
  if (status) {
    status->code = code;
    status->text = std::move(text);
  }
}

// Only A to Z change, whatever the locale, so names that differ in the case of an accented letter
// are different names.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool SameName(const std::string& a, const std::string& b) { return AsciiLower(a) == AsciiLower(b); }

const char* HiveName(Hive hive) { return hive == Hive::LocalMachine ? "HKLM" : "HKCU"; }

fs::path HiveFile(Hive hive) { return SystemPath("registry") / (std::string(HiveName(hive)) + ".json"); }

// "A\B\" -> "A\B"; none for empty components ("\A", "A\\B"). The empty path is the hive root.
std::optional<std::string> NormalizeKey(const std::string& key) {
  std::string k = key;
  // Only one trailing backslash is dropped: a lone "\" becomes the hive root, while a key ending
  // in two still ends in one and is refused below.
  if (!k.empty() && k.back() == '\\') k.pop_back();
  if (k.empty()) return k;
  if (k.front() == '\\' || k.back() == '\\' || k.find("\\\\") != std::string::npos) return std::nullopt;
  return k;
}

// Both arguments must already be lower case. Requiring the backslash keeps siblings apart: "a\b"
// lies under "a", but "ab" does not, nor does "a" itself. The size test comes first so that the
// index stays in range.
bool UnderKey(const std::string& lowerKey, const std::string& lowerParent) {
  return lowerKey.size() > lowerParent.size() && lowerKey.compare(0, lowerParent.size(), lowerParent) == 0 &&
         lowerKey[lowerParent.size()] == '\\';
}

// Keys only administrators may change.
bool Protected(Hive hive, const std::string& key) {
  if (hive != Hive::LocalMachine) return false;
  const std::string k = AsciiLower(key);
  const std::string classes = "software\\classes";
  return k == classes || UnderKey(k, classes);
}

bool MayWrite() {
  for (const auto& sid : security::CurrentIdentity().sids)
    if (sid == security::kSidAdministrators || sid == security::kSidSystem) return true;
  return false;
}

// The normalized key, or none with the status set; the hive root only when rootAllowed.
std::optional<std::string> CheckedKey(const std::string& key, bool rootAllowed, RegStatus* status) {
  auto k = NormalizeKey(key);
  if (!k || (!rootAllowed && k->empty())) {
    Set(status, ERROR_INVALID_PARAMETER, "invalid key path");
    return std::nullopt;
  }
  return k;
}

std::string HexEncode(const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> HexDecode(const std::string& s) {
  // An odd length cannot be whole bytes. An empty string is valid and gives an empty vector, which
  // differs from none.
  if (s.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The file holds {"<key path>": {"<value name>": {"type": ..., "data": ...}}}.
bool ValidValue(const Json& v) {
  // contains is tested before the const operator[], which must not be used on a missing key.
  if (!v.is_object() || !v.contains("type") || !v.contains("data") || !v["type"].is_string()) return false;
  const std::string type = v["type"].get<std::string>();
  const Json& d = v["data"];
  if (type == kSz) return d.is_string();
  // Negative numbers and fractions are refused, as is 4294967296, so that ReadDword can narrow to
  // 32 bits without loss.
  if (type == kDword) return d.is_number_unsigned() && d.get<uint64_t>() <= 0xffffffffull;
  if (type == kBinary) return d.is_string() && HexDecode(d.get<std::string>()).has_value();
  return false;
}

// Gives the first fault found, or an empty string for a sound document. A single malformed value
// condemns the whole file.
std::string ValidateDoc(const Json& doc) {
  if (!doc.is_object()) return "top level is not an object";
  for (const auto& [key, values] : doc.items()) {
    if (!values.is_object()) return "key \"" + key + "\" is not an object";
    for (const auto& [name, v] : values.items())
      if (!ValidValue(v)) return "value \"" + name + "\" of key \"" + key + "\" is malformed";
  }
  return {};
}

// Ok and Missing both give a usable document, Missing an empty one. Damaged also gives an empty
// one, but the file is still there and must be moved aside before anything is written. Unreadable
// leaves the document alone and is the only case that sets *code.
enum class Load { Ok, Missing, Damaged, Unreadable };

// Reads and checks the hive file; *problem describes anything but Ok.
Load LoadHive(Hive hive, Json* doc, std::string* problem, int* code) {
  const fs::path file = HiveFile(hive);
  std::string err;
  int sysErr = 0;
  auto text = ReadFile(file, &err, &sysErr);
  if (!text) {
    if (sysErr == ENOENT) {
      *doc = Json::object();
      return Load::Missing;
    }
    *problem = "registry file unreadable: " + err;
    *code = Win32ErrorFromErrno(sysErr);
    return Load::Unreadable;
  }
  Json parsed = Json::parse(*text, nullptr, false);
  std::string why;
  if (parsed.is_discarded()) {
    why = text->empty() ? "file is empty" : "not valid JSON";
  } else {
    why = ValidateDoc(parsed);
  }
  if (!why.empty()) {
    *problem = "registry file " + file.string() + " is damaged (" + why + ")";
    *doc = Json::object();
    return Load::Damaged;
  }
  *doc = std::move(parsed);
  return Load::Ok;
}

Json::iterator FindKey(Json& doc, const std::string& key) {
  // The JSON object's own lookup is case-sensitive, so the names are compared one by one.
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (SameName(it.key(), key)) return it;
  return doc.end();
}

Json::iterator FindValue(Json& values, const std::string& name) {
  for (auto it = values.begin(); it != values.end(); ++it)
    if (SameName(it.key(), name)) return it;
  return values.end();
}

// Moves a hive file found damaged on a read aside; gives the text for the log.
std::string KeepDamagedAside(Hive hive);

// The value's record, or none with the status set.
std::optional<Json> ReadValue(Hive hive, const std::string& key, const std::string& value,
                              const char* type, RegStatus* status) {
  auto k = CheckedKey(key, true, status);
  if (!k) return std::nullopt;
  Json doc;
  std::string problem;
  int code = ERROR_FILE_NOT_FOUND;
  Load load = LoadHive(hive, &doc, &problem, &code);
  if (load == Load::Unreadable) {
    Set(status, code, problem);
    return std::nullopt;
  }
  if (load == Load::Damaged) {
    // A damaged hive reads as if the value were absent; the status text tells what happened to the
    // file.
    Set(status, ERROR_FILE_NOT_FOUND, KeepDamagedAside(hive));
    return std::nullopt;
  }
  auto kit = FindKey(doc, *k);
  if (kit == doc.end()) {
    Set(status, ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  auto vit = FindValue(*kit, value);
  if (vit == kit->end()) {
    Set(status, ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  // Types are not converted: a REG_DWORD asked for as a string ends here.
  if ((*vit)["type"].get<std::string>() != type) {
    Set(status, ERROR_UNSUPPORTED_TYPE);
    return std::nullopt;
  }
  Set(status, ERROR_SUCCESS);
  // LoadHive has validated the type and data of each record, so the Read functions can convert
  // this without further checks.
  return (*vit)["data"];
}

class HiveLock {
 public:
  explicit HiveLock(Hive hive) {
    const fs::path file = SystemPath("registry") / (std::string(HiveName(hive)) + ".lock");
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves a damaged hive file aside (the caller holds the hive lock); *note
// tells what was done. Gives 0 or the errno of the failed move.
int MoveAside(Hive hive, const std::string& problem, std::string* note) {
  const fs::path file = HiveFile(hive);
  fs::path aside = file.string() + ".corrupt-" + Timestamp();
  std::error_code ec;
  // Timestamp moves in steps of one second and rename would silently replace an existing file, so
  // -1, -2 and so on are tried until a name is free. symlink_status also counts a dangling link as
  // taken.
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n)
    aside = file.string() + ".corrupt-" + Timestamp() + "-" + std::to_string(n);
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    int e = errno;
    *note = problem + "; cannot move it aside: " + std::strerror(e);
    return e;
  }
  *note = problem + "; moved aside to " + aside.string();
  return 0;
}

// Runs change on the hive under the lock and writes the result when change
// returns 0. A damaged file is moved aside before anything is written.
bool Mutate(Hive hive, const std::function<int(Json&)>& change, RegStatus* status) {
  HiveLock lock(hive);
  if (lock.error()) {
    Set(status, Win32ErrorFromErrno(lock.error()), std::string("registry lock failed: ") + std::strerror(lock.error()));
    return false;
  }
  Json doc;
  std::string problem;
  int code = ERROR_SUCCESS;
  Load load = LoadHive(hive, &doc, &problem, &code);
  if (load == Load::Unreadable) {
    Set(status, code, problem);
    return false;
  }
  code = change(doc);
  // Nothing has been written yet, so a refused change is dropped with doc and a damaged file stays
  // where it is; problem then explains why the hive looked empty.
  if (code != ERROR_SUCCESS) {
    Set(status, code, problem);
    return false;
  }
  std::string text;
  try {
    // dump throws on invalid UTF-8. Encoding before the move below means that refused text leaves
    // a damaged file in place.
    text = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    Set(status, ERROR_INVALID_PARAMETER, "text is not valid UTF-8");
    return false;
  }
  text += '\n';

  const fs::path file = HiveFile(hive);
  std::string note;
  // The damaged file is moved only now, with the new text ready. If the move fails, writing would
  // destroy that file, so the change is given up.
  if (load == Load::Damaged) {
    int e = MoveAside(hive, problem, &note);
    if (e != 0) {
      Set(status, Win32ErrorFromErrno(e), note + "; nothing written");
      return false;
    }
  }
  std::string err;
  if (!WriteFileAtomic(file, text, &err, FileMode::OwnerOnly)) {
    int e = errno;
    Set(status, Win32ErrorFromErrno(e), note.empty() ? err : note + "; " + err);
    return false;
  }
  // On success the text is empty unless a damaged file was moved aside.
  Set(status, ERROR_SUCCESS, note);
  return true;
}

std::string KeepDamagedAside(Hive hive) {
  // ReadValue loaded without the lock, so the file is judged again under it. If it is no longer
  // damaged, nothing is moved and the result is empty or, when the file cannot be read, that
  // error.
  HiveLock lock(hive);
  if (lock.error()) return std::string("registry lock failed: ") + std::strerror(lock.error());
  Json doc;
  std::string problem, note;
  int code = ERROR_SUCCESS;
  // Another process may have moved or mended it meanwhile.
  if (LoadHive(hive, &doc, &problem, &code) != Load::Damaged) return problem;
  MoveAside(hive, problem, &note);
  return note;
}

// The key's values object, creating the key and its parents.
Json& CreateKeyIn(Json& doc, const std::string& key) {
  size_t pos = 0;
  Json* leaf = nullptr;
  for (;;) {
    // For "A\B\C" the prefixes are "A", "A\B" and "A\B\C"; each is looked up and added as an empty
    // object if absent, and the last is returned. The empty path has one prefix, "", which is the
    // root's entry.
    size_t sep = key.find('\\', pos);
    std::string prefix = key.substr(0, sep);
    auto it = FindKey(doc, prefix);
    leaf = it != doc.end() ? &*it : &(doc[prefix] = Json::object());
    if (sep == std::string::npos) return *leaf;
    pos = sep + 1;
  }
}

bool WriteValue(Hive hive, const std::string& key, const std::string& value, const char* type,
                Json data, RegStatus* status) {
  auto k = CheckedKey(key, true, status);
  if (!k) return false;
  // The right is checked before Mutate, so a refused write neither waits for the lock nor creates
  // keys.
  if (Protected(hive, *k) && !MayWrite()) {
    Set(status, ERROR_ACCESS_DENIED, "only an administrator may write here");
    return false;
  }
  return Mutate(
      hive,
      [&](Json& doc) {
        Json& values = CreateKeyIn(doc, *k);
        auto it = FindValue(values, value);
        Json record = {{"type", type}, {"data", data}};
        // An existing record is replaced whole, so its type may change, while the name keeps its
        // stored spelling: writing "path" over "Path" leaves "Path".
        if (it != values.end())
          *it = std::move(record);
        else
          values[value] = std::move(record);
        return ERROR_SUCCESS;
      },
      status);
}

// Runs `change` on an existing key (doc, its entry, the normalized path); a missing key is
// ERROR_FILE_NOT_FOUND.
bool ChangeExistingKey(Hive hive, const std::string& key, bool rootAllowed,
                       const std::function<int(Json&, Json::iterator, const std::string&)>& change,
                       RegStatus* status) {
  auto k = CheckedKey(key, rootAllowed, status);
  if (!k) return false;
  return Mutate(
      hive,
      [&](Json& doc) {
        auto kit = FindKey(doc, *k);
        if (kit == doc.end()) return ERROR_FILE_NOT_FOUND;
        // As the system does: a missing key is reported before the missing right.
        if (Protected(hive, *k) && !MayWrite()) return ERROR_ACCESS_DENIED;
        return change(doc, kit, *k);
      },
      status);
}

}  // namespace

std::optional<uint32_t> ReadDword(Hive hive, const std::string& key, const std::string& value,
                                  RegStatus* status) {
  auto d = ReadValue(hive, key, value, kDword, status);
  if (!d) return std::nullopt;
  return static_cast<uint32_t>(d->get<uint64_t>());
}

std::optional<std::string> ReadString(Hive hive, const std::string& key, const std::string& value,
                                      RegStatus* status) {
  auto d = ReadValue(hive, key, value, kSz, status);
  if (!d) return std::nullopt;
  return d->get<std::string>();
}

std::optional<std::vector<uint8_t>> ReadBinary(Hive hive, const std::string& key,
                                               const std::string& value, RegStatus* status) {
  auto d = ReadValue(hive, key, value, kBinary, status);
  if (!d) return std::nullopt;
  // Decoding cannot fail here, because ValidValue decoded the same text when the hive was loaded.
  return HexDecode(d->get<std::string>());
}

bool WriteDword(Hive hive, const std::string& key, const std::string& value, uint32_t data,
                RegStatus* status) {
  return WriteValue(hive, key, value, kDword, Json(data), status);
}

bool WriteString(Hive hive, const std::string& key, const std::string& value,
                 const std::string& data, RegStatus* status) {
  return WriteValue(hive, key, value, kSz, Json(data), status);
}

bool WriteBinary(Hive hive, const std::string& key, const std::string& value,
                 const std::vector<uint8_t>& data, RegStatus* status) {
  return WriteValue(hive, key, value, kBinary, Json(HexEncode(data)), status);
}

// Creating a key that already exists succeeds and keeps its values.
bool CreateKey(Hive hive, const std::string& key, RegStatus* status) {
  auto k = CheckedKey(key, false, status);
  if (!k) return false;
  if (Protected(hive, *k) && !MayWrite()) {
    Set(status, ERROR_ACCESS_DENIED, "only an administrator may write here");
    return false;
  }
  return Mutate(
      hive,
      [&](Json& doc) {
        CreateKeyIn(doc, *k);
        return ERROR_SUCCESS;
      },
      status);
}

bool DeleteValue(Hive hive, const std::string& key, const std::string& value, RegStatus* status) {
  return ChangeExistingKey(
      hive, key, true,
      [&](Json&, Json::iterator kit, const std::string&) {
        auto vit = FindValue(*kit, value);
        if (vit == kit->end()) return ERROR_FILE_NOT_FOUND;
        // The key stays even when its last value is gone.
        kit->erase(vit);
        return ERROR_SUCCESS;
      },
      status);
}

bool DeleteKey(Hive hive, const std::string& key, RegStatus* status) {
  return ChangeExistingKey(
      hive, key, false,
      [&](Json& doc, Json::iterator kit, const std::string& k) {
        // The trailing backslash limits the match to real subkeys: for "a\b", the key "a\b\c"
        // blocks the deletion and "a\bc" does not. Subkeys must be deleted first, or the whole
        // taken through DeleteTree.
        const std::string prefix = AsciiLower(k) + "\\";
        for (auto it = doc.begin(); it != doc.end(); ++it)
          if (AsciiLower(it.key()).compare(0, prefix.size(), prefix) == 0) return ERROR_ACCESS_DENIED;
        doc.erase(kit);
        return ERROR_SUCCESS;
      },
      status);
}

bool DeleteTree(Hive hive, const std::string& key, RegStatus* status) {
  auto k = CheckedKey(key, false, status);
  if (!k) return false;
  const std::string lower = AsciiLower(*k);
  const bool admin = MayWrite();
  return Mutate(
      hive,
      [&](Json& doc) {
        // Names are collected first because erasing during the scan would invalidate the iterator.
        // They are kept in their stored spelling, since erase matches exactly.
        std::vector<std::string> doomed;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
          const std::string name = AsciiLower(it.key());
          if (name != lower && !UnderKey(name, lower)) continue;
          // A tree that holds protected keys is protected too.
          if (!admin && Protected(hive, it.key())) return ERROR_ACCESS_DENIED;
          doomed.push_back(it.key());
        }
        // The top key needs no entry of its own; one entry beneath it is enough for success.
        if (doomed.empty()) return ERROR_FILE_NOT_FOUND;
        for (const auto& name : doomed) doc.erase(name);
        return ERROR_SUCCESS;
      },
      status);
}

}  // namespace platform
