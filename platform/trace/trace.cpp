/*
 * Delivers each event a registered provider writes to two independent consumers: a list in this
 * process and a log file that other processes can read. Each has its own level, and an event
 * passes when that level is at least the event's own. The in-process lists and the cached file
 * levels share one mutex. That mutex is not recursive, so callers release it before asking for the
 * file level, which locks it again.
 */
#include "platform/trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"

namespace platform::trace {
namespace {

// Level 0 lets no event through, since the lowest event level is 2. Recorded events outlive a
// change of level.
struct InProcess {
  uint8_t level = 0;
  std::vector<EventRecord> events;
};

// The level file of a provider, re-read only when it changes.
struct LevelFile {
  uint64_t version = 0;  // the file's version when last looked at (state_file.h)
  bool exists = false;
  struct timespec mtime {};
  off_t size = 0;
  uint8_t level = 0;
};

std::mutex g_mutex;
std::map<std::string, InProcess> g_inProcess;
std::map<std::string, LevelFile> g_levelFiles;

std::filesystem::path TraceFolder() { return SystemRoot() / "trace"; }

// Gets the level in up to three steps, cheapest first: the version alone, then the file's time and
// size, then its content. A missing or unreadable level counts as 0.
uint8_t FileLevel(const std::string& provider) {
  const std::filesystem::path path = TraceFolder() / (provider + ".level");
  // Taken before the look: a change from here on moves it.
  const uint64_t version = FileVersion(path);
  struct stat st {};
  std::lock_guard lock(g_mutex);
  LevelFile& lf = g_levelFiles[provider];
  // Version 0 is not trusted as a match, so such a look goes on to stat the file.
  if (version != 0 && lf.version == version) return lf.level;
  if (::stat(path.c_str(), &st) != 0) {
    // Forgets the old time and size too, so a file that comes back is read afresh.
    lf = {};
    lf.version = version;
    return 0;
  }
  lf.version = version;
  if (lf.exists && lf.mtime.tv_sec == st.st_mtim.tv_sec && lf.mtime.tv_nsec == st.st_mtim.tv_nsec &&
      lf.size == st.st_size)
    return lf.level;
  lf.exists = true;
  lf.mtime = st.st_mtim;
  lf.size = st.st_size;
  lf.level = 0;
  std::ifstream in(path);
  unsigned value = 0;
  // Clamped before narrowing: 300 becomes 255, where a plain cast would give 44.
  if (in >> value) lf.level = static_cast<uint8_t>(value > 255 ? 255 : value);
  return lf.level;
}

// Hexadecimal numbers become strings, because JSON has no notation for them. A negative value
// shows its 64-bit pattern: -1 gives "0xFFFFFFFFFFFFFFFF", which with its terminator takes 19 of
// the 32 bytes.
nlohmann::ordered_json FieldValue(const Field& f) {
  char buf[32];
  if (const auto* u = std::get_if<uint64_t>(&f.value)) {
    if (!f.hex) return *u;
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(*u));
    return buf;
  }
  if (const auto* i = std::get_if<int64_t>(&f.value)) {
    if (!f.hex) return *i;
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(*i));
    return buf;
  }
  if (const auto* b = std::get_if<bool>(&f.value)) return *b;
  return std::get<std::string>(f.value);
}

// 16 << 20 is 16,777,216 bytes, counted for each provider's log separately.
constexpr off_t kMaxLogBytes = 16 << 20;

void AppendToLog(const EventRecord& e) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (const Field& f : e.fields) fields[f.name] = FieldValue(f);
  nlohmann::ordered_json line = {{"provider", e.provider}, {"name", e.name}, {"level", e.level}, {"fields", fields}};
  // Bytes that are not valid UTF-8 are replaced instead of throwing. Line breaks inside strings
  // are escaped, so one event stays one line, as ReadLog expects.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const std::filesystem::path path = SystemPath("trace") / (e.provider + ".log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Requests from any client write events: a full log drops them, as a full trace buffer does.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size + static_cast<off_t>(text.size()) > kMaxLogBytes) {
    ::close(fd);
    return;
  }
  // One write per line, so lines of several writers never interleave.
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

}  // namespace

Provider::Provider(std::string name, std::string guid) : name_(std::move(name)), guid_(std::move(guid)) {}

void Provider::Register() { registered_ = true; }

void Provider::Unregister() { registered_ = false; }

// Lets a caller skip preparing fields nobody wants. The in-process level is asked first, which
// spares the file look when it already suffices.
bool Provider::Enabled(Level level) const {
  if (!registered_) return false;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_inProcess.find(name_);
    if (it != g_inProcess.end() && it->second.level >= level) return true;
  }
  return FileLevel(name_) >= level;
}

void Provider::Write(const std::string& event, Level level, std::vector<Field> fields) {
  if (!registered_) return;
  EventRecord record{name_, event, level, std::move(fields)};
  bool inProcess = false;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_inProcess.find(name_);
    inProcess = it != g_inProcess.end() && it->second.level >= level;
    // A copy is kept because the log below may need the same record.
    if (inProcess) it->second.events.push_back(record);
  }
  if (FileLevel(name_) >= level) AppendToLog(record);
}

// Creates the entry if the provider is new; level 0 stops recording but keeps the events gathered
// so far.
void EnableInProcess(const std::string& provider, uint8_t level) {
  std::lock_guard lock(g_mutex);
  g_inProcess[provider].level = level;
}

// Returns a copy, so the caller can walk it while other threads go on writing.
std::vector<EventRecord> Events(const std::string& provider) {
  std::lock_guard lock(g_mutex);
  auto it = g_inProcess.find(provider);
  return it == g_inProcess.end() ? std::vector<EventRecord>{} : it->second.events;
}

void ClearEvents(const std::string& provider) {
  std::lock_guard lock(g_mutex);
  auto it = g_inProcess.find(provider);
  if (it != g_inProcess.end()) it->second.events.clear();
}

void EnableSystemWide(const std::string& provider, uint8_t level) {
  const std::filesystem::path path = SystemPath("trace") / (provider + ".level");
  std::error_code ec;
  if (level == 0) {
    // With the file gone, the next FileLevel finds nothing to stat and falls back to 0. The log
    // itself stays.
    std::filesystem::remove(path, ec);
    return;
  }
  std::ofstream out(path, std::ios::trunc);
  out << unsigned(level) << "\n";
}

std::vector<EventRecord> ReadLog(const std::string& provider) {
  std::vector<EventRecord> out;
  std::ifstream in(TraceFolder() / (provider + ".log"));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a damaged or half-written line into a discarded value,
    // which the next check skips.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) continue;
    EventRecord e;
    e.provider = j.value("provider", provider);
    e.name = j["name"].get<std::string>();
    e.level = static_cast<Level>(j.value("level", 4));
    if (j.contains("fields") && j["fields"].is_object()) {
      for (auto& [name, v] : j["fields"].items()) {
        Field f{name, std::string{}};
        // Unsigned is tested before integer, because the integer test is true for both. A signed
        // field holding 5 therefore comes back as uint64_t, while -5 stays int64_t. Other kinds,
        // such as null, leave an empty string.
        if (v.is_boolean()) f.value = v.get<bool>();
        else if (v.is_number_unsigned()) f.value = v.get<uint64_t>();
        else if (v.is_number_integer()) f.value = v.get<int64_t>();
        else if (v.is_string()) f.value = v.get<std::string>();
        e.fields.push_back(std::move(f));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace platform::trace
