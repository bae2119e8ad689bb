#include "platform/audio/audio_endpoints.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/process/com.h"
#include "platform/base/state_file.h"
#include "platform/base/system_root.h"

namespace platform {
namespace {

using nlohmann::json;

constexpr const char* kFlowNames[] = {"render", "capture"};
constexpr const char* kRoleNames[] = {"console", "multimedia", "communications"};

struct Table {
  std::vector<Endpoint> endpoints;
  std::array<std::array<std::string, 3>, 2> defaults;  // [flow][role]
};

Table StandInTable() {
  Table t;
  t.endpoints = {
      {"{0.0.0.00000000}.{6F1B2C3D-0001-4A5B-9C8D-000000000001}", "Speakers (stand-in)", Flow::Render},
      {"{0.0.0.00000000}.{6F1B2C3D-0002-4A5B-9C8D-000000000002}", "QEL Speaker", Flow::Render},
      {"{0.0.1.00000000}.{6F1B2C3D-0003-4A5B-9C8D-000000000003}", "QEL Mic", Flow::Capture},
  };
  t.defaults[0].fill(t.endpoints[0].id);
  t.defaults[1].fill(t.endpoints[2].id);
  return t;
}

std::filesystem::path StateFile() { return SystemRoot() / "audio" / "endpoints.json"; }

const Endpoint* Find(const Table& t, const std::string& id) {
  for (const auto& e : t.endpoints)
    if (e.id == id) return &e;
  return nullptr;
}

Table Load() {
  auto j = ReadJson(StateFile());
  if (!j) return StandInTable();
  Table t;
  try {
    for (const auto& e : j->value("endpoints", json::array())) {
      std::string flow = e.value("flow", std::string("render"));
      t.endpoints.push_back({e.value("id", std::string()), e.value("friendlyName", std::string()),
                             flow == "capture" ? Flow::Capture : Flow::Render});
    }
    const json defaults = j->value("defaults", json::object());
    for (int f = 0; f < 2; ++f) {
      const json perRole = defaults.value(kFlowNames[f], json::object());
      for (int r = 0; r < 3; ++r) t.defaults[f][r] = perRole.value(kRoleNames[r], std::string());
    }
  } catch (const json::exception&) {
    return StandInTable();
  }
  return t;
}

void Save(const Table& t) {
  json endpoints = json::array();
  for (const auto& e : t.endpoints)
    endpoints.push_back({{"id", e.id}, {"friendlyName", e.friendlyName}, {"flow", kFlowNames[static_cast<int>(e.flow)]}});
  json defaults = json::object();
  for (int f = 0; f < 2; ++f) {
    json perRole = json::object();
    for (int r = 0; r < 3; ++r) perRole[kRoleNames[r]] = t.defaults[f][r];
    defaults[kFlowNames[f]] = perRole;
  }
  WriteJson(StateFile(), {{"endpoints", endpoints}, {"defaults", defaults}});
}

bool InCom() { return CurrentApartment(nullptr); }

}  // namespace

std::optional<std::string> GetDefaultEndpointId(Flow flow, Role role) {
  if (!InCom()) return std::nullopt;
  Table t = Load();
  const std::string& id = t.defaults[static_cast<int>(flow)][static_cast<int>(role)];
  const Endpoint* e = Find(t, id);
  if (!e || e->flow != flow) return std::nullopt;
  return id;
}

std::vector<Endpoint> ListEndpoints(Flow flow) {
  std::vector<Endpoint> out;
  if (!InCom()) return out;
  for (auto& e : Load().endpoints)
    if (e.flow == flow) out.push_back(std::move(e));
  return out;
}

HResult SetDefaultEndpoint(const std::string& id, Role role) {
  if (!InCom()) return CO_E_NOTINITIALIZED;
  DirLock lock(SystemPath("audio"));
  Table t = Load();
  const Endpoint* e = Find(t, id);
  if (!e || id.empty()) return E_NOTFOUND;
  t.defaults[static_cast<int>(e->flow)][static_cast<int>(role)] = id;
  Save(t);
  return S_OK;
}

void SetAudioEndpoints(const std::vector<Endpoint>& endpoints, const std::string& defaultRenderId,
                       const std::string& defaultCaptureId) {
  DirLock lock(SystemPath("audio"));
  Table t;
  t.endpoints = endpoints;
  const std::string* ids[] = {&defaultRenderId, &defaultCaptureId};
  for (int f = 0; f < 2; ++f) {
    const Endpoint* e = Find(t, *ids[f]);
    t.defaults[f].fill(e && static_cast<int>(e->flow) == f ? *ids[f] : std::string());
  }
  Save(t);
}

}  // namespace platform
