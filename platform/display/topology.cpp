#include "platform/display/topology.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/fnv.h"
#include "platform/base/atomic_file.h"
#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/display_config.h"
#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/topology_internal.h"
#include "platform/display/x11/frames/x_pointer.h"
#include "platform/display/x11/outputs/x_topology.h"
#include "platform/gpu/adapters.h"
#include "platform/stores/registry.h"

namespace platform::display {
namespace {

using nlohmann::json;

std::filesystem::path Folder() { return SystemRoot() / "display"; }
std::filesystem::path TopologyFile() { return Folder() / "topology.json"; }
std::filesystem::path CursorFile() { return Folder() / "cursor.bin"; }

// ---- topology file ----

struct State {
  Topology topology;
  bool still = false;
  bool busy = false;
  // Rises by one per RequestRedraw, so a reader finds a new request by comparing with the count it
  // last saw.
  uint64_t redraws = 0;
  // Display entries that did not read; written back as they stood.
  std::vector<nlohmann::json> unread;
};

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// A character that is no hex digit empties the whole result instead of throwing, so a display with
// a damaged EDID still loads, without it. A last odd character is ignored: "4d2" gives the single
// byte 0x4d.
std::vector<uint8_t> FromHex(const std::string& s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Values read strictly: another type, or a number out of the field's range, throws Unreadable,
// which leaves the display entry unread.
struct Unreadable : std::runtime_error {
  Unreadable() : std::runtime_error("value of another type or range") {}
};

// Reads a JSON value as bool, as an integer within T's range, or as a string for any other T.
// Nothing is converted: 1 is no bool, and 1.0 is no integer.
template <typename T>
T As(const json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw Unreadable();
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // The parser stores non-negative integers as unsigned, so they are compared as uint64_t
    // without passing through a signed type. For int32_t, 2147483648 throws and 2147483647 passes.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) throw Unreadable();
      return static_cast<T>(u);
    }
    if (!v.is_number_integer()) throw Unreadable();
    // A JSON value built in memory from a signed integer stays signed even when it is positive, so
    // both ends of the range are checked. For uint32_t, -1 fails the first test because the
    // minimum is 0.
    const int64_t n = v.get<int64_t>();
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      throw Unreadable();
    return static_cast<T>(n);
  } else {
    if (!v.is_string()) throw Unreadable();
    return v.get<std::string>();
  }
}

// The member, or fallback when it is missing.
template <typename T>
T Field(const json& j, const char* key, T fallback) {
  // A member that is present but wrong throws, null included; the fallback covers absence alone.
  // On a value that is no object, find gives end, so the fallback is returned there too.
  const auto it = j.find(key);
  return it == j.end() ? fallback : As<T>(*it);
}

// A scale: a positive finite number (0 when missing).
double ScaleOf(const json& v) {
  if (!v.is_number()) throw Unreadable();
  const double d = v.get<double>();
  // An explicit 0 is refused, which is why DisplayToJson leaves out scale and preferredScale
  // unless they are above 0: "no scale" is written as a missing member.
  if (!std::isfinite(d) || d <= 0 || d > 100) throw Unreadable();
  return d;
}

double Scale(const json& j, const char* key) {
  const auto it = j.find(key);
  return it == j.end() ? 0 : ScaleOf(*it);
}

std::vector<double> Scales(const json& j) {
  std::vector<double> out;
  const auto it = j.find("scales");
  if (it == j.end()) return out;
  // The list may hold at most 64 scales; a longer one makes the whole display entry unread.
  if (!it->is_array() || it->size() > 64) throw Unreadable();
  for (const auto& v : *it) out.push_back(ScaleOf(v));
  return out;
}

// [width, height, rate], with [.., bits per pixel, interlaced] when they are not 32 and progressive.
json ModeToJson(const Mode& m) {
  json j = json::array({m.width, m.height, m.refreshHz});
  if (m.bitsPerPixel != 32 || m.interlaced) {
    j.push_back(m.bitsPerPixel);
    j.push_back(m.interlaced);
  }
  return j;
}

// A value that is not an array of 3 or 5 gives a default Mode without an error, while a wrong type
// or range inside such an array throws and fails the display. [1920, 1080, 60] leaves depth and
// interlacing at their defaults.
Mode ModeFromJson(const json& j) {
  Mode m;
  if (j.is_array() && (j.size() == 3 || j.size() == 5)) {
    m.width = As<uint32_t>(j[0]);
    m.height = As<uint32_t>(j[1]);
    m.refreshHz = As<uint32_t>(j[2]);
    if (j.size() == 5) {
      m.bitsPerPixel = As<uint32_t>(j[3]);
      m.interlaced = As<bool>(j[4]);
    }
  }
  return m;
}

// Change compares displays by this JSON, so a field that is not written here is neither stored nor
// counted in configChanges. A new field needs its counterpart in DisplayFromJson, or it is lost on
// the next load and save.
json DisplayToJson(const Display& d) {
  json modes = json::array();
  for (const auto& m : d.modes) modes.push_back(ModeToJson(m));
  json j = {{"deviceName", d.deviceName}, {"adapterId", d.adapterId},   {"monitorId", d.monitorId},
          {"friendlyName", d.friendlyName}, {"adapterLuid", d.adapterLuid}, {"x", d.x},
          {"y", d.y},                   {"mode", ModeToJson(d.mode)}, {"modes", modes},
          {"edid", ToHex(d.edid)},      {"rotation", d.rotation},     {"primary", d.primary},
          {"active", d.active},         {"virtual", d.virtualMonitor}, {"colorBits", d.colorBits},
          {"colourMode", d.colourMode}, {"sdrWhiteLevel", d.sdrWhiteLevel}, {"ownerPid", d.ownerPid}};
  if (!d.cloneOf.empty()) j["cloneOf"] = d.cloneOf;
  if (d.stored) {
    j["stored"] = {{"mode", ModeToJson(d.stored->mode)}, {"x", d.stored->x}, {"y", d.stored->y},
                   {"rotation", d.stored->rotation}, {"pending", d.stored->pending}};
  }
  // Optional members are written just when set. -1 is what DisplayFromJson gives for a missing
  // dpiRecommended, while dpiHighest is an optional, so a negative value in it survives the round
  // trip.
  if (d.dpiRecommended >= 0) j["dpiRecommended"] = d.dpiRecommended;
  if (d.dpiHighest) j["dpiHighest"] = *d.dpiHighest;
  if (d.dpiStep != 0) j["dpiStep"] = d.dpiStep;
  if (!d.scales.empty()) j["scales"] = d.scales;
  if (d.preferredScale > 0) j["preferredScale"] = d.preferredScale;
  if (d.scale > 0) j["scale"] = d.scale;
  return j;
}

// Missing members take the defaults given here, for example active true and rotation 1, so entries
// with few members still load. A member of a wrong type throws, and Load then keeps the raw entry
// in State::unread.
Display DisplayFromJson(const json& j) {
  if (!j.is_object()) throw Unreadable();
  Display d;
  d.deviceName = Field(j, "deviceName", std::string());
  d.adapterId = Field(j, "adapterId", std::string());
  d.monitorId = Field(j, "monitorId", std::string());
  d.friendlyName = Field(j, "friendlyName", std::string());
  d.adapterLuid = Field(j, "adapterLuid", uint64_t{0});
  d.x = Field(j, "x", int32_t{0});
  d.y = Field(j, "y", int32_t{0});
  if (j.contains("mode")) d.mode = ModeFromJson(j["mode"]);
  if (j.contains("modes")) {
    if (!j["modes"].is_array()) throw Unreadable();
    for (const auto& m : j["modes"]) d.modes.push_back(ModeFromJson(m));
  }
  d.edid = FromHex(Field(j, "edid", std::string()));
  d.rotation = Field(j, "rotation", 1u);
  d.primary = Field(j, "primary", false);
  d.active = Field(j, "active", true);
  d.virtualMonitor = Field(j, "virtual", false);
  d.colorBits = Field(j, "colorBits", 8u);
  d.colourMode = Field(j, "colourMode", 0u);
  d.sdrWhiteLevel = Field(j, "sdrWhiteLevel", 1000u);
  d.ownerPid = Field(j, "ownerPid", 0u);
  d.cloneOf = Field(j, "cloneOf", std::string());
  // A "stored" member that is no object is ignored instead of failing the display, but a wrong
  // value inside the object still throws.
  if (j.contains("stored") && j["stored"].is_object()) {
    const json& st = j["stored"];
    StoredSettings stored;
    if (st.contains("mode")) stored.mode = ModeFromJson(st["mode"]);
    stored.x = Field(st, "x", int32_t{0});
    stored.y = Field(st, "y", int32_t{0});
    stored.rotation = Field(st, "rotation", 1u);
    stored.pending = Field(st, "pending", false);
    d.stored = stored;
  }
  d.dpiRecommended = Field(j, "dpiRecommended", int32_t{-1});
  if (j.contains("dpiHighest")) d.dpiHighest = As<int32_t>(j["dpiHighest"]);
  d.dpiStep = Field(j, "dpiStep", int32_t{0});
  d.scales = Scales(j);
  d.preferredScale = Scale(j, "preferredScale");
  d.scale = Scale(j, "scale");
  return d;
}

json DisplaysJson(const Topology& t) {
  json displays = json::array();
  for (const auto& d : t.displays) displays.push_back(DisplayToJson(d));
  return displays;
}

// The member, or fallback when it is missing, of another type or out of range.
template <typename T>
T Member(const json& j, const char* key, T fallback) {
  // The exception stops here, so one damaged counter or flag falls back on its own and does not
  // keep the displays from loading.
  try {
    return Field(j, key, fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Takes no lock, so code that goes on to save must already hold the folder lock, as Change and
// EnsureDefault do. When ReadJson gives nothing, the state is empty.
State Load() {
  State s;
  auto j = ReadJson(TopologyFile());
  if (!j) return s;
  s.topology.generation = Member(*j, "generation", uint64_t{0});
  s.topology.configChanges = Member(*j, "configChanges", uint64_t{0});
  s.still = Member(*j, "still", false);
  s.busy = Member(*j, "busy", false);
  s.redraws = Member(*j, "redraws", uint64_t{0});
  const auto displays = j->find("displays");
  if (displays == j->end()) return s;
  if (!displays->is_array()) {
    // A "displays" value that is no array is kept whole as a single unread entry, so the next Save
    // writes it back as an element of the array.
    s.unread.push_back(*displays);
    return s;
  }
  // An entry that does not read is left out, and kept for the next write.
  for (const auto& d : *displays) {
    try {
      s.topology.displays.push_back(DisplayFromJson(d));
    } catch (const std::exception&) {
      s.unread.push_back(d);
    }
  }
  return s;
}

// Writes the state with the next generation; false when it could not be written.
bool Save(State& s) {
  // Raised before the write, so s carries the new generation even when the write fails.
  ++s.topology.generation;
  json displays = DisplaysJson(s.topology);
  // Unread entries follow the readable ones, so a save may change the order in the file but loses
  // none of them.
  for (const auto& d : s.unread) displays.push_back(d);
  return WriteJson(TopologyFile(), {{"generation", s.topology.generation},
                                    {"configChanges", s.topology.configChanges},
                                    {"displays", displays},
                                    {"still", s.still},
                                    {"busy", s.busy},
                                    {"redraws", s.redraws}});
}

bool ProcessAlive(uint32_t pid) { return detail::ProcessAlive(pid); }

}  // namespace

namespace {

bool AliveNow(uint32_t pid) {
  // Signal 0 delivers nothing and just tests that the process exists. EPERM means that it does
  // exist but belongs to another user, so it counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An ended process that nobody has reaped yet is dead all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Without a readable stat line the answer of kill stands.
  if (!std::getline(stat, line)) return true;
  // The state letter follows the process name, which is in parentheses and may itself contain one,
  // so the last ')' is searched. In "12 (a) b) S 1" that finds the one before S, and close + 2 is
  // the S.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  // Z is a zombie and X a dead process.
  return state != 'Z' && state != 'X';
}

}  // namespace

bool detail::ProcessAlive(uint32_t pid) {
  // Pid 0 marks a display without an owner, which is therefore not dropped for a dead one.
  if (pid == 0) return true;
  // Owners are asked after every few frames: a process handle, once taken, answers without
  // reading /proc (it turns readable when the process ends).
  static std::mutex mu;
  // Maps a pid to its open pidfd. The map is not deleted, so calls made during static destruction
  // still find it.
  static auto* handles = new std::unordered_map<uint32_t, int>;
  std::lock_guard lock(mu);
  auto it = handles->find(pid);
  // A held handle stays bound to the process it was opened for, so a later process that gets the
  // same number is not mistaken for the owner.
  if (it == handles->end()) {
    if (!AliveNow(pid)) return false;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // If the kernel gives no handle, nothing is cached and each call asks AliveNow again.
    if (fd < 0) return true;
    // Limits the descriptors kept open to 64. Handles closed here are opened again when their pid
    // is next asked for.
    if (handles->size() >= 64) {
      for (const auto& [_, h] : *handles) ::close(h);
      handles->clear();
    }
    it = handles->emplace(pid, fd).first;
  }
  // With a timeout of 0 poll returns at once, and 0 means that the process still runs. A zombie's
  // handle is readable as well, which agrees with AliveNow.
  pollfd p{it->second, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  ::close(it->second);
  handles->erase(it);
  return false;
}

namespace {

bool HasDeadOwner(const Topology& t) {
  return std::any_of(t.displays.begin(), t.displays.end(), [](const Display& d) { return !ProcessAlive(d.ownerPid); });
}

// Runs change on the state under the folder lock; saves when it returns true. False when the
// change could not be written.
template <typename F>
bool Change(F change) {
  // The lock is held from load to save; without it, two edits at the same time could each load the
  // old state and the later save would undo the earlier one.
  auto folder = SystemPath("display");
  DirLock lock(folder);
  State s = Load();
  const json before = DisplaysJson(s.topology);
  // An edit that returns false is discarded together with whatever it did to s, and this counts as
  // success. Callers that must tell "not found" from "saved" keep a flag of their own.
  if (!change(s)) return true;
  // Writing the same values back raises generation but not configChanges. Unread entries are not
  // part of the comparison.
  if (DisplaysJson(s.topology) != before) ++s.topology.configChanges;
  return Save(s);
}

// Returns whether anything was removed, which the callers pass on so that Change saves the removal
// even if their own edit did nothing.
bool DropDeadOwners(State& s) {
  auto& ds = s.topology.displays;
  auto end = std::remove_if(ds.begin(), ds.end(), [](const Display& d) { return !ProcessAlive(d.ownerPid); });
  if (end == ds.end()) return false;
  ds.erase(end, ds.end());
  return true;
}

// Gives the lowest free number: with DISPLAY1 and DISPLAY3 taken it returns DISPLAY2. The caller
// must hold the folder lock until the name is saved, or another process could pick the same one.
std::string FreeDeviceName(const State& s) {
  const auto& ds = s.topology.displays;
  for (int n = 1;; ++n) {
    std::string name = "\\\\.\\DISPLAY" + std::to_string(n);
    bool taken = std::any_of(ds.begin(), ds.end(), [&](const Display& d) { return d.deviceName == name; }) ||
                 std::any_of(s.unread.begin(), s.unread.end(), [&](const json& d) {
                   // Unread entries are written back on save, so their names count as taken too;
                   // otherwise two entries could share one name.
                   const auto it = d.is_object() ? d.find("deviceName") : d.end();
                   return it != d.end() && *it == name;
                 });
    if (!taken) return name;
  }
}

// Just clears the flag on the others; the caller sets it on the named display itself.
void KeepOnePrimary(State& s, const std::string& primaryName) {
  for (auto& d : s.topology.displays)
    if (d.deviceName != primaryName) d.primary = false;
}

// ---- cursor file: a fixed header and the shape's bits ----

struct CursorHeader {
  // Written and read as raw memory in the machine's byte order: 64 bytes without padding. A layout
  // of another size fails the headerSize check in LoadCursor; one that changes meaning but keeps
  // the size would need another magic.
  uint32_t magic;
  uint32_t headerSize;
  uint64_t sequence;
  int32_t x, y;
  uint32_t visible;
  // The id that the next SetCursorShape gives out. It is stored in the file so that ids go on
  // rising across processes.
  uint32_t nextShapeId;
  uint32_t shapeId, type, width, height, pitch, hotX, hotY;
  uint32_t bitsSize;
};
constexpr uint32_t kCursorMagic = 0x52435551;  // "QUCR"

CursorShape DefaultArrow() {
  CursorShape s;
  s.id = 1;
  s.type = 2;
  s.width = 32;
  s.height = 32;
  // 32 pixels of 4 bytes each.
  s.pitch = 128;
  s.bits.assign(static_cast<size_t>(s.pitch) * s.height, 0);
  // A left-pointing arrow: white inside a black outline, transparent elsewhere.
  auto inside = [](int x, int y) {
    if (y < 0 || x < 0) return false;
    // The head widens downwards: row 0 has just x = 0, row 16 reaches x = 11.
    if (y < 17) return x <= y * 11 / 16;                       // head
    // The tail is four pixels wide and moves one pixel right every three rows: x 4 to 7 in row 17,
    // 6 to 9 in row 25.
    if (y < 26) return x >= 4 + (y - 17) / 3 && x <= 7 + (y - 17) / 3;  // tail
    return false;
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (!inside(x, y)) continue;
      // A pixel with at least one of its four neighbours outside the arrow belongs to the outline.
      // Negative coordinates count as outside, so column 0 is outlined as well.
      bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
      uint8_t v = edge ? 0 : 255;
      uint8_t* p = &s.bits[static_cast<size_t>(y) * s.pitch + x * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return s;
}

Cursor DefaultCursor() {
  Cursor c;
  c.x = 100;
  c.y = 100;
  c.visible = true;
  c.shape = DefaultArrow();
  c.sequence = 0;
  return c;
}

struct CursorState {
  Cursor cursor;
  // Starts at 2 because DefaultArrow has id 1.
  uint32_t nextShapeId = 2;
};

// Reads the header; reads the bits only when the shape differs from the one cached.
bool LoadCursor(CursorState* out) {
  static std::mutex cacheMutex;
  static std::filesystem::path cachedFile;
  static CursorShape cachedShape;

  int fd = ::open(CursorFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  CursorHeader h{};
  // A short file, another magic or another header size makes the load fail, and ReadCursorState
  // then uses the default cursor.
  bool ok = ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && h.magic == kCursorMagic &&
            h.headerSize == sizeof h;
  if (ok) {
    out->cursor.x = h.x;
    out->cursor.y = h.y;
    out->cursor.visible = h.visible != 0;
    out->cursor.sequence = h.sequence;
    out->nextShapeId = h.nextShapeId;
    std::lock_guard<std::mutex> lock(cacheMutex);
    // The id stands for the bits, since SetCursorShape gives each shape a new one; a mere move
    // therefore costs just the header read. Ids are counted per file, so the path has to match
    // too.
    if (cachedFile == CursorFile() && cachedShape.id == h.shapeId) {
      out->cursor.shape = cachedShape;
    } else {
      CursorShape s;
      s.id = h.shapeId;
      s.type = h.type;
      s.width = h.width;
      s.height = h.height;
      s.pitch = h.pitch;
      s.hotX = h.hotX;
      s.hotY = h.hotY;
      s.bits.resize(h.bitsSize);
      ok = h.bitsSize <= (64u << 20) &&
           ::pread(fd, s.bits.data(), s.bits.size(), sizeof h) == static_cast<ssize_t>(s.bits.size());
      // The cache is replaced just after a complete read, so a failed one leaves the last good
      // shape in place.
      if (ok) {
        cachedFile = CursorFile();
        cachedShape = s;
        out->cursor.shape = std::move(s);
      }
    }
  }
  ::close(fd);
  return ok;
}

CursorState ReadCursorState() {
  CursorState s;
  if (!LoadCursor(&s)) {
    // A load that fails after the header has already filled part of s, so both members are set
    // again.
    s.cursor = DefaultCursor();
    s.nextShapeId = 2;
  }
  return s;
}

void SaveCursor(const CursorState& s) {
  const Cursor& c = s.cursor;
  CursorHeader h{};
  h.magic = kCursorMagic;
  h.headerSize = sizeof h;
  h.sequence = c.sequence;
  h.x = c.x;
  h.y = c.y;
  h.visible = c.visible ? 1 : 0;
  h.nextShapeId = s.nextShapeId;
  h.shapeId = c.shape.id;
  h.type = c.shape.type;
  h.width = c.shape.width;
  h.height = c.shape.height;
  h.pitch = c.shape.pitch;
  h.hotX = c.shape.hotX;
  h.hotY = c.shape.hotY;
  h.bitsSize = static_cast<uint32_t>(c.shape.bits.size());
  // Header and bits go out in one write. LoadCursor takes no folder lock, so it relies on the file
  // being replaced as a whole to get bits that belong to the header.
  std::string data(reinterpret_cast<const char*>(&h), sizeof h);
  data.append(reinterpret_cast<const char*>(c.shape.bits.data()), c.shape.bits.size());
  WriteFileAtomic(CursorFile(), data, nullptr, FileMode::Normal, Durability::Volatile);
}

// The pointer's counterpart of Change, under the same folder lock. If change returns false nothing
// is written and sequence stays, so a rise in sequence means a real change.
template <typename F>
void ChangeCursor(F change) {
  auto folder = SystemPath("display");
  DirLock lock(folder);
  CursorState s = ReadCursorState();
  if (!change(s)) return;
  ++s.cursor.sequence;
  SaveCursor(s);
}

// ---- painter ----

constexpr uint32_t kBarWidth = 64;
constexpr uint32_t kBarHeight = 8;

// Kept per thread: LastError gives the text left by calls on the same thread, and has to be asked
// there before another call replaces it.
thread_local std::string tLastError;
// Cleared at the start of each AddDisplay and set through detail::SetNoRoomForDisplay, so it tells
// about this thread's latest attempt.
thread_local bool tNoRoom = false;

}  // namespace

nlohmann::json detail::DisplayToJson(const Display& d) { return display::DisplayToJson(d); }
Display detail::DisplayFromJson(const nlohmann::json& j) { return display::DisplayFromJson(j); }
void detail::SetLastError(std::string text) { tLastError = std::move(text); }
std::string LastError() { return tLastError; }
void detail::SetNoRoomForDisplay() { tNoRoom = true; }

// Both results are cleared first, so a machine without adapters gives an empty id and a LUID of 0.
void detail::FirstAdapter(std::string* id, uint64_t* luid) {
  id->clear();
  *luid = 0;
  int defaultIndex = -1;
  const auto adapters = gpu::Adapters(&defaultIndex);
  if (adapters.empty()) return;
  char text[64];
  // The vendor is padded to four hex digits, while the device part is fixed: vendor 0x1234 gives
  // PCI\VEN_1234&DEV_0001.
  std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_0001", adapters.front().vendorId);
  *id = text;
  *luid = adapters.front().luid;
}

// The edit of UpdateDisplay for a caller that brings its own way to change a topology. The passed
// function must run the edit before it returns, since found is read straight afterwards.
bool detail::UpdateDisplayThrough(const Display& d,
                                  const std::function<bool(const std::function<bool(Topology&)>&)>& change) {
  bool found = false;
  const bool ok = change([&](Topology& t) {
    for (auto& o : t.displays) {
      if (o.deviceName != d.deviceName) continue;
      o = d;
      found = true;
    }
    if (found && d.primary)
      for (auto& o : t.displays)
        if (o.deviceName != d.deviceName) o.primary = false;
    return found;
  });
  // Sets a text just for the unknown name; when change itself fails, the error text is left to it.
  if (!found) SetLastError("no display is named " + d.deviceName);
  return found && ok;
}
bool NoRoomForDisplay() { return tNoRoom; }

MonitorLoss VirtualMonitorLoss() {
  return DesktopBackend() == Desktop::Mutter ? mutter::VirtualMonitorLoss() : MonitorLoss::None;
}

// The mode keeps its unrotated size, so a quarter turn (2 or 4) swaps the sides. A 1920x1080 mode
// at (100, 0) with rotation 2 gives {100, 0, 1180, 1920}; right and bottom lie just past the last
// pixel.
Rect Display::Bounds() const {
  bool swapped = rotation == 2 || rotation == 4;
  int32_t w = static_cast<int32_t>(swapped ? mode.height : mode.width);
  int32_t h = static_cast<int32_t>(swapped ? mode.width : mode.height);
  return {x, y, x + w, y + h};
}

// Bytes 8 and 9, high byte first, pack three letters of five bits each, with 1 for A. 0x04 0x21
// gives 1, 1, 1 and so "AAA". A value outside 1 to 26 gives an empty string, as does an EDID too
// short to hold them.
std::string EdidManufacturer(const std::vector<uint8_t>& edid) {
  if (edid.size() < 10) return {};
  uint16_t id = static_cast<uint16_t>(edid[8] << 8 | edid[9]);
  std::string s;
  for (int shift : {10, 5, 0}) {
    int letter = (id >> shift) & 0x1F;
    if (letter < 1 || letter > 26) return {};
    s.push_back(static_cast<char>('A' + letter - 1));
  }
  return s;
}

namespace {

Topology ReadSynced(bool sync) {
  switch (DesktopBackend()) {
    case Desktop::X11:
    case Desktop::Mutter: {
      // The displays come from the X server (or mutter); desktop activity still counts in the generation.
      Topology t = DesktopBackend() == Desktop::X11 ? x11::Read(sync) : mutter::Read(!sync);
      // The sum rises when either part does, so WaitForChange wakes for a display change and for a
      // redraw request alike: 5 configuration changes and file generation 12 give 17.
      t.generation = t.configChanges + Load().topology.generation;
      return t;
    }
    case Desktop::Unavailable:
      detail::SetLastError(DesktopUnavailableReason());
      return {};
    case Desktop::StandIn:
      break;
  }
  State s = Load();
  if (HasDeadOwner(s.topology)) {
    // The check above ran without the lock, so DropDeadOwners looks again under it; another
    // process may have removed the displays already. The second Load picks up the new counters.
    Change([](State& st) { return DropDeadOwners(st); });
    s = Load();
  }
  return s.topology;
}

}  // namespace

Topology Read() { return ReadSynced(true); }

Topology ReadPolled() { return ReadSynced(false); }

namespace {

// The back-end's answer when it is not the stand-in; none for the stand-in.
template <typename T, typename F, typename G>
std::optional<T> OnOtherDesktop(F onX, G onMutter, T failed) {
  // Just the call for the back-end in use is run. An empty result tells the caller to go on with
  // the topology file.
  switch (DesktopBackend()) {
    case Desktop::X11: return onX();
    case Desktop::Mutter: return onMutter();
    case Desktop::Unavailable:
      detail::SetLastError(DesktopUnavailableReason());
      return failed;
    case Desktop::StandIn: break;
  }
  return std::nullopt;
}

}  // namespace

bool ChangeTopology(const std::function<bool(Topology&)>& change) {
  // The condition tests whether there is an answer, not what it is: a back-end's false is returned
  // as it stands.
  if (auto r = OnOtherDesktop<bool>([&] { return x11::ChangeTopology(change); },
                                       [&] { return mutter::ChangeTopology(change); }, false)) return *r;
  const bool saved = Change([&](State& s) {
    const bool dropped = DropDeadOwners(s);
    // change comes first in the "or", so it runs even when owners were dropped; the other way
    // round it would be skipped.
    return change(s.topology) || dropped;
  });
  detail::SetLastError(saved ? "" : "the display topology could not be written");
  return saved;
}

std::string AddDisplay(Display d, bool placeExplicitly) {
  tNoRoom = false;
  if (auto r = OnOtherDesktop<std::string>([&] { return x11::AddDisplay(d, placeExplicitly); },
                                              [&] { return mutter::AddDisplay(d, placeExplicitly); }, std::string()))
    return *r;
  bool edidWritten = true;
  const bool saved = Change([&](State& s) {
    DropDeadOwners(s);
    // Chosen after the dead owners are gone, so their numbers can be used again.
    d.deviceName = FreeDeviceName(s);
    if (!placeExplicitly) {
      // The new display goes to the right of the furthest right edge: with 1920 pixels at x = 0
      // and 1280 at x = 1920 it lands at 3200. Starting from 0 keeps it from going to a negative x
      // when the others all lie left of the origin.
      int32_t right = 0;
      for (const auto& o : s.topology.displays) right = std::max(right, o.Bounds().right);
      d.x = right;
      d.y = 0;
    }
    if (d.primary) KeepOnePrimary(s, d.deviceName);
    // The monitor's EDID lives under its device's hardware key, where readers look it up by
    // device path; it is there before the display is.
    const std::string key = MonitorHardwareKey(MonitorInterfacePath(d));
    if (!key.empty()) {
      // Without an EDID the value is deleted, so readers do not find one left by an earlier
      // monitor under the same key.
      if (d.edid.empty())
        DeleteValue(Hive::LocalMachine, key, "EDID");
      else if (!WriteBinary(Hive::LocalMachine, key, "EDID", d.edid))
        edidWritten = false;
      if (!edidWritten) return false;
    }
    s.topology.displays.push_back(d);
    return true;
  });
  // The EDID is asked about first because Change returns true when its edit backs out; saved alone
  // would look like success.
  detail::SetLastError(!edidWritten ? "the monitor's EDID could not be written to the registry"
                       : !saved     ? "the display topology could not be written"
                                    : "");
  return saved && edidWritten ? d.deviceName : std::string();
}

bool RemoveDisplay(const std::string& deviceName) {
  if (auto r = OnOtherDesktop<bool>([&] { return x11::RemoveDisplay(deviceName); },
                                       [&] { return mutter::RemoveDisplay(deviceName); }, false)) return *r;
  bool removed = false;
  const bool saved = Change([&](State& s) {
    // Runs before the search, so a display whose owner has died is already gone and the call
    // reports that no display has that name. The drop is still saved.
    bool dropped = DropDeadOwners(s);
    auto& ds = s.topology.displays;
    auto it = std::find_if(ds.begin(), ds.end(), [&](const Display& d) { return d.deviceName == deviceName; });
    if (it != ds.end()) {
      ds.erase(it);
      removed = true;
    }
    return removed || dropped;
  });
  detail::SetLastError(!removed ? "no display is named " + deviceName
                       : !saved ? "the display topology could not be written"
                                : "");
  return removed && saved;
}

bool UpdateDisplay(const Display& d) {
  if (auto r = OnOtherDesktop<bool>([&] { return x11::UpdateDisplay(d); }, [&] { return mutter::UpdateDisplay(d); },
                                       false)) return *r;
  bool found = false;
  const bool saved = Change([&](State& s) {
    bool dropped = DropDeadOwners(s);
    for (auto& o : s.topology.displays) {
      if (o.deviceName != d.deviceName) continue;
      // The whole record is replaced, so the caller should start from a display it has read and
      // change fields in that; fields left at their defaults overwrite the stored ones.
      o = d;
      found = true;
    }
    if (found && d.primary) KeepOnePrimary(s, d.deviceName);
    return found || dropped;
  });
  detail::SetLastError(!found ? "no display is named " + d.deviceName
                       : !saved ? "the display topology could not be written"
                                : "");
  return found && saved;
}

namespace {

// The waits of a desktop other than the stand-in: the count read after every RandR event or
// change of the state folders, and at least every 100 ms (owners that died), as the loops that
// look many times a second read it: the X server and mutter are asked again only once they told
// of a change (an owner's death shows in the read; on GNOME it ends its monitor, which mutter
// tells).
uint64_t WaitOnOtherDesktop(uint64_t since, uint32_t ms, bool generation) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const Topology t = ReadPolled();
    const uint64_t now = generation ? t.generation : t.configChanges;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Any difference ends the wait, not just a higher count. At the deadline the current count is
    // returned, so a result equal to since means that nothing changed. With ms = 0 there is
    // exactly one read.
    if (now != since || left.count() <= 0) return now;
    const auto slice = static_cast<uint32_t>(std::min<int64_t>(left.count(), 100));
    if (DesktopBackend() == Desktop::X11)
      x11::WaitForEvent(slice);
    else if (DesktopBackend() == Desktop::Mutter)
      mutter::WaitForEvent(slice);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

}  // namespace

uint64_t WaitForChange(uint64_t since, uint32_t ms) {
  if (DesktopBackend() != Desktop::StandIn) return WaitOnOtherDesktop(since, ms, true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    uint64_t now = Read().generation;
    if (now != since || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

uint64_t WaitForConfigChange(uint64_t since, uint32_t ms) {
  if (DesktopBackend() != Desktop::StandIn) return WaitOnOtherDesktop(since, ms, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Writers replace the topology file, so a new name in the folder wakes the wait; a short
  // slice still catches displays whose owner died (dropped by the read).
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch is set before the first read, so a change made between that read and the poll is
  // already queued and wakes it.
  if (fd >= 0 && ::inotify_add_watch(fd, SystemPath("display").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    ::close(fd);
    // Without a watch the loop still works, by reading every 5 ms instead of waiting up to 100 ms
    // for an event.
    fd = -1;
  }
  uint64_t now = 0;
  for (;;) {
    now = Read().configChanges;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (now != since || left.count() <= 0) break;
    const int slice = static_cast<int>(std::min<int64_t>(left.count(), fd >= 0 ? 100 : 5));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      // Saves that leave configChanges alone, and pointer writes in the same folder, wake the poll
      // too; the loop then reads again and keeps waiting.
      if (::poll(&p, 1, slice) > 0) {
        char buf[4096];
        // Empties the queue so that old events do not wake the next poll. The descriptor is
        // non-blocking, so read fails once nothing is left.
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
  }
  if (fd >= 0) ::close(fd);
  return now;
}

void EnsureDefault() {
  // A real desktop has displays of its own.
  if (DesktopBackend() != Desktop::StandIn) return;
  auto folder = SystemPath("display");
  DirLock lock(folder);
  // Checked under the lock, so two processes starting together do not both write a default. An
  // existing file is kept whatever it holds.
  if (std::filesystem::exists(TopologyFile())) return;
  Display d;
  d.deviceName = "\\\\.\\DISPLAY1";
  detail::FirstAdapter(&d.adapterId, &d.adapterLuid);
  d.monitorId = "MONITOR\\SIM0001\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000";
  d.friendlyName = "Generic PnP Monitor";
  d.mode = {1920, 1080, 60};
  d.modes = {d.mode};
  d.primary = true;
  State s;
  s.topology.displays.push_back(d);
  // Save is called directly because the lock is already held here; Change would take it again.
  Save(s);
}

// ---- desktop contents ----

// The frame counter in the top-left corner.
void PaintCounter(uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height);

namespace {

// The busy scene: a blocky textured picture larger than the frame (the frame benchmark's), made
// once per frame size; each frame shows a window of it moved by a few pixels.
constexpr uint32_t kBusyMargin = 512;

// The lock is held while the picture is made, so a second caller of the same size waits for it
// instead of making another. Pictures stay cached for the life of the process, one per size.
std::shared_ptr<const std::vector<uint8_t>> BusyPicture(uint32_t width, uint32_t height) {
  static std::mutex mu;
  static std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const std::vector<uint8_t>>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[{width, height}];
  if (slot) return slot;
  // The extra 512 pixels each way leave room for PaintBusyScene to move its window by 0 to 511
  // without leaving the picture.
  const uint32_t w = width + kBusyMargin, h = height + kBusyMargin;
  auto pixels = std::make_shared<std::vector<uint8_t>>(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Mixes the position of a 4x4 block into a pseudo-random number, the same for all 16 pixels
      // of the block and the same in each run.
      uint32_t n = (x / 4) * 0x9E3779B1u ^ (y / 4) * 0x85EBCA77u;
      n ^= n >> 15;
      n *= 0x2C1B3C6Du;
      n ^= n >> 12;
      uint8_t* p = &(*pixels)[(size_t{y} * w + x) * 4];
      // The wave lies between 32 and 160, and the noise adds at most 63, so a channel reaches at
      // most 223 and does not wrap.
      const int wave = int(96 + 64 * std::sin(x * 0.01) * std::cos(y * 0.013));
      p[0] = static_cast<uint8_t>(wave + (n & 63));
      p[1] = static_cast<uint8_t>(wave + ((n >> 8) & 63));
      p[2] = static_cast<uint8_t>(wave + ((n >> 16) & 63));
      p[3] = 255;
    }
  slot = std::move(pixels);
  return slot;
}

}  // namespace

void SetDesktopBusy(bool busy) {
  Change([&](State& s) {
    // Setting the value it already has writes nothing, so generation stays and no waiter wakes.
    if (s.busy == busy) return false;
    s.busy = busy;
    return true;
  });
}

bool DesktopBusy() { return Load().busy; }

void PaintBusyScene(uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height) {
  if (!bgra || width == 0 || height == 0 || pitch < width * 4) return;
  const auto picture = BusyPicture(width, height);
  const size_t stride = size_t{width + kBusyMargin} * 4;
  // Frame 100 starts at column 700 % 512 = 188 and row 300. The steps of 7 and 3 pixels make the
  // window move diagonally and wrap at the margin.
  const size_t ox = (frame * 7) % kBusyMargin, oy = (frame * 3) % kBusyMargin;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(bgra + static_cast<size_t>(y) * pitch, picture->data() + (oy + y) * stride + ox * 4, size_t{width} * 4);
  // Painted last, because the scene covers the corner where the counter goes.
  PaintCounter(frame, bgra, pitch, width, height);
}

void PaintDesktopFrame(const Display& d, uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width,
                       uint32_t height) {
  // The flag is read from the file for each frame, so a switch made by another process shows on
  // the next frame.
  if (DesktopBusy())
    PaintBusyScene(frame, bgra, pitch, width, height);
  else
    PaintDesktop(d, frame, bgra, pitch, width, height);
}

void PaintDesktop(const Display& d, uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height) {
  if (!bgra || width == 0 || height == 0 || pitch < width * 4) return;
  // The colour comes from the display's name and monitor id, so a display keeps its colour across
  // runs.
  uint32_t h = Fnv1a32(d.deviceName + "|" + d.monitorId);
  uint8_t base[3] = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};

  // Background: the display's colour with a gentle horizontal ramp.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  for (uint32_t x = 0; x < width; ++x) {
    // Runs from 0 to 63 across the width. With half the base colour, at most 127, the sum stays at
    // or below 190 and cannot wrap.
    uint8_t ramp = static_cast<uint8_t>(x * 64 / width);
    for (int c = 0; c < 3; ++c) row[x * 4 + c] = static_cast<uint8_t>(base[c] / 2 + ramp);
    row[x * 4 + 3] = 255;
  }
  for (uint32_t y = 0; y < height; ++y) std::memcpy(bgra + static_cast<size_t>(y) * pitch, row.data(), row.size());

  // A block that walks across and down the screen, one step per frame.
  uint32_t side = std::max<uint32_t>(1, std::min(width, height) / 8);
  // The number of positions at which the block still fits. At 1920x1080 the side is 135, so there
  // are 1786 across and 946 down.
  uint32_t spanX = width - std::min(width, side) + 1, spanY = height - std::min(height, side) + 1;
  uint32_t bx = static_cast<uint32_t>((frame * 8) % spanX);
  // The division counts finished passes across, and each one moves the block down by its own
  // height. At 1920x1080 frame 223 is at (1784, 0) and frame 224 at (6, 135).
  uint32_t by = static_cast<uint32_t>((frame * 8 / spanX * side) % spanY);
  for (uint32_t y = by; y < std::min(height, by + side); ++y) {
    for (uint32_t x = bx; x < std::min(width, bx + side); ++x) {
      uint8_t* p = bgra + static_cast<size_t>(y) * pitch + x * 4;
      p[0] = static_cast<uint8_t>(~base[0]);
      p[1] = static_cast<uint8_t>(~base[1]);
      p[2] = static_cast<uint8_t>(~base[2]);
      p[3] = 255;
    }
  }

  // Comes after the block, which covers this corner at frame 0.
  PaintCounter(frame, bgra, pitch, width, height);
}

void PaintCounter(uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height) {
  // The counter: column i carries bit i, white for 1, in the top four rows and
  // its complement in the bottom four.
  if (width < kBarWidth || height < kBarHeight) return;
  // Frame 5 makes columns 0 and 2 white in the upper rows and black in the lower ones. The callers
  // have already checked the pointer and the pitch.
  for (uint32_t y = 0; y < kBarHeight; ++y) {
    for (uint32_t x = 0; x < kBarWidth; ++x) {
      bool bit = (frame >> x) & 1;
      bool white = y < kBarHeight / 2 ? bit : !bit;
      uint8_t* p = bgra + static_cast<size_t>(y) * pitch + x * 4;
      p[0] = p[1] = p[2] = white ? 255 : 0;
      p[3] = 255;
    }
  }
}

std::optional<uint64_t> ReadFrameCounter(const uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height) {
  if (!bgra || width < kBarWidth || height < kBarHeight || pitch < width * 4) return std::nullopt;
  uint64_t frame = 0;
  for (uint32_t x = 0; x < kBarWidth; ++x) {
    int bit = -1;
    for (uint32_t y = 0; y < kBarHeight; ++y) {
      const uint8_t* p = bgra + static_cast<size_t>(y) * pitch + x * 4;
      // Just pure black and pure white are accepted, so a picture altered by scaling or lossy
      // coding gives no number instead of a wrong one.
      bool white = p[0] == 255 && p[1] == 255 && p[2] == 255;
      bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
      if (!white && !black) return std::nullopt;
      // The lower rows are read inverted, so all eight must agree. An all-black corner gives 0
      // above and 1 below and is refused, not taken for frame 0.
      int value = (y < kBarHeight / 2) ? white : !white;
      if (bit >= 0 && value != bit) return std::nullopt;
      bit = value;
    }
    if (bit) frame |= uint64_t{1} << x;
  }
  return frame;
}

void SetDesktopStill(bool still) {
  Change([&](State& s) {
    if (s.still == still) return false;
    s.still = still;
    return true;
  });
}

bool DesktopStill() { return Load().still; }

// Each call saves, so generation rises and WaitForChange wakes; the displays stay the same, so
// WaitForConfigChange waits on.
void RequestRedraw() {
  Change([](State& s) {
    ++s.redraws;
    return true;
  });
}

uint64_t RedrawRequests() { return Load().redraws; }

// ---- pointer ----

namespace {

Cursor ReadCursorAs(bool withShape) {
  if (DesktopBackend() == Desktop::X11) {
    // Between answers of the server the last cursor read stands.
    static std::mutex mu;
    static Cursor last = DefaultCursor();
    // Kept apart from the full cursor, so a read without the shape does not disturb the bits held
    // for ReadCursor.
    static Cursor lastPlace = [] {
      Cursor c = DefaultCursor();
      c.shape.bits.clear();
      return c;
    }();
    std::lock_guard lock(mu);
    Cursor& kept = withShape ? last : lastPlace;
    x11::ReadPointer(&kept, withShape);
    return kept;
  }
  Cursor c = DesktopBackend() == Desktop::Mutter ? mutter::ReadCursor(withShape) : ReadCursorState().cursor;
  // Just the pixels are cleared; the shape's other fields stay as they were read, its id among
  // them.
  if (!withShape) c.shape.bits.clear();
  return c;
}

}  // namespace

Cursor ReadCursor() { return ReadCursorAs(true); }

Cursor ReadCursorPlace() { return ReadCursorAs(false); }

void MoveCursor(int32_t x, int32_t y) {
  if (DesktopBackend() == Desktop::X11) {
    x11::WarpPointer(x, y);
    return;
  }
  // mutter moves its pointer itself; only one on this process's monitor can be put there.
  if (DesktopBackend() == Desktop::Mutter) {
    mutter::MoveCursor(x, y);
    return;
  }
  ChangeCursor([&](CursorState& s) {
    // A move to the same place is not saved, so the cursor's sequence does not rise for it.
    if (s.cursor.x == x && s.cursor.y == y) return false;
    s.cursor.x = x;
    s.cursor.y = y;
    return true;
  });
}

void ShowCursor(bool visible) {
  if (DesktopBackend() == Desktop::X11) {
    x11::ShowPointer(visible);
    return;
  }
  // Nothing is done on GNOME, so the pointer's visibility stays as mutter has it.
  if (DesktopBackend() == Desktop::Mutter) return;
  ChangeCursor([&](CursorState& s) {
    if (s.cursor.visible == visible) return false;
    s.cursor.visible = visible;
    return true;
  });
}

void SetCursorShape(CursorShape shape) {
  ChangeCursor([&](CursorState& s) {
    // An id set by the caller is replaced. LoadCursor tells cached shapes apart by id, so new bits
    // under an old id would not be seen.
    shape.id = s.nextShapeId++;
    // Brings the bits to exactly pitch times height, cutting what is over and filling what is
    // short with zeros: 128 by 32 gives 4096 bytes.
    shape.bits.resize(static_cast<size_t>(shape.pitch) * shape.height);
    s.cursor.shape = std::move(shape);
    return true;
  });
}

}  // namespace platform::display
