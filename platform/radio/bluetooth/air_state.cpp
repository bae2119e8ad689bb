/*
 * Keeps the simulated radio, the host table and the scripted outcomes in one JSON file, and a text
 * journal next to it. Changes go through a single read, modify and write cycle under the folder
 * lock. The functions that take scripted outcomes use that cycle to remove the head of a list as
 * they return it, so each entry is used once. Functions that receive a json state work on the
 * caller's copy, and their changes last only if the caller writes it back.
 */
#include "platform/radio/bluetooth/air_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/sync/shm_object.h"

namespace platform::ble::airstate {
namespace {

constexpr size_t kJournalLines = 2000;
constexpr off_t kJournalTrimBytes = 512 * 1024;

std::filesystem::path Dir() { return SystemPath("ble"); }
std::filesystem::path StateFile() { return Dir() / "air.json"; }
std::filesystem::path JournalFile() { return Dir() / "journal.txt"; }

// Reads leniently: a missing key or a value of the wrong type gives the fallback instead of an
// exception, so "skip": "2" as text counts as absent.
template <class T>
T Get(const json& obj, const char* key, T fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    return it->is_number_integer() ? it->get<T>() : fallback;
  }
}

// Returns a reference into state and creates the object when needed. An object created this way is
// saved only if the Update callback returns true.
json& Script(json& state) {
  json& s = state["script"];
  if (!s.is_object()) s = json::object();
  return s;
}

}  // namespace

const char* CallName(air::Call call) {
  switch (call) {
    case air::Call::CreateProvider: return "providerCreate";
    case air::Call::CreateCharacteristic: return "charCreate";
    case air::Call::StartAdvertising: return "advertiseStart";
    case air::Call::StopAdvertising: return "advertiseStop";
    case air::Call::AdvertisementStatus: return "advertiseStatus";
    case air::Call::RequestAccess: return "radioAccess";
    case air::Call::GetRadios: return "radioList";
    case air::Call::SetRadioState: return "radioSet";
  }
  return "?";
}

json Read() {
  auto j = ReadJson(StateFile());
  return j ? *j : json::object();
}

// The lock spans reading, fn and writing, so no other Update can slip in between and lose a
// change. When fn returns false, its edits are discarded with the local copy.
void Update(const std::function<bool(json&)>& fn) {
  DirLock lock(Dir());
  json state = Read();
  if (fn(state)) WriteJson(StateFile(), state);
}

// Fields that are absent read as a radio that is present, on and allowed.
air::RadioSpec RadioOf(const json& state) {
  air::RadioSpec r;
  auto it = state.find("radio");
  if (it == state.end() || !it->is_object()) return r;
  r.present = Get(*it, "present", true);
  r.state = static_cast<RadioState>(Get(*it, "state", static_cast<int>(RadioState::On)));
  r.access = static_cast<RadioAccessStatus>(Get(*it, "access", static_cast<int>(RadioAccessStatus::Allowed)));
  r.otherRadioFirst = Get(*it, "otherFirst", false);
  return r;
}

// Replaces the whole "radio" object; the keys and integer enum values must match what RadioOf
// reads.
void PutRadio(json& state, const air::RadioSpec& r) {
  state["radio"] = {{"present", r.present},
                    {"state", static_cast<int>(r.state)},
                    {"access", static_cast<int>(r.access)},
                    {"otherFirst", r.otherRadioFirst}};
}

// An entry with a positive "skip" lets that many calls pass and is then removed without throwing.
// With [{skip 2}, {hr 5}], the first call stores skip 1, the second erases the entry, and the
// third returns hr 5.
std::optional<Throw> TakeThrow(const std::string& call) {
  std::optional<Throw> out;
  Update([&](json& state) {
    json& throws = Script(state)["throws"];
    if (!throws.is_object()) return false;
    auto it = throws.find(call);
    if (it == throws.end() || !it->is_array() || it->empty()) return false;
    json& front = it->front();
    if (const int skip = Get(front, "skip", 0); skip > 0) {
      if (skip == 1) {
        it->erase(it->begin());
      } else {
        front["skip"] = skip - 1;
      }
      return true;
    }
    // Copied because the erase below destroys the element that front refers to.
    const json first = front;
    it->erase(it->begin());
    out = Throw{Get(first, "hr", int32_t{0}), Get(first, "message", std::string())};
    return true;
  });
  return out;
}

std::optional<int> TakeInt(const std::string& list) {
  std::optional<int> out;
  Update([&](json& state) {
    json& l = Script(state)[list];
    if (!l.is_array() || l.empty()) return false;
    // A head that is no integer is still removed but gives none: [3, "x", 7] yields 3, none, 7.
    if (l.front().is_number_integer()) out = l.front().get<int>();
    l.erase(l.begin());
    return true;
  });
  return out;
}

std::optional<int> TakeCharError(const std::string& uuid) {
  std::optional<int> out;
  Update([&](json& state) {
    json& m = Script(state)["charErrors"];
    if (!m.is_object()) return false;
    // The uuid must equal the stored key exactly; nothing is normalised here.
    auto it = m.find(uuid);
    if (it == m.end() || !it->is_array() || it->empty()) return false;
    if (it->front().is_number_integer()) out = it->front().get<int>();
    it->erase(it->begin());
    return true;
  });
  return out;
}

// Takes one inner list per call. An empty inner list returns an empty vector, which differs from
// none, the answer when nothing is scripted.
std::optional<std::vector<air::AdvertiseStep>> TakeAdvertise() {
  std::optional<std::vector<air::AdvertiseStep>> out;
  Update([&](json& state) {
    json& l = Script(state)["advertise"];
    if (!l.is_array() || l.empty()) return false;
    std::vector<air::AdvertiseStep> steps;
    for (const auto& s : l.front()) {
      air::AdvertiseStep step;
      step.status = static_cast<GattServiceProviderAdvertisementStatus>(Get(s, "status", 2));
      step.error = static_cast<BluetoothError>(Get(s, "error", 0));
      step.delayMs = Get(s, "delay", 0);
      step.event = Get(s, "event", true);
      steps.push_back(step);
    }
    out = std::move(steps);
    l.erase(l.begin());
    return true;
  });
  return out;
}

bool TakeNullRequest() {
  bool out = false;
  Update([&](json& state) {
    json& s = Script(state);
    const int n = Get(s, "nullRequests", 0);
    if (n <= 0) return false;
    // A count of 2 gives true, true, then false.
    s["nullRequests"] = n - 1;
    out = true;
    return true;
  });
  return out;
}

bool DeviceIdUnreadable(const json& state) {
  auto it = state.find("script");
  return it != state.end() && Get(*it, "deviceIdUnreadable", false);
}

std::vector<std::pair<int, std::string>> LiveEndpoints(const json& state, bool includeSelf) {
  std::vector<std::pair<int, std::string>> out;
  auto hosts = state.find("hosts");
  if (hosts == state.end() || !hosts->is_object()) return out;
  for (const auto& [key, host] : hosts->items()) {
    int pid = 0;
    try {
      pid = std::stoi(key);
    } catch (...) {
      // A key that doesn't start with a number can't be a process id, so the entry is passed over.
      continue;
    }
    if (!includeSelf && pid == ::getpid()) continue;
    // The recorded start value goes along with the pid, because the system can give a pid to a
    // later process. Dead hosts are left out here but not removed from state.
    if (!shm::ProcessAlive(pid, Get(host, "start", uint64_t{0}))) continue;
    const std::string endpoint = Get(host, "endpoint", std::string());
    if (!endpoint.empty()) out.emplace_back(pid, endpoint);
  }
  return out;
}

void PruneDead(json& state) {
  auto hosts = state.find("hosts");
  if (hosts == state.end() || !hosts->is_object()) return;
  // The iterator advances only past kept entries, as erase already returns the next one.
  for (auto it = hosts->begin(); it != hosts->end();) {
    int pid = 0;
    try {
      pid = std::stoi(it.key());
    } catch (...) {
      it = hosts->erase(it);
      continue;
    }
    if (shm::ProcessAlive(pid, Get(*it, "start", uint64_t{0}))) {
      ++it;
    } else {
      it = hosts->erase(it);
    }
  }
}

void AppendJournal(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  // Control characters become '?', so one entry stays one line: "a\nb" is stored as "a?b". Bytes
  // above 0x7F pass, which keeps UTF-8 text intact.
  for (unsigned char c : text) line.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  line.push_back('\n');
  const std::string path = (Dir() / "journal.txt").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The journal is best effort: if it can't be opened, the line is dropped silently.
  if (fd < 0) return;
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  struct stat st {};
  const bool trim = ::fstat(fd, &st) == 0 && st.st_size > kJournalTrimBytes;
  ::close(fd);
  if (!trim) return;
  DirLock lock(Dir());
  std::vector<std::string> lines = ReadJournal();
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  // The shortened text is written beside the journal and renamed over it, so a reader opens either
  // the old file or the new one.
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << out;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

std::vector<std::string> ReadJournal() {
  std::ifstream in(JournalFile());
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(std::move(line));
    if (last.size() > kJournalLines) last.pop_front();
  }
  return {last.begin(), last.end()};
}

void ClearJournal() {
  // Trimming holds the same lock, so it can't put old lines back after the removal.
  DirLock lock(Dir());
  std::error_code ec;
  std::filesystem::remove(JournalFile(), ec);
}

}  // namespace platform::ble::airstate
