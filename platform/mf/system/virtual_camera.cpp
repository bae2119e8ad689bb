/*
 * Keeps virtual camera registrations in one JSON file and hands out objects that add, change and
 * remove entries there. MFCreateVirtualCamera checks its arguments and looks for a matching entry;
 * the object carries that entry's link, or none until Start finds or adds one. Start, Stop, Remove
 * and the shutdown of a session camera take the object's mutex, then the folder lock, read the
 * file afresh, change the list and write it back whole. No list stays in memory between calls, so
 * the file is the state that objects and processes share.
 */
#include "platform/mf/system/virtual_camera.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <sodium.h>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/mf/system/startup.h"

namespace platform::mf {

namespace {

using Json = nlohmann::json;

std::filesystem::path StoreFolder() { return SystemPath("media"); }
std::filesystem::path StoreFile() { return StoreFolder() / "virtual_cameras.json"; }

bool IsAdmin(const security::Identity& who) {
  return std::find(who.sids.begin(), who.sids.end(), security::kSidAdministrators) != who.sids.end();
}
std::string OwnerSid(const security::Identity& who) { return who.sids.empty() ? std::string() : who.sids.front(); }

// Signal 0 delivers nothing and just tests that the process exists; EPERM means it exists but may
// not be signalled by this one. Zero and negative pids are refused first because kill would take
// them as process groups.
bool ProcessAlive(int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

struct Entry {
  VirtualCameraInfo info;
  int64_t ownerPid = 0;  // session cameras only
};

// Leaves out malformed entries and session cameras whose process has ended. Callers that change
// the list write back what this returned, so the entries left out also disappear from the file at
// the next write.
std::vector<Entry> ReadEntries() {
  std::vector<Entry> out;
  auto j = ReadJson(StoreFile());
  if (!j || !j->contains("cameras") || !(*j)["cameras"].is_array()) return out;
  for (const Json& c : (*j)["cameras"]) {
    if (!c.is_object()) continue;
    auto str = [&](const char* k) { return c.contains(k) && c[k].is_string() ? c[k].get<std::string>() : std::string(); };
    // A missing or non-integer value becomes -1, which fails the lifetime and access checks below
    // and counts as a dead process.
    auto num = [&](const char* k) { return c.contains(k) && c[k].is_number_integer() ? c[k].get<int64_t>() : -1; };
    Entry e;
    e.info.symbolicLink = str("link");
    e.info.friendlyName = str("name");
    e.info.sourceId = str("source");
    e.info.ownerSid = str("owner");
    const int64_t lifetime = num("lifetime");
    const int64_t access = num("access");
    e.ownerPid = num("pid");
    if (e.info.symbolicLink.empty() || e.info.friendlyName.empty() || !com::ParseGuid(e.info.sourceId) ||
        (lifetime != 0 && lifetime != 1) || (access != 0 && access != 1))
      continue;
    e.info.lifetime = static_cast<MFVirtualCameraLifetime>(lifetime);
    e.info.access = static_cast<MFVirtualCameraAccess>(access);
    // Only an explicit false disables a camera; an entry without the field, or with another type
    // in it, reads as enabled.
    e.info.enabled = !(c.contains("enabled") && c["enabled"].is_boolean() && !c["enabled"].get<bool>());
    if (e.info.lifetime == MFVirtualCameraLifetime_Session && !ProcessAlive(e.ownerPid)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

bool WriteEntries(const std::vector<Entry>& entries) {
  Json cams = Json::array();
  for (const Entry& e : entries) {
    Json c = {{"link", e.info.symbolicLink}, {"name", e.info.friendlyName}, {"source", e.info.sourceId},
              {"lifetime", int(e.info.lifetime)}, {"access", int(e.info.access)}, {"owner", e.info.ownerSid},
              {"enabled", e.info.enabled}};
    // A system camera is stored without a pid, since its entry does not depend on a running
    // process.
    if (e.info.lifetime == MFVirtualCameraLifetime_Session) c["pid"] = e.ownerPid;
    cams.push_back(std::move(c));
  }
  return WriteJson(StoreFile(), Json{{"cameras", cams}});
}

std::string NewSymbolicLink() {
  com::Guid g;
  randombytes_buf(&g, sizeof g);
  return "\\\\?\\SWD#VCAMDEVAPI#" + com::GuidText(g);
}

// Source ids are compared as parsed ids, not as text. The owner counts only for current-user
// cameras, so two administrators who pass the same all-users arguments get the same registration.
bool SameArguments(const VirtualCameraInfo& a, const VirtualCameraInfo& b) {
  return a.friendlyName == b.friendlyName && com::ParseGuid(a.sourceId) == com::ParseGuid(b.sourceId) &&
         a.lifetime == b.lifetime && a.access == b.access &&
         (a.access == MFVirtualCameraAccess_AllUsers || a.ownerSid == b.ownerSid);
}

class VirtualCamera final : public AttributesObject<IMFVirtualCamera> {
 public:
  VirtualCamera(VirtualCameraInfo args, std::string link) : args_(std::move(args)), link_(std::move(link)) {}

  HResult Start(IMFAsyncCallback* callback) override {
    // StartLocked has released the mutex and the folder lock by the time it returns, so the
    // callback is invoked with neither held. If no result object can be made, the callback is
    // skipped and the caller still gets the outcome.
    HResult hr = StartLocked();
    if (callback) {
      ComPtr<IMFAsyncResult> result;
      if (Succeeded(MFCreateAsyncResult(nullptr, callback, nullptr, result.Put()))) {
        result->SetStatus(hr);
        MFInvokeCallback(result.Get());
      }
    }
    return hr;
  }

  HResult Stop() override {
    std::lock_guard lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    HResult hr = CheckAccess();
    if (Failed(hr)) return hr;
    return Update([](Entry& e) { e.info.enabled = false; });
  }

  HResult Remove() override {
    std::lock_guard lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    HResult hr = CheckAccess();
    if (Failed(hr)) return hr;
    // The link is empty when creation found no matching entry and Start has not run yet.
    if (link_.empty()) return E_NOTFOUND;
    DirLock dirLock(StoreFolder());
    auto entries = ReadEntries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.info.symbolicLink == link_; });
    if (it == entries.end()) return E_NOTFOUND;
    entries.erase(it);
    if (!WriteEntries(entries)) return HResultFromWin32(ERROR_CANT_ACCESS_FILE);
    link_.clear();
    // Set directly instead of through ShutdownLocked, as the entry is already erased. On a failed
    // write neither field changes, so Remove can be tried again.
    shutdown_ = true;
    return S_OK;
  }

  HResult Shutdown() override {
    std::lock_guard lock(mutex_);
    ShutdownLocked();
    return S_OK;
  }

 protected:
  void OnFinalRelease() override {
    {
      std::lock_guard lock(mutex_);
      // The inner block ends before the delete because the mutex is a member and must be unlocked
      // before it is destroyed.
      ShutdownLocked();
    }
    delete this;
  }

 private:
  // Checked again on each Start, Stop and Remove, not just at creation, against the identity
  // current at that call.
  HResult CheckAccess() const {
    if (args_.access == MFVirtualCameraAccess_AllUsers && !IsAdmin(security::CurrentIdentity())) return E_ACCESSDENIED;
    return S_OK;
  }

  HResult StartLocked() {
    std::lock_guard lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    HResult hr = CheckAccess();
    if (Failed(hr)) return hr;
    // Held from the read to the write, so that a change made by another holder of the lock in
    // between is not overwritten by a stale list.
    DirLock dirLock(StoreFolder());
    auto entries = ReadEntries();
    // The registration this object stands for, or one another object made with the same
    // arguments meanwhile.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      // Arguments decide only while the link is unknown; after that the link alone does, so the
      // object stays with its own registration even if another has equal arguments.
      return link_.empty() ? SameArguments(e.info, args_) : e.info.symbolicLink == link_;
    });
    if (it != entries.end()) {
      it->info.enabled = true;
      link_ = it->info.symbolicLink;
    } else {
      Entry e;
      e.info = args_;
      // A known link whose entry has gone from the file is used again, so the camera comes back
      // under the link it had before.
      e.info.symbolicLink = link_.empty() ? NewSymbolicLink() : link_;
      e.info.enabled = true;
      e.ownerPid = ::getpid();
      entries.push_back(e);
      link_ = e.info.symbolicLink;
    }
    if (!WriteEntries(entries)) return HResultFromWin32(ERROR_CANT_ACCESS_FILE);
    return S_OK;
  }

  // Applies one change to this object's entry and saves the list. The caller must hold the mutex
  // and have checked shutdown and access already.
  template <class F>
  HResult Update(F change) {
    if (link_.empty()) return E_NOTFOUND;
    DirLock dirLock(StoreFolder());
    auto entries = ReadEntries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.info.symbolicLink == link_; });
    if (it == entries.end()) return E_NOTFOUND;
    change(*it);
    return WriteEntries(entries) ? S_OK : HResultFromWin32(ERROR_CANT_ACCESS_FILE);
  }

  // Needs the mutex held. The flag makes a second call do nothing, as when the final release
  // follows an explicit Shutdown or a Remove. System cameras keep their entry; a session camera's
  // entry is erased by link.
  void ShutdownLocked() {
    if (shutdown_) return;
    shutdown_ = true;
    if (args_.lifetime != MFVirtualCameraLifetime_Session || link_.empty()) return;
    DirLock dirLock(StoreFolder());
    auto entries = ReadEntries();
    std::erase_if(entries, [&](const Entry& e) { return e.info.symbolicLink == link_; });
    WriteEntries(entries);
  }

  std::mutex mutex_;
  const VirtualCameraInfo args_;
  std::string link_;  // of the registration this object stands for; empty before Start
  bool shutdown_ = false;
};

}  // namespace

HResult MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime, MFVirtualCameraAccess access,
                              const char* friendlyName, const char* sourceId, const Guid* categories,
                              uint32_t categoryCount, IMFVirtualCamera** camera) {
  if (!camera) return E_POINTER;
  *camera = nullptr;
  if (type != MFVirtualCameraType_SoftwareCameraSource) return E_INVALIDARG;
  if (lifetime != MFVirtualCameraLifetime_Session && lifetime != MFVirtualCameraLifetime_System) return E_INVALIDARG;
  if (access != MFVirtualCameraAccess_CurrentUser && access != MFVirtualCameraAccess_AllUsers) return E_INVALIDARG;
  if (!friendlyName || !*friendlyName || !sourceId) return E_INVALIDARG;
  const std::string source(sourceId);
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters, so an id without braces is refused
  // by its length.
  if (source.size() != 38 || !com::ParseGuid(source)) return E_INVALIDARG;
  if (categoryCount && !categories) return E_INVALIDARG;
  if (!MFStarted()) return MF_E_PLATFORM_NOT_INITIALIZED;
  const security::Identity& who = security::CurrentIdentity();
  if (access == MFVirtualCameraAccess_AllUsers && !IsAdmin(who)) return E_ACCESSDENIED;

  VirtualCameraInfo args;
  args.friendlyName = friendlyName;
  args.sourceId = source;
  args.lifetime = lifetime;
  args.access = access;
  args.ownerSid = OwnerSid(who);
  std::string link;
  // A match lets Stop and Remove work on this object without a Start. The look is taken without
  // the folder lock; Start searches again under it, so an equal camera registered in the meantime
  // is still found.
  for (const Entry& e : ReadEntries()) {
    if (SameArguments(e.info, args)) {
      link = e.info.symbolicLink;
      break;
    }
  }
  *camera = new (std::nothrow) VirtualCamera(std::move(args), std::move(link));
  return *camera ? S_OK : E_OUTOFMEMORY;
}

std::vector<VirtualCameraInfo> ListVirtualCameras() {
  std::vector<VirtualCameraInfo> out;
  for (Entry& e : ReadEntries()) out.push_back(std::move(e.info));
  return out;
}

// Disabled cameras are included; a caller that wants running ones must look at the enabled field.
std::vector<VirtualCameraInfo> VisibleVirtualCameras(const security::Identity& who) {
  std::vector<VirtualCameraInfo> out;
  const std::string sid = OwnerSid(who);
  for (Entry& e : ReadEntries())
    if (e.info.access == MFVirtualCameraAccess_AllUsers || e.info.ownerSid == sid) out.push_back(std::move(e.info));
  return out;
}

}  // namespace platform::mf
