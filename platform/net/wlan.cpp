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

const char* SettingKey(uint32_t opcode) {
  return opcode == kWlanOpcodeMediaStreamingMode ? "mediaStreaming" : "backgroundScan";
}

// Start time of a process (clock ticks since boot), 0 when it does not run
// or has already ended (a zombie no longer holds its handles).
uint64_t ProcessStart(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

bool OwnerAlive(const json& setting) {
  int pid = Get(setting, "pid", 0);
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  uint64_t start = ProcessStart(pid);
  return start != 0 && start == Get(setting, "start", uint64_t{0});
}

// Interfaces' settings as they stand, or the default when the owner is gone.
bool Effective(const json& intf, uint32_t opcode, WlanHandle* by) {
  bool def = opcode != kWlanOpcodeMediaStreamingMode;
  *by = 0;
  auto it = intf.find(SettingKey(opcode));
  if (it == intf.end() || !it->is_object() || !OwnerAlive(*it)) return def;
  *by = Get(*it, "handle", WlanHandle{0});
  return Get(*it, "value", def);
}

json* FindInterface(json& state, const std::string& guid) {
  if (!state["interfaces"].is_array()) state["interfaces"] = json::array();
  for (auto& i : state["interfaces"])
    if (i.is_object() && UpperText(Get(i, "guid", std::string())) == UpperText(guid)) return &i;
  return nullptr;
}

std::mutex g_mutex;
std::set<WlanHandle> g_handles;
uint32_t g_next = 1;

bool HandleOpen(WlanHandle h) {
  std::lock_guard lock(g_mutex);
  return g_handles.count(h) != 0;
}

}  // namespace

int WlanOpen(uint32_t clientVersion, WlanHandle* handle) {
  if (!handle || clientVersion < 1 || clientVersion > 2) return ERROR_INVALID_PARAMETER;
  *handle = 0;
  auto state = ReadJson(StateFile());
  if (!state || !Get(*state, "service", true)) return ERROR_SERVICE_NOT_ACTIVE;
  std::lock_guard lock(g_mutex);
  WlanHandle h = (static_cast<uint64_t>(::getpid()) << 32) | g_next++;
  g_handles.insert(h);
  *handle = h;
  return ERROR_SUCCESS;
}

int WlanClose(WlanHandle handle) {
  {
    std::lock_guard lock(g_mutex);
    if (g_handles.erase(handle) == 0) return ERROR_INVALID_HANDLE;
  }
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
  interfaces->clear();
  if (!HandleOpen(handle)) return ERROR_INVALID_HANDLE;
  auto state = ReadJson(StateFile());
  if (!state || !Get(*state, "service", true)) return ERROR_SERVICE_NOT_ACTIVE;
  auto list = state->find("interfaces");
  if (list == state->end() || !list->is_array()) return ERROR_SUCCESS;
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
  if (opcode != kWlanOpcodeMediaStreamingMode && opcode != kWlanOpcodeBackgroundScanEnabled) return ERROR_NOT_SUPPORTED;
  if (auto fail = intf->find("fail"); fail != intf->end() && fail->is_object()) {
    auto code = fail->find(std::to_string(opcode));
    if (code != fail->end() && code->is_number_integer() && code->get<int>() != 0) return code->get<int>();
  }
  (*intf)[SettingKey(opcode)] = {
      {"value", value}, {"handle", handle}, {"pid", ::getpid()}, {"start", ProcessStart(::getpid())}};
  WriteJson(StateFile(), *state);
  return ERROR_SUCCESS;
}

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
