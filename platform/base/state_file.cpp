#include "platform/base/state_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/atomic_file.h"

namespace platform {
namespace {

constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Files read whose objects are kept; past this the kept ones are dropped.
constexpr size_t kMaxKept = 64;

struct Kept {
  uint64_t version = 0;
  std::optional<nlohmann::json> object;
};

// The process's inotify watches on the folders of the files asked for, and the objects read.
struct Watches {
  std::mutex mu;
  int fd = -1;
  std::chrono::steady_clock::time_point retryAt{};
  std::unordered_map<std::string, int> folders;                 // folder -> watch
  std::unordered_map<int, std::vector<std::string>> byWatch;  // one folder may go by several names
  std::unordered_map<std::string, uint64_t> versions;           // file -> version
  std::unordered_map<std::string, Kept> kept;                   // file -> object read
  // Folders not there yet -> the watch of the nearest one above that is: what is made there
  // may be the folder.
  std::unordered_map<std::string, int> absent;
  uint64_t next = 0;

  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    folders.clear();
    byWatch.clear();
    versions.clear();
    kept.clear();
    absent.clear();
  }

  // A forked child shares the parent's inotify file: each would take the other's events. The
  // child closes its copy at once (nothing more is safe between fork and exec) and forgets the
  // parent's watches when it goes on to use them.
  bool forked = false;
  void ClosedAfterFork() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    forked = true;
  }

  void Moved(const std::string& file) {
    if (auto it = versions.find(file); it != versions.end()) it->second = ++next;
  }

  // The absent folders the test picks stop being taken as absent: their files are read afresh.
  template <typename Pick>
  void Appeared(Pick pick) {
    for (auto it = absent.begin(); it != absent.end();) {
      if (!pick(*it)) {
        ++it;
        continue;
      }
      const std::string prefix = it->first + "/";
      for (auto& v : versions)
        if (v.first.starts_with(prefix)) v.second = ++next;
      it = absent.erase(it);
    }
  }

  // Under mu: the watch of the folder, registered under that name.
  void Register(const std::string& folder, int watch) {
    folders[folder] = watch;
    auto& names = byWatch[watch];
    if (std::find(names.begin(), names.end(), folder) == names.end()) names.push_back(folder);
  }

  // Under mu: watches the nearest folder above one that is not there; false when none can be.
  bool AwaitFolder(const std::string& folder) {
    std::filesystem::path up(folder);
    while (up.has_relative_path()) {
      up = up.parent_path();
      const std::string name = up.string();
      if (auto it = folders.find(name); it != folders.end()) {
        absent[folder] = it->second;
        return true;
      }
      const int watch = ::inotify_add_watch(fd, name.c_str(), kWatchMask);
      if (watch >= 0) {
        Register(name, watch);
        // Made before this watch began: nothing will tell of it.
        if (::access(folder.c_str(), F_OK) == 0) return false;
        absent[folder] = watch;
        return true;
      }
      if (errno != ENOENT && errno != ENOTDIR) return false;
    }
    return false;
  }

  void Forget(int watch) {
    auto it = byWatch.find(watch);
    if (it == byWatch.end()) return;
    for (const std::string& folder : it->second) {
      folders.erase(folder);
      const std::string prefix = folder + "/";
      Appeared([&](const auto& a) { return a.second == watch; });
      std::erase_if(versions, [&](const auto& v) { return v.first.starts_with(prefix); });
      std::erase_if(kept, [&](const auto& k) { return k.first.starts_with(prefix); });
    }
    byWatch.erase(it);
  }

  void Drain() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          for (auto& v : versions) v.second = ++next;
          absent.clear();
          continue;
        }
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          // The folder went or moved: its files are read afresh under a new watch.
          if (!(e->mask & IN_IGNORED)) ::inotify_rm_watch(fd, e->wd);
          Forget(e->wd);
          continue;
        }
        if (e->len == 0) continue;
        auto it = byWatch.find(e->wd);
        if (it == byWatch.end()) continue;
        for (const std::string& folder : it->second) {
          const std::string made = folder + "/" + e->name;
          Moved(made);
          if (!absent.empty())
            Appeared([&](const auto& a) {
              return a.second == e->wd && (a.first == made || a.first.starts_with(made + "/"));
            });
        }
      }
    }
  }

  // Under mu.
  uint64_t Version(const std::filesystem::path& file) {
    if (forked) {
      forked = false;
      Reset();
      retryAt = {};
    }
    if (fd < 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now < retryAt) return 0;
      fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      // Out of inotify instances: read the files plainly for a while.
      if (fd < 0) {
        retryAt = now + std::chrono::seconds(1);
        return 0;
      }
    }
    Drain();
    const std::filesystem::path normal = std::filesystem::absolute(file).lexically_normal();
    const std::string folder = normal.parent_path().string();
    const std::string key = normal.string();
    if (!folders.contains(folder) && !absent.contains(folder)) {
      const int watch = ::inotify_add_watch(fd, folder.c_str(), kWatchMask);
      if (watch < 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || !AwaitFolder(folder)) return 0;
      } else {
        Register(folder, watch);
      }
      versions[key] = ++next;
    }
    auto [it, added] = versions.try_emplace(key, 0);
    if (added) it->second = ++next;
    return it->second;
  }
};

Watches& W() {
  static Watches* w = [] {
    auto* made = new Watches;
    ::pthread_atfork([] { W().mu.lock(); }, [] { W().mu.unlock(); },
                     [] {
                       W().ClosedAfterFork();
                       W().mu.unlock();
                     });
    return made;
  }();
  return *w;
}

std::optional<nlohmann::json> ReadObject(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

DirLock::DirLock(const std::filesystem::path& dir)
    : fd_(::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t FileVersion(const std::filesystem::path& file) {
  Watches& w = W();
  std::lock_guard lock(w.mu);
  return w.Version(file);
}

std::optional<nlohmann::json> ReadJson(const std::filesystem::path& file) {
  Watches& w = W();
  std::string key;
  uint64_t version = 0;
  {
    std::lock_guard lock(w.mu);
    version = w.Version(file);
    if (version != 0) {
      key = std::filesystem::absolute(file).lexically_normal().string();
      if (auto it = w.kept.find(key); it != w.kept.end() && it->second.version == version) return it->second.object;
    }
  }
  // Read after the version was taken: a change from here on moves it again.
  std::optional<nlohmann::json> object = ReadObject(file);
  if (version != 0) {
    std::lock_guard lock(w.mu);
    if (w.kept.size() >= kMaxKept && !w.kept.contains(key)) w.kept.clear();
    w.kept[key] = Kept{version, object};
  }
  return object;
}

bool WriteJson(const std::filesystem::path& file, const nlohmann::json& j) { return WriteFileAtomic(file, j.dump(2)); }

}  // namespace platform
