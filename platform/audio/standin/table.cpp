/*
 * Stores an audio endpoint table and a list of injected step failures as two JSON files in one
 * state folder, converting between JSON and structs. Loading falls back to a built-in table when
 * the file yields nothing usable, and folds in a format change that has come due, in memory only.
 * LoadTable and SaveTable take no lock, so a caller that changes the table holds a StateLock
 * across both. The failure functions lock for themselves, and a per-process cache spares steps
 * without a counted failure that lock.
 */
#include "platform/audio/standin/table.h"

#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/base/system_root.h"

namespace platform::audio::standin {
namespace {

using nlohmann::json;

// Order matters: a name's position is its index in Table::defaults, and SaveTable picks the flow
// name by the enum's value. The names are also the keys in the saved file.
constexpr const char* kFlowNames[] = {"render", "capture"};
constexpr const char* kRoleNames[] = {"console", "multimedia", "communications"};

std::filesystem::path TableFile() { return SystemPath("audio") / "endpoints.json"; }
std::filesystem::path FaultFile() { return SystemPath("audio") / "faults.json"; }

json MixJson(const WaveFormat& f) {
  return {{"rate", f.rate}, {"channels", f.channels}, {"bits", f.bitsPerSample}, {"tag", f.formatTag}};
}

// Missing fields take defaults, but an invalid combination drops the whole format: 44100 Hz with 9
// channels gives a default WaveFormat, not 44100 Hz with fewer channels.
WaveFormat MixFrom(const json& j) {
  WaveFormat f;
  if (!j.is_object()) return f;
  f.rate = j.value("rate", 48000);
  f.channels = j.value("channels", 2);
  f.bitsPerSample = j.value("bits", 32);
  f.formatTag = j.value("tag", 3);
  return ValidMix(f) ? f : WaveFormat{};
}

// A missing key takes its default, while a value of the wrong type throws and rejects the whole
// table, not just its entry.
std::optional<Table> Parse(const json& j) {
  Table t;
  try {
    for (const auto& e : j.value("endpoints", json::array())) {
      Entry en;
      en.e.endpoint.id = e.value("id", std::string());
      en.e.endpoint.friendlyName = e.value("friendlyName", std::string());
      en.e.endpoint.flow = e.value("flow", std::string("render")) == "capture" ? Flow::Capture : Flow::Render;
      en.e.endpoint.hasFriendlyName = e.value("hasFriendlyName", true);
      en.e.mix = MixFrom(e.value("mix", json::object()));
      en.e.volume = e.value("volume", 1.0f);
      // Written as a negation so that NaN, which fails both comparisons, also becomes 1.0.
      if (!(en.e.volume >= 0.0f && en.e.volume <= 1.0f)) en.e.volume = 1.0f;
      en.e.muted = e.value("muted", false);
      const int hold = e.value("hold", 0);
      en.e.hold = hold == 1 ? FormatHold::Refuse : hold == 2 ? FormatHold::KeepMix : FormatHold::None;
      en.arrivesAtNs = e.value("arrivesAt", int64_t{0});
      en.instance = e.value("instance", int64_t{0});
      if (e.contains("pendingMix")) {
        en.pendingMix = MixFrom(e["pendingMix"]);
        // Without a pendingAt the time is 0, so LoadTable applies the change at once.
        en.pendingAtNs = e.value("pendingAt", int64_t{0});
      }
      t.entries.push_back(std::move(en));
    }
    const json defaults = j.value("defaults", json::object());
    for (int f = 0; f < 2; ++f) {
      const json perRole = defaults.value(kFlowNames[f], json::object());
      for (int r = 0; r < 3; ++r) t.defaults[f][r] = perRole.value(kRoleNames[r], std::string());
    }
    t.arrivalDelayMs = j.value("arrivalDelayMs", 150);
    t.rateDelayMs = j.value("rateDelayMs", 100);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return t;
}

struct Fault {
  int step = 0;
  std::string id;
  HResult hr = 0;
  // Uses left; negative means no limit, and 0 never matches.
  int times = -1;
};

std::vector<Fault> ParseFaults(const json& j) {
  std::vector<Fault> out;
  try {
    for (const auto& f : j.value("faults", json::array()))
      out.push_back({f.value("step", -1), f.value("id", std::string()), f.value("hr", HResult{0}), f.value("times", -1)});
  } catch (const json::exception&) {
    out.clear();
  }
  return out;
}

void SaveFaults(const std::vector<Fault>& faults) {
  json list = json::array();
  for (const auto& f : faults) list.push_back({{"step", f.step}, {"id", f.id}, {"hr", f.hr}, {"times", f.times}});
  WriteJson(FaultFile(), {{"faults", list}});
}

// The fault file as last read by this process, re-read when the file changes.
struct FaultCache {
  std::mutex mu;
  std::string path;
  // Compared along with mtime, since a replacement file can carry the same timestamp.
  ino_t ino = 0;
  int64_t mtime = -1;
  std::vector<Fault> faults;
};

FaultCache& Cache() {
  // Never deleted, so it stays usable by code that runs during static destruction.
  static FaultCache* c = new FaultCache;
  return *c;
}

bool Matches(const Fault& f, AudioStep step, const std::string& id) {
  return f.step == static_cast<int>(step) && (f.id.empty() || f.id == id) && f.times != 0 && Failed(f.hr);
}

// The first match wins, so an older fault for any endpoint hides a later one for a specific id.
// The pointer is good only while the vector is unchanged.
const Fault* Match(const std::vector<Fault>& faults, AudioStep step, const std::string& id) {
  for (const auto& f : faults)
    if (Matches(f, step, id)) return &f;
  return nullptr;
}

}  // namespace

Entry* Table::Find(const std::string& id) {
  for (auto& e : entries)
    if (e.e.endpoint.id == id) return &e;
  return nullptr;
}

// An empty id finds nothing, even if an entry was loaded without an id.
Entry* Table::FindActive(const std::string& id, int64_t now) {
  Entry* e = id.empty() ? nullptr : Find(id);
  return e && e->Arrived(now) ? e : nullptr;
}

int64_t MonoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Tag and sample size are checked as a pair: tag 1 with 24 bits passes, tag 3 with 24 bits
// doesn't.
bool ValidMix(const WaveFormat& m) {
  const bool samples = (m.formatTag == 3 && m.bitsPerSample == 32) ||
                       (m.formatTag == 1 && (m.bitsPerSample == 16 || m.bitsPerSample == 24 || m.bitsPerSample == 32));
  return samples && m.channels >= 1 && m.channels <= 8 && m.rate >= 8000 && m.rate <= 384000;
}

Table DefaultTable() {
  Table t;
  Entry speakers;
  speakers.e.endpoint = {kSpeakersId, "Speakers (stand-in)", Flow::Render};
  Entry mic;
  mic.e.endpoint = {kMicrophoneId, "Microphone (stand-in)", Flow::Capture};
  t.entries = {speakers, mic};
  t.defaults[0].fill(kSpeakersId);
  t.defaults[1].fill(kMicrophoneId);
  return t;
}

Table LoadTable() {
  auto j = ReadJson(TableFile());
  if (!j) return DefaultTable();
  auto t = Parse(*j);
  if (!t) return DefaultTable();
  const int64_t now = MonoNs();
  for (auto& e : t->entries) {
    // With pendingAtNs 900 and now 1000 the pending format becomes the mix; the file keeps the old
    // pair until somebody saves the table.
    if (e.pendingMix && now >= e.pendingAtNs) {
      e.e.mix = *e.pendingMix;
      e.pendingMix.reset();
    }
  }
  return *t;
}

void SaveTable(const Table& t) {
  json endpoints = json::array();
  for (const auto& en : t.entries) {
    const auto& e = en.e;
    json o = {{"id", e.endpoint.id},
              {"friendlyName", e.endpoint.friendlyName},
              {"hasFriendlyName", e.endpoint.hasFriendlyName},
              {"flow", kFlowNames[static_cast<int>(e.endpoint.flow)]},
              {"mix", MixJson(e.mix)},
              {"volume", e.volume},
              {"muted", e.muted},
              {"hold", static_cast<int>(e.hold)},
              {"arrivesAt", en.arrivesAtNs},
              {"instance", en.instance}};
    // Written only while a change is pending, because Parse takes the key's presence as the sign
    // of one.
    if (en.pendingMix) {
      o["pendingMix"] = MixJson(*en.pendingMix);
      o["pendingAt"] = en.pendingAtNs;
    }
    endpoints.push_back(std::move(o));
  }
  json defaults = json::object();
  for (int f = 0; f < 2; ++f) {
    json perRole = json::object();
    for (int r = 0; r < 3; ++r) perRole[kRoleNames[r]] = t.defaults[f][r];
    defaults[kFlowNames[f]] = perRole;
  }
  WriteJson(TableFile(), {{"endpoints", endpoints},
                          {"defaults", defaults},
                          {"arrivalDelayMs", t.arrivalDelayMs},
                          {"rateDelayMs", t.rateDelayMs}});
}

StateLock::StateLock() : lock_(SystemPath("audio")) {}

HResult InjectedFailure(AudioStep step, const std::string& endpointId) {
  const std::string path = FaultFile().string();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return S_OK;
  FaultCache& c = Cache();
  bool counted = false;
  HResult hr = S_OK;
  {
    std::lock_guard lock(c.mu);
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The stored mtime comes from the stat made before the read. If the file changes in between,
    // the next call sees a different mtime and reads again.
    if (c.path != path || c.ino != st.st_ino || c.mtime != mtime) {
      auto j = ReadJson(path);
      c.faults = j ? ParseFaults(*j) : std::vector<Fault>{};
      c.path = path;
      c.ino = st.st_ino;
      c.mtime = mtime;
    }
    const Fault* f = Match(c.faults, step, endpointId);
    if (!f) return S_OK;
    hr = f->hr;
    // Copied out along with hr, because f points into the cache and may not be used once the mutex
    // is released.
    counted = f->times > 0;
  }
  if (!counted) return hr;
  // A counted failure: use one under the lock, so that processes share the count.
  StateLock lock;
  // Read again under the folder lock, as another process may have used up the count since the
  // cache was filled.
  auto j = ReadJson(path);
  std::vector<Fault> faults = j ? ParseFaults(*j) : std::vector<Fault>{};
  for (auto& f : faults) {
    if (!Matches(f, step, endpointId)) continue;
    hr = f.hr;
    // Going from 3 to 2 keeps the fault, from 1 to 0 removes it. Erasing invalidates f and the
    // loop's iterators, so the return below must stay.
    if (f.times > 0 && --f.times == 0) std::erase_if(faults, [](const Fault& x) { return x.times == 0; });
    SaveFaults(faults);
    return hr;
  }
  return S_OK;
}

void InjectFault(AudioStep step, HResult hr, const std::string& endpointId, int times) {
  StateLock lock;
  auto j = ReadJson(FaultFile());
  std::vector<Fault> faults = j ? ParseFaults(*j) : std::vector<Fault>{};
  // Replaces only a fault with the same step and the same id; one for any endpoint stays beside
  // one for a specific id.
  std::erase_if(faults, [&](const Fault& f) { return f.step == static_cast<int>(step) && f.id == endpointId; });
  // A count of 0 is stored but never matches, so it just cancels the fault it replaces.
  faults.push_back({static_cast<int>(step), endpointId, hr, times < 0 ? -1 : times});
  SaveFaults(faults);
}

void ClearFaults() {
  StateLock lock;
  // Saves an empty list instead of deleting the file.
  SaveFaults({});
}

}  // namespace platform::audio::standin
