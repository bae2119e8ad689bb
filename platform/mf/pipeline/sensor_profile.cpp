/*
 * Holds sensor profiles in memory: a profile keeps a fixed id and constraints plus one filter
 * string per stream, and a collection keeps profiles whose ids differ. Filters are checked for
 * balanced parentheses when added and otherwise stored as plain text, without being parsed. Every
 * object has its own mutex. The collection asks profiles for their ids while holding its mutex, so
 * GetProfileId must not call back into the collection.
 */
#include "platform/mf/pipeline/sensor_profile.h"

#include <map>
#include <mutex>
#include <vector>

namespace platform::mf {

namespace {

// The depth may not fall below zero at any point, so order matters and not just the totals: ")("
// fails on its first character, while "((RES==))" goes 1, 2, 1, 0 and passes. An empty string
// passes too, which is why AddProfileFilter tests for it separately.
bool Balanced(const std::string& s) {
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0;
}

class SensorProfile final : public com::Object<IMFSensorProfile> {
 public:
  SensorProfile(const Guid& type, uint32_t index, std::string constraints) : constraints_(std::move(constraints)) {
    id_.Type = type;
    id_.Index = index;
  }
  HResult GetProfileId(SENSORPROFILEID* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HResult AddProfileFilter(uint32_t streamId, const char* filter) override {
    if (!filter) return E_POINTER;
    std::string f(filter);
    if (f.empty() || !Balanced(f)) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    filters_[streamId] = std::move(f);
    return S_OK;
  }
  HResult GetProfileFilter(uint32_t streamId, std::string* filter) override {
    if (!filter) return E_POINTER;
    std::lock_guard lock(mutex_);
    auto it = filters_.find(streamId);
    if (it == filters_.end()) return MF_E_NOT_FOUND;
    *filter = it->second;
    return S_OK;
  }
  HResult GetConstraints(std::string* constraints) override {
    if (!constraints) return E_POINTER;
    *constraints = constraints_;
    return S_OK;
  }

 private:
  // Written in the constructor and not afterwards, so GetProfileId reads it without the mutex.
  SENSORPROFILEID id_;
  const std::string constraints_;
  std::mutex mutex_;
  std::map<uint32_t, std::string> filters_;
};

class SensorProfileCollection final : public com::Object<IMFSensorProfileCollection> {
 public:
  uint32_t GetProfileCount() override {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(profiles_.size());
  }
  HResult GetProfile(uint32_t index, IMFSensorProfile** profile) override {
    if (!profile) return E_POINTER;
    *profile = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= profiles_.size()) return E_INVALIDARG;
    return profiles_[index].CopyTo(profile);
  }
  HResult AddProfile(IMFSensorProfile* profile) override {
    if (!profile) return E_POINTER;
    SENSORPROFILEID id;
    HResult hr = profile->GetProfileId(&id);
    if (Failed(hr)) return hr;
    std::lock_guard lock(mutex_);
    // The test and the insertion share one lock, so two threads cannot both add the same id.
    if (FindLocked(id)) return E_INVALIDARG;
    profiles_.emplace_back(profile);
    return S_OK;
  }
  HResult FindProfile(const SENSORPROFILEID* id, IMFSensorProfile** profile) override {
    if (!id || !profile) return E_POINTER;
    *profile = nullptr;
    std::lock_guard lock(mutex_);
    IMFSensorProfile* p = FindLocked(*id);
    if (!p) return MF_E_NOT_FOUND;
    // The reference is taken before the mutex is released; otherwise a concurrent removal could
    // free the profile first.
    p->AddRef();
    *profile = p;
    return S_OK;
  }
  void RemoveProfileByIndex(uint32_t index) override {
    std::lock_guard lock(mutex_);
    // An index past the end is ignored. After a removal the later profiles move down by one index.
    if (index < profiles_.size()) profiles_.erase(profiles_.begin() + index);
  }

 private:
  // The caller must hold mutex_, and the pointer returned is borrowed. Unused is not compared, and
  // a profile that fails to give its id is passed over.
  IMFSensorProfile* FindLocked(const SENSORPROFILEID& id) {
    for (const auto& p : profiles_) {
      SENSORPROFILEID other;
      if (Succeeded(p->GetProfileId(&other)) && other.Type == id.Type && other.Index == id.Index) return p.Get();
    }
    return nullptr;
  }
  std::mutex mutex_;
  std::vector<ComPtr<IMFSensorProfile>> profiles_;
};

}  // namespace

HResult MFCreateSensorProfile(const Guid& profileType, uint32_t profileIndex, const char* constraints,
                              IMFSensorProfile** profile) {
  // Null constraints are turned into an empty string below, because a std::string must not be
  // built from a null pointer.
  if (!profile) return E_POINTER;
  *profile = new (std::nothrow) SensorProfile(profileType, profileIndex, constraints ? constraints : "");
  return *profile ? S_OK : E_OUTOFMEMORY;
}

HResult MFCreateSensorProfileCollection(IMFSensorProfileCollection** collection) {
  if (!collection) return E_POINTER;
  *collection = new (std::nothrow) SensorProfileCollection;
  return *collection ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::mf
