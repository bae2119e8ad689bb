/*
 * Keeps the X desktop's state in one JSON file and carries settings between that form and Display.
 * Loading is lenient and yields defaults for what is missing or malformed, whereas SaveState
 * rewrites the whole file, so whatever a load left out is gone after the next save. No function
 * here takes the folder's lock; a caller that loads, changes and saves must hold it throughout.
 */
#include "platform/display/x11/outputs/x_state.h"

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/display/topology_internal.h"

namespace platform::display::x11 {
namespace {

using nlohmann::json;

// These names must match the keys DisplayToJson writes and the fields ApplySettings copies; a new
// setting needs an entry in both places.
constexpr const char* kSettingKeys[] = {"colorBits", "colourMode", "sdrWhiteLevel", "stored",
                                        "dpiRecommended", "dpiHighest", "dpiStep"};

std::filesystem::path StateFile() { return StateFolder() / "state.json"; }

}  // namespace

std::filesystem::path StateFolder() { return SystemPath("display/x11"); }

XState LoadState(const std::string& server) {
  XState s;
  s.server = server;
  const auto j = ReadJson(StateFile());
  if (!j) return s;
  try {
    // Read before the server is compared, so the count carries on when the desktop moves to
    // another server.
    s.configChanges = j->value("configChanges", uint64_t{0});
    s.fingerprint = j->value("fingerprint", std::string());
    if (j->value("server", std::string()) != server) return s;
    if (const auto it = j->find("settings"); it != j->end() && it->is_object()) s.settings = *it;
    if (const auto it = j->find("virtual"); it != j->end() && it->is_array()) {
      for (const json& v : *it) {
        // Each record has its own try, so a broken one does not cost those after it.
        try {
          VirtualRecord r;
          r.output = v.at("output").get<std::string>();
          r.modes = v.value("modes", std::vector<std::string>());
          r.edidSet = v.value("edidSet", false);
          r.display = detail::DisplayFromJson(v.at("display"));
          s.virtuals.push_back(std::move(r));
        } catch (const std::exception&) {
          // A record that does not read names no output we could clean up.
        }
      }
    }
  } catch (const std::exception&) {
  }
  return s;
}

uint64_t StateVersion() { return FileVersion(StateFile()); }

bool SaveState(const XState& s) {
  json virtuals = json::array();
  for (const auto& r : s.virtuals)
    virtuals.push_back({{"output", r.output},
                        {"modes", r.modes},
                        {"edidSet", r.edidSet},
                        {"display", detail::DisplayToJson(r.display)}});
  return WriteJson(StateFile(), {{"server", s.server},
                                 {"configChanges", s.configChanges},
                                 {"fingerprint", s.fingerprint},
                                 {"virtual", virtuals},
                                 {"settings", s.settings}});
}

// The pointer goes stale once virtuals grows or shrinks.
VirtualRecord* FindRecord(XState& s, const std::string& output) {
  for (auto& r : s.virtuals)
    if (r.output == output) return &r;
  return nullptr;
}

const VirtualRecord* FindRecord(const XState& s, const std::string& output) {
  for (const auto& r : s.virtuals)
    if (r.output == output) return &r;
  return nullptr;
}

json SettingsOf(const Display& d) {
  const json all = detail::DisplayToJson(d);
  json out = json::object();
  for (const char* key : kSettingKeys)
    if (const auto it = all.find(key); it != all.end()) out[key] = *it;
  return out;
}

void ApplySettings(const json& settings, Display* d) {
  if (!settings.is_object()) return;
  try {
    // Parsing goes into a separate Display, so settings that do not parse leave d unchanged.
    const Display s = detail::DisplayFromJson(settings);
    d->colorBits = s.colorBits;
    d->colourMode = s.colourMode;
    d->sdrWhiteLevel = s.sdrWhiteLevel;
    d->stored = s.stored;
    d->dpiRecommended = s.dpiRecommended;
    d->dpiHighest = s.dpiHighest;
    d->dpiStep = s.dpiStep;
  } catch (const std::exception&) {
  }
}

std::string DeviceNameOfOutput(size_t index) { return "\\\\.\\DISPLAY" + std::to_string(index + 1); }

int OutputIndexOfDevice(const std::string& deviceName) {
  const std::string prefix = "\\\\.\\DISPLAY";
  // At most five digits are let through, which keeps n below 100000 and the int from overflowing.
  if (deviceName.rfind(prefix, 0) != 0 || deviceName.size() == prefix.size() || deviceName.size() > prefix.size() + 5)
    return -1;
  int n = 0;
  for (size_t i = prefix.size(); i < deviceName.size(); ++i) {
    if (deviceName[i] < '0' || deviceName[i] > '9') return -1;
    n = n * 10 + (deviceName[i] - '0');
  }
  // "\\.\DISPLAY3" gives index 2, while number 0 names no output and gives -1.
  return n >= 1 ? n - 1 : -1;
}

}  // namespace platform::display::x11
