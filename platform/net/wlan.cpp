/*
 * Keeps the state of a wireless service in one JSON file and answers Win32-style calls from it. An
 * open handle is known only inside its process, in a set behind a mutex, while settings,
 * connection and BSS data live in the file that processes share. Changes to an existing file take
 * the directory lock, read the file, edit the parsed copy and write it back; queries just read. A
 * setting is stored with the handle, process id and start time of its owner, so it lapses when the
 * handle is closed or the owner ends. The remaining functions build the service, its interfaces
 * and scripted failures.
 */
#include "platform/net/wlan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/base/text_case.h"

namespace platform {
namespace {

using nlohmann::json;

std::filesystem::path StateDir() { return SystemPath("wlan"); }
std::filesystem::path StateFile() { return SystemRoot() / "wlan" / "interfaces.json"; }

// A missing key and a value of the wrong type both give the fallback, so a hand-edited file does
// not make a lookup throw. For instance "pid": "12" is text, not an integer, and reads as the
// fallback 0.
template <class T>
T Get(const json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else {
    return it->is_number_integer() ? it->get<T>() : fallback;
  }
}

// Every opcode other than media streaming maps to backgroundScan, so callers must reject
// unsupported opcodes before they use the key.
const char* SettingKey(uint32_t opcode) {
  return opcode == kWlanOpcodeMediaStreamingMode ? "mediaStreaming" : "backgroundScan";
}

// Start time of a process (clock ticks since boot), 0 when it does not run
// or has already ended (a zombie no longer holds its handles).
uint64_t ProcessStart(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ')', so counting fields
  // is only reliable after the last ')'. The + 2 below skips that bracket and the space after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 3 && (field == "Z" || field == "X")) return 0;
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

// A process id alone is not enough, because the system reuses ids. The start time recorded with
// the setting must match the one of the process that has the id now.
bool OwnerAlive(const json& setting) {
  int pid = Get(setting, "pid", 0);
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  // Signal 0 delivers nothing and only tests for existence. Failures other than ESRCH, such as
  // EPERM for another user's process, still mean that it exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  uint64_t start = ProcessStart(pid);
  // A start of 0 means ended or unreadable. It is refused first, since a record without "start"
  // also reads as 0 and would otherwise match.
  return start != 0 && start == Get(setting, "start", uint64_t{0});
}

// Interfaces' settings as they stand, or the default when the owner is gone.
bool Effective(const json& intf, uint32_t opcode, WlanHandle* by) {
  // Media streaming defaults to off and background scanning to on. A missing "value" in a live
  // record falls back to the same default.
  bool def = opcode != kWlanOpcodeMediaStreamingMode;
  *by = 0;
  auto it = intf.find(SettingKey(opcode));
  if (it == intf.end() || !it->is_object() || !OwnerAlive(*it)) return def;
  *by = Get(*it, "handle", WlanHandle{0});
  return Get(*it, "value", def);
}

// Compares GUIDs without regard to case and creates the interfaces array when it is absent. The
// result points into state, so it holds only while state lives and its array does not grow.
json* FindInterface(json& state, const std::string& guid) {
  if (!state["interfaces"].is_array()) state["interfaces"] = json::array();
  for (auto& i : state["interfaces"])
    if (i.is_object() && UpperText(Get(i, "guid", std::string())) == UpperText(guid)) return &i;
  return nullptr;
}

// Guards both the handle set and the counter. WlanClose lets go of it before taking the directory
// lock, so slow file work does not hold up other handle checks.
std::mutex g_mutex;
std::set<WlanHandle> g_handles;
uint32_t g_next = 1;

bool HandleOpen(WlanHandle h) {
  std::lock_guard lock(g_mutex);
  return g_handles.count(h) != 0;
}

}  // namespace

int WlanOpen(uint32_t clientVersion, WlanHandle* handle) {
  // A refused parameter leaves *handle untouched; a stopped service leaves it 0.
  if (!handle || clientVersion < 1 || clientVersion > 2) return ERROR_INVALID_PARAMETER;
  *handle = 0;
  auto state = ReadJson(StateFile());
  // A file without a "service" key counts as a running service.
  if (!state || !Get(*state, "service", true)) return ERROR_SERVICE_NOT_ACTIVE;
  std::lock_guard lock(g_mutex);
  // The process id fills the upper 32 bits and the counter the lower ones, so handles of different
  // processes differ in the shared file. Process 5 gets 5 * 4294967296 + 1 = 21474836481 as its
  // first handle.
  WlanHandle h = (static_cast<uint64_t>(::getpid()) << 32) | g_next++;
  g_handles.insert(h);
  *handle = h;
  return ERROR_SUCCESS;
}

int WlanClose(WlanHandle handle) {
  {
    std::lock_guard lock(g_mutex);
    // Erasing decides who closes the handle: a second close finds nothing and gets
    // ERROR_INVALID_HANDLE without touching the file.
    if (g_handles.erase(handle) == 0) return ERROR_INVALID_HANDLE;
  }
  // Held from the read to the write, so that a change made by another lock holder in between is
  // not overwritten.
  DirLock lock(StateDir());
  auto state = ReadJson(StateFile());
  if (!state) return ERROR_SUCCESS;
  auto list = state->find("interfaces");
  if (list == state->end() || !list->is_array()) return ERROR_SUCCESS;
  bool changed = false;
  for (auto& intf : *list) {
    if (!intf.is_object()) continue;
    for (const char* key : {"mediaStreaming", "backgroundScan"}) {
      auto it = intf.find(key);
      // Only records still carrying this handle go. If another handle has set the same option
      // since, its value stays. Removal brings back the default, not an earlier handle's value.
      if (it != intf.end() && it->is_object() && Get(*it, "handle", WlanHandle{0}) == handle) {
        intf.erase(it);
        changed = true;
      }
    }
  }
  if (changed) WriteJson(StateFile(), *state);
  return ERROR_SUCCESS;
}

int WlanEnumInterfaces(WlanHandle handle, std::vector<WlanInterface>* interfaces) {
  if (!interfaces) return ERROR_INVALID_PARAMETER;
  // Cleared before the checks, so a failing call leaves an empty list rather than old entries.
  interfaces->clear();
  if (!HandleOpen(handle)) return ERROR_INVALID_HANDLE;
  auto state = ReadJson(StateFile());
  if (!state || !Get(*state, "service", true)) return ERROR_SERVICE_NOT_ACTIVE;
  auto list = state->find("interfaces");
  if (list == state->end() || !list->is_array()) return ERROR_SUCCESS;
  // Elements that are not objects are skipped. A missing "state" is reported as 0, not as the
  // struct's default of 1.
  for (const auto& i : *list)
    if (i.is_object())
      interfaces->push_back({Get(i, "guid", std::string()), Get(i, "description", std::string()), Get(i, "state", 0u)});
  return ERROR_SUCCESS;
}

int WlanSetInterface(WlanHandle handle, const std::string& guid, uint32_t opcode, bool value) {
  if (!HandleOpen(handle)) return ERROR_INVALID_HANDLE;
  DirLock lock(StateDir());
  auto state = ReadJson(StateFile());
  if (!state || !Get(*state, "service", true)) return ERROR_SERVICE_NOT_ACTIVE;
  json* intf = FindInterface(*state, guid);
  if (!intf) return ERROR_NOT_FOUND;
  // Must come before SettingKey, which would store an unknown opcode as backgroundScan. As it
  // follows the lookup, an unknown interface with an unknown opcode gives ERROR_NOT_FOUND.
  if (opcode != kWlanOpcodeMediaStreamingMode && opcode != kWlanOpcodeBackgroundScanEnabled) return ERROR_NOT_SUPPORTED;
  // Scripted errors are keyed by the opcode as decimal text: {"fail": {"3": 5}} makes media
  // streaming return 5. The return comes before the write, so the previous setting stays in force.
  if (auto fail = intf->find("fail"); fail != intf->end() && fail->is_object()) {
    auto code = fail->find(std::to_string(opcode));
    if (code != fail->end() && code->is_number_integer() && code->get<int>() != 0) return code->get<int>();
  }
  (*intf)[SettingKey(opcode)] = {
      {"value", value}, {"handle", handle}, {"pid", ::getpid()}, {"start", ProcessStart(::getpid())}};
  WriteJson(StateFile(), *state);
  return ERROR_SUCCESS;
}

namespace {

// SSIDs are arbitrary bytes while JSON strings must be UTF-8, hence hex in the file. The unsigned
// loop variable keeps bytes from 0x80 up from becoming negative indexes; 0xAB gives 10 and 11, so
// "ab".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Raw bytes from hex text (at most 32 for an SSID); none when it is not hex.
std::optional<std::string> Unhex(const std::string& hex, size_t limit) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The limit counts bytes, not digits. Empty text passes and gives an empty string, which differs
  // from none.
  if (hex.size() % 2 != 0 || hex.size() / 2 > limit) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 * 16 + 10 = 74, the byte 'J'.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

constexpr size_t kMaxSsid = 32;
constexpr size_t kMaxBssEntries = 256;

// Text that is not hex or not exactly six bytes long gives an all-zero address instead of an
// error.
std::array<uint8_t, 6> BssidFrom(const std::string& hex) {
  std::array<uint8_t, 6> out{};
  auto raw = Unhex(hex, 6);
  if (raw && raw->size() == 6) std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

std::string BssidHex(const std::array<uint8_t, 6>& b) { return Hex(std::string(b.begin(), b.end())); }

// The interface of an open handle, or the error to give.
int FindForQuery(WlanHandle handle, const std::string& guid, json* state, json** intf) {
  if (!HandleOpen(handle)) return ERROR_INVALID_HANDLE;
  // The parsed document moves into the caller's json before the lookup, because *intf points
  // inside it. The caller has to keep that json as long as it uses the interface.
  auto s = ReadJson(StateFile());
  if (!s || !Get(*s, "service", true)) return ERROR_SERVICE_NOT_ACTIVE;
  *state = std::move(*s);
  *intf = FindInterface(*state, guid);
  return *intf ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

}  // namespace

int WlanQueryCurrentConnection(WlanHandle handle, const std::string& guid, WlanConnection* connection) {
  if (!connection) return ERROR_INVALID_PARAMETER;
  json state;
  json* intf = nullptr;
  if (int rc = FindForQuery(handle, guid, &state, &intf); rc != ERROR_SUCCESS) return rc;
  auto it = intf->find("connection");
  if (it == intf->end() || !it->is_object()) return ERROR_INVALID_STATE;
  const json& c = *it;
  // Filled apart from the caller's object, so *connection changes only on success. Malformed hex
  // in a field becomes an empty string and does not fail the query.
  WlanConnection out;
  out.profileName = Unhex(Get(c, "profileName", std::string()), 1024).value_or(std::string());
  out.ssid = Unhex(Get(c, "ssid", std::string()), kMaxSsid).value_or(std::string());
  out.bssid = BssidFrom(Get(c, "bssid", std::string()));
  const uint32_t type = Get(c, "bssType", 1u);
  // Numbers other than 2 and 3 become Infrastructure, so a stray value in the file never turns
  // into an unnamed enumerator.
  out.bssType = type == 2 ? Dot11BssType::Independent : type == 3 ? Dot11BssType::Any : Dot11BssType::Infrastructure;
  out.securityEnabled = Get(c, "securityEnabled", false);
  *connection = std::move(out);
  return ERROR_SUCCESS;
}

int WlanQueryChannelNumber(WlanHandle handle, const std::string& guid, uint32_t* channel) {
  if (!channel) return ERROR_INVALID_PARAMETER;
  json state;
  json* intf = nullptr;
  if (int rc = FindForQuery(handle, guid, &state, &intf); rc != ERROR_SUCCESS) return rc;
  const uint32_t n = Get(*intf, "channel", 0u);
  if (n == 0) return ERROR_INVALID_STATE;
  *channel = n;
  return ERROR_SUCCESS;
}

int WlanGetNetworkBssList(WlanHandle handle, const std::string& guid, const std::string& ssid, Dot11BssType,
                          bool, std::vector<WlanBssEntry>* entries) {
  if (!entries) return ERROR_INVALID_PARAMETER;
  entries->clear();
  json state;
  json* intf = nullptr;
  if (int rc = FindForQuery(handle, guid, &state, &intf); rc != ERROR_SUCCESS) return rc;
  auto list = intf->find("bss");
  if (list == intf->end() || !list->is_array()) return ERROR_SUCCESS;
  for (const auto& e : *list) {
    // The cap counts matching entries, not the ones looked at.
    if (entries->size() >= kMaxBssEntries) break;
    if (!e.is_object()) continue;
    auto entrySsid = Unhex(Get(e, "ssid", std::string()), kMaxSsid);
    // Compares raw bytes, so case matters. An entry without "ssid" reads as empty and matches only
    // an empty argument.
    if (!entrySsid || *entrySsid != ssid) continue;
    entries->push_back({*entrySsid, BssidFrom(Get(e, "bssid", std::string())), Get(e, "frequencyKhz", 0u)});
  }
  return ERROR_SUCCESS;
}

// Replaces connection, channel and BSS list together, and does nothing without a file or a
// matching interface. SSIDs are cut to 32 bytes because a longer one would be refused by Unhex
// when read back.
void WlanSetConnection(const std::string& guid, const std::optional<WlanConnection>& connection, uint32_t channel,
                       const std::vector<WlanBssEntry>& bssList) {
  DirLock lock(StateDir());
  auto state = ReadJson(StateFile());
  if (!state) return;
  json* intf = FindInterface(*state, guid);
  if (!intf) return;
  if (connection) {
    (*intf)["connection"] = {{"profileName", Hex(connection->profileName.substr(0, 1024))},
                             {"ssid", Hex(connection->ssid.substr(0, kMaxSsid))},
                             {"bssid", BssidHex(connection->bssid)},
                             {"bssType", static_cast<uint32_t>(connection->bssType)},
                             {"securityEnabled", connection->securityEnabled}};
  } else {
    intf->erase("connection");
  }
  (*intf)["channel"] = channel;
  json bss = json::array();
  for (const auto& e : bssList)
    bss.push_back({{"ssid", Hex(e.ssid.substr(0, kMaxSsid))}, {"bssid", BssidHex(e.bssid)}, {"frequencyKhz", e.centerFrequencyKhz}});
  (*intf)["bss"] = std::move(bss);
  WriteJson(StateFile(), *state);
}

// Creates the file when there is none. Stopping keeps the interfaces, so they are there again
// after a restart.
void WlanSetServiceRunning(bool running) {
  DirLock lock(StateDir());
  json state = ReadJson(StateFile()).value_or(json::object());
  state["service"] = running;
  if (!state["interfaces"].is_array()) state["interfaces"] = json::array();
  WriteJson(StateFile(), state);
}

void WlanAddInterface(const WlanInterface& interface) {
  DirLock lock(StateDir());
  json state = ReadJson(StateFile()).value_or(json::object());
  state["service"] = true;
  json* intf = FindInterface(state, interface.guid);
  // FindInterface has made sure of the array, so push_back works here. The pointer is taken
  // afterwards because growing the array may move its elements. A known interface keeps its
  // settings, connection and scripted errors.
  if (!intf) {
    state["interfaces"].push_back(json::object());
    intf = &state["interfaces"].back();
  }
  (*intf)["guid"] = interface.guid;
  (*intf)["description"] = interface.description;
  (*intf)["state"] = interface.state;
  WriteJson(StateFile(), state);
}

void WlanFailSetting(const std::string& guid, uint32_t opcode, int error) {
  DirLock lock(StateDir());
  auto state = ReadJson(StateFile());
  if (!state) return;
  json* intf = FindInterface(*state, guid);
  if (!intf) return;
  if (!(*intf)["fail"].is_object()) (*intf)["fail"] = json::object();
  if (error != 0)
    (*intf)["fail"][std::to_string(opcode)] = error;
  else
    (*intf)["fail"].erase(std::to_string(opcode));
  WriteJson(StateFile(), *state);
}

// Needs neither a handle nor a running service. Records of ended owners are ignored here but stay
// in the file.
std::optional<WlanInterfaceSettings> WlanSettings(const std::string& guid) {
  auto state = ReadJson(StateFile());
  if (!state) return std::nullopt;
  json* intf = FindInterface(*state, guid);
  if (!intf) return std::nullopt;
  WlanInterfaceSettings s;
  s.mediaStreaming = Effective(*intf, kWlanOpcodeMediaStreamingMode, &s.mediaStreamingBy);
  s.backgroundScan = Effective(*intf, kWlanOpcodeBackgroundScanEnabled, &s.backgroundScanBy);
  return s;
}

}  // namespace platform
