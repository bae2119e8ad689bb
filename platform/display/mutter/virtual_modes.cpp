/*
 * Lets one process ask the process that owns a virtual monitor for another mode, with a JSON file
 * as the channel between them. AskVirtualMode raises the entry's serial, stores the mode and polls
 * until answered equals that serial; VirtualModeServer's thread in the owner sees the file change,
 * runs apply_ and writes the result back. The modes on offer go the other way in the same entry,
 * from Offer to OfferedModes. Every change reads, edits and writes the file under the folder's
 * lock through ChangeAsks, while plain reads take no lock.
 */
#include "platform/display/mutter/virtual_modes.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/display/topology_internal.h"

namespace platform::display::mutter {
namespace {

std::filesystem::path Folder() { return SystemPath("display/mutter"); }
std::filesystem::path AsksFile() { return Folder() / "modes.json"; }

// { connector: { "owner", "serial", "mode": [w, h, rate], "answered", "ok", "why" } }
nlohmann::json Asks() {
  const auto j = ReadJson(AsksFile());
  return j && j->is_object() ? *j : nlohmann::json::object();
}

// A field that is a whole number (0 when it is missing or anything else).
uint64_t Whole(const nlohmann::json& e, const char* key) {
  const auto it = e.find(key);
  return it != e.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

uint32_t OwnerOf(const nlohmann::json& e) {
  const uint64_t pid = Whole(e, "owner");
  return pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
}

// Under the folder's lock: change the entry of connector; entries of owners that ended go.
template <typename F>
void ChangeAsks(F&& change) {
  DirLock lock(Folder());
  nlohmann::json all = Asks();
  for (auto it = all.begin(); it != all.end();) {
    if (!it->is_object() || !detail::ProcessAlive(OwnerOf(*it)))
      it = all.erase(it);
    else
      ++it;
  }
  change(all);
  WriteJson(AsksFile(), all);
}

std::string ModeText(const Mode& m) {
  return std::to_string(m.width) + " x " + std::to_string(m.height) + " at " + std::to_string(m.refreshHz) + " Hz";
}

// [width, height, rate] of whole numbers in range; none otherwise.
std::optional<Mode> ModeFrom(const nlohmann::json& j) {
  if (!j.is_array() || j.size() != 3) return std::nullopt;
  // [1920, 1080, 60] passes; 60.0, -1 or 16385 in any place gives none. A rate of 0 is let through
  // below, a width or height of 0 is not.
  for (const auto& v : j)
    if (!v.is_number_unsigned() || v.get<uint64_t>() > 16384) return std::nullopt;
  Mode m;
  m.width = j[0].get<uint32_t>();
  m.height = j[1].get<uint32_t>();
  m.refreshHz = j[2].get<uint32_t>();
  if (m.width == 0 || m.height == 0 || m.refreshHz > 1000) return std::nullopt;
  return m;
}

nlohmann::json ModesJson(const std::vector<Mode>& modes) {
  nlohmann::json out = nlohmann::json::array();
  for (const Mode& m : modes) out.push_back({m.width, m.height, m.refreshHz});
  return out;
}

}  // namespace

// None means no usable entry of this owner; an empty list means the owner has an entry whose
// offered modes are none or all malformed.
std::optional<std::vector<Mode>> OfferedModes(const std::string& connector, uint32_t ownerPid) {
  const nlohmann::json all = Asks();
  const auto it = all.find(connector);
  if (it == all.end() || !it->is_object() || OwnerOf(*it) != ownerPid) return std::nullopt;
  const auto offered = it->find("offered");
  if (offered == it->end() || !offered->is_array() || offered->size() > 512) return std::nullopt;
  std::vector<Mode> out;
  for (const auto& m : *offered)
    if (const auto mode = ModeFrom(m)) out.push_back(*mode);
  return out;
}

bool AskVirtualMode(const std::string& connector, uint32_t ownerPid, const Mode& mode, uint32_t ms,
                    std::string* why) {
  if (connector.empty() || !detail::ProcessAlive(ownerPid)) {
    *why = "the virtual monitor's owner is gone";
    return false;
  }
  uint64_t serial = 0;
  ChangeAsks([&](nlohmann::json& all) {
    nlohmann::json& e = all[connector];
    if (!e.is_object() || OwnerOf(e) != ownerPid) e = nlohmann::json::object();
    // An entry without a serial starts at 1. One last answered at 3 becomes 4, and the old answer
    // stays in the entry without matching until the owner writes answered = 4.
    serial = Whole(e, "serial") + 1;
    e["owner"] = ownerPid;
    e["serial"] = serial;
    e["mode"] = nlohmann::json::array({mode.width, mode.height, mode.refreshHz});
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const nlohmann::json all = Asks();
    const auto it = all.find(connector);
    // Looked at before the owner's life and the deadline, so an answer that came in the last pause
    // still counts, and even ms = 0 reads the file once.
    if (it != all.end() && it->is_object() && Whole(*it, "answered") == serial) {
      const auto ok = it->find("ok");
      if (ok != it->end() && ok->is_boolean() && ok->get<bool>()) return true;
      const auto said = it->find("why");
      *why = said != it->end() && said->is_string() ? said->get<std::string>()
                                                    : std::string("the virtual monitor's owner refused the mode");
      return false;
    }
    if (!detail::ProcessAlive(ownerPid)) {
      *why = "the virtual monitor's owner is gone";
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      *why = "the virtual monitor's owner did not show " + ModeText(mode) + " in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

VirtualModeServer::VirtualModeServer(std::string connector, std::vector<Mode> offered,
                                     std::function<bool(const Mode&, std::string*)> apply)
    : connector_(std::move(connector)), apply_(std::move(apply)) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Offer(offered);
  thread_ = std::thread([this] { Run(); });
}

VirtualModeServer::~VirtualModeServer() {
  // Set before the wake, so the thread finds it when poll returns. The join precedes closing
  // wake_, which Run polls, and removing the entry, which Run could otherwise write again.
  stop_ = true;
  if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
  // Its asks and modes go with it.
  const uint32_t self = static_cast<uint32_t>(::getpid());
  ChangeAsks([&](nlohmann::json& all) {
    const auto it = all.find(connector_);
    if (it != all.end() && it->is_object() && OwnerOf(*it) == self) all.erase(it);
  });
}

void VirtualModeServer::Offer(const std::vector<Mode>& offered) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  ChangeAsks([&](nlohmann::json& all) {
    nlohmann::json& e = all[connector_];
    // An entry of this process keeps its serial, mode and answer, so an ask in progress survives a
    // new offer.
    if (!e.is_object() || OwnerOf(e) != self) e = {{"owner", self}};
    e["offered"] = ModesJson(offered);
  });
}

void VirtualModeServer::Run() {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  uint64_t version = 0;
  auto lastRead = std::chrono::steady_clock::time_point{};
  // Woken by a file written or put into the asks' folder (or the stop), and at least every half
  // second; without a watch it looks every 50 ms.
  int watch = wake_ >= 0 ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  if (watch >= 0 && ::inotify_add_watch(watch, Folder().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ::close(watch);
    watch = -1;
  }
  while (!stop_) {
    if (watch >= 0) {
      pollfd fds[2] = {{watch, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, 500);
      alignas(inotify_event) char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
      if (stop_) break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The file again when it changed, or every half second where its folder is not watched.
    const uint64_t now = FileVersion(AsksFile());
    const auto at = std::chrono::steady_clock::now();
    // Suppose version 7 was read at 0 s: a wake at 0.5 s that finds 7 is skipped, one that finds 8
    // reads at once, and from 5 s on the file is read again even at 7.
    if (now != 0 && now == version && at - lastRead < std::chrono::seconds(5)) continue;
    if (now == 0 && at - lastRead < std::chrono::milliseconds(500)) continue;
    // This version was fetched before the read, so a write that lands in between shows up as a new
    // one next time.
    version = now;
    lastRead = at;
    const nlohmann::json all = Asks();
    const auto it = all.find(connector_);
    if (it == all.end() || !it->is_object() || OwnerOf(*it) != self) continue;
    const uint64_t serial = Whole(*it, "serial");
    // Serial 0 is an entry that only Offer made. The second test also stops the wake caused by
    // this thread's own answer.
    if (serial == 0 || Whole(*it, "answered") == serial) continue;
    bool ok = false;
    std::string why;
    const auto asked = it->find("mode");
    const std::optional<Mode> mode = asked == it->end() ? std::nullopt : ModeFrom(*asked);
    if (!mode)
      why = "the ask names no mode";
    else
      ok = apply_(*mode, &why);
    // apply_ ran without the folder's lock, so a newer ask may have come meanwhile. If serial 4
    // was applied and the entry now says 5, nothing is written and the next round takes 5.
    ChangeAsks([&](nlohmann::json& asks) {
      nlohmann::json& e = asks[connector_];
      if (!e.is_object() || Whole(e, "serial") != serial) return;
      e["answered"] = serial;
      e["ok"] = ok;
      e["why"] = why;
    });
  }
  if (watch >= 0) ::close(watch);
}

}  // namespace platform::display::mutter
