#pragma once
// File-backed registry: one JSON file per hive below SystemRoot()/registry/,
// shared by every process of the user. Key paths use backslashes and, like
// value names, are compared without regard to ASCII letter case. Writers take
// a file lock around read-modify-write and replace the file atomically.
// A damaged hive file reads as empty and is moved aside as
// "<hive>.json.corrupt-<time>" (by the read or write that finds it), never
// overwritten; the call's status text says so.
// Under HKLM\SOFTWARE\Classes only an administrator or the system may write
// or delete (platform/security/identity.h); anyone else gets code 5.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class Hive { CurrentUser, LocalMachine };

// Outcome of a registry call: a Win32 error number (0 on success) and, where
// there is more to say (a damaged file, a failed write), a text for the log.
// A successful call may carry a text too, e.g. that a damaged file was moved aside.
struct RegStatus {
  int code = 0;
  std::string text;
};

// Reads return none when the key or value is absent (code 2), the value has
// another type (code 1630) or the hive file cannot be read.
std::optional<uint32_t> ReadDword(Hive hive, const std::string& key, const std::string& value,
                                  RegStatus* status = nullptr);
std::optional<std::string> ReadString(Hive hive, const std::string& key, const std::string& value,
                                      RegStatus* status = nullptr);
std::optional<std::vector<uint8_t>> ReadBinary(Hive hive, const std::string& key,
                                               const std::string& value,
                                               RegStatus* status = nullptr);

// Writes create the key (and its parents) when missing and replace a value of
// any type.
bool WriteDword(Hive hive, const std::string& key, const std::string& value, uint32_t data,
                RegStatus* status = nullptr);
bool WriteString(Hive hive, const std::string& key, const std::string& value,
                 const std::string& data, RegStatus* status = nullptr);
bool WriteBinary(Hive hive, const std::string& key, const std::string& value,
                 const std::vector<uint8_t>& data, RegStatus* status = nullptr);

// Creates a key (and its parents) without values; an existing key is kept as it is.
bool CreateKey(Hive hive, const std::string& key, RegStatus* status = nullptr);

// Code 2 when the value or key does not exist. DeleteKey removes a key
// without sub-keys, with its values; a key that has sub-keys gives code 5.
bool DeleteValue(Hive hive, const std::string& key, const std::string& value,
                 RegStatus* status = nullptr);
bool DeleteKey(Hive hive, const std::string& key, RegStatus* status = nullptr);
// Removes a key with all its sub-keys and values; code 2 when neither the key
// nor anything below it exists.
bool DeleteTree(Hive hive, const std::string& key, RegStatus* status = nullptr);

}  // namespace platform
