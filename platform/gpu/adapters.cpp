/*
 * Keeps the graphics adapters in a JSON table and lets a device find out from it whether it has
 * been lost. A device remembers its adapter's luid and the epoch the entry had when the device was
 * made; GetDeviceRemovedReason loads the table again and compares. SetAdapters and LoseDevice end
 * devices by giving the entry a new epoch, so no list of live devices is needed. Both hold the
 * directory lock from Load to Save, so that neither loses the other's change or hands out the same
 * epoch twice.
 */
#include "platform/gpu/adapters.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"

namespace platform {
namespace {

using nlohmann::json;

constexpr uint64_t kStandInLuid = 0x0000000000012D4Full;
constexpr uint64_t kBasicRenderLuid = 0x000000000000B0A5ull;

// Serialises read-modify-write of the state file between processes.
// One adapter as stored: the public description plus the loss bookkeeping.
struct Entry {
  AdapterDesc desc;
  uint64_t epoch = 0;      // changes whenever the adapter's devices are ended
  HResult lossReason = 0;  // what devices of an older epoch report
};

struct Table {
  std::vector<Entry> entries;
  int defaultIndex = -1;
  // Has to stay above the epochs already handed out: a reused number would make a lost device look
  // live again.
  uint64_t nextEpoch = 1;
};

// Gives the same luids and epochs on every call, so a device made before the file exists still
// matches its entry after the first write, unless that write ends it.
Table StandInTable() {
  Table t;
  Entry e;
  e.desc = {kStandInLuid, "Stand-in Graphics Adapter", 0x1234, 0, 0, 0x5678, 2ull << 30, false};
  e.epoch = 1;
  t.entries.push_back(e);
  Entry basic;
  basic.desc = {kBasicRenderLuid, "Basic Render Driver", kBasicRenderVendorId, kAdapterFlagSoftware, 0, 0x8C, 0, false};
  basic.epoch = 2;
  t.entries.push_back(basic);
  t.defaultIndex = 0;
  t.nextEpoch = 3;
  return t;
}

// Read without creating anything; writers create the folder under their lock.
std::filesystem::path StateFile() { return SystemRoot() / "gpu" / "adapters.json"; }

Table Load() {
  auto j = ReadJson(StateFile());
  if (!j) return StandInTable();
  Table t;
  try {
    for (const auto& a : j->value("adapters", json::array())) {
      Entry e;
      e.desc.luid = a.value("luid", uint64_t{0});
      e.desc.description = a.value("description", std::string());
      e.desc.vendorId = a.value("vendorId", 0u);
      e.desc.flags = a.value("flags", 0u);
      e.desc.removedReason = static_cast<HResult>(a.value("removedReason", 0u));
      e.desc.deviceId = a.value("deviceId", 0u);
      e.desc.dedicatedVideoMemory = a.value("dedicatedVideoMemory", uint64_t{0});
      e.desc.indirectDisplay = a.value("indirectDisplay", false);
      e.epoch = a.value("epoch", uint64_t{0});
      e.lossReason = static_cast<HResult>(a.value("lossReason", 0u));
      t.entries.push_back(std::move(e));
    }
    t.defaultIndex = j->value("default", -1);
    t.nextEpoch = j->value("nextEpoch", uint64_t{1});
  } catch (const json::exception&) {
    return StandInTable();
  }
  // Callers test defaultIndex only for being negative before they index entries with it, so the
  // upper bound has to be enforced here.
  if (t.defaultIndex < 0 || t.defaultIndex >= static_cast<int>(t.entries.size())) t.defaultIndex = -1;
  return t;
}

// Result codes are stored as unsigned numbers, DXGI_ERROR_DEVICE_REMOVED (0x887A0005) as
// 2289696773, and Load casts them back.
void Save(const Table& t) {
  json adapters = json::array();
  for (const auto& e : t.entries) {
    adapters.push_back({{"luid", e.desc.luid},
                        {"description", e.desc.description},
                        {"vendorId", e.desc.vendorId},
                        {"flags", e.desc.flags},
                        {"removedReason", static_cast<uint32_t>(e.desc.removedReason)},
                        {"deviceId", e.desc.deviceId},
                        {"dedicatedVideoMemory", e.desc.dedicatedVideoMemory},
                        {"indirectDisplay", e.desc.indirectDisplay},
                        {"epoch", e.epoch},
                        {"lossReason", static_cast<uint32_t>(e.lossReason)}});
  }
  WriteJson(StateFile(), {{"adapters", adapters}, {"default", t.defaultIndex}, {"nextEpoch", t.nextEpoch}});
}

// The result points into t, so it is good only while t lives and its entries do not grow.
const Entry* Find(const Table& t, uint64_t luid) {
  for (const auto& e : t.entries)
    if (e.desc.luid == luid) return &e;
  return nullptr;
}

AdapterInfo InfoOf(const AdapterDesc& d) { return {d.luid, d.description, d.vendorId, d.flags}; }

}  // namespace

GpuDevice::GpuDevice(AdapterInfo adapter, uint64_t epoch) : adapter_(std::move(adapter)), epoch_(epoch) {}

HResult GpuDevice::GetDeviceRemovedReason() {
  // The first reason found is kept: the device stays lost even if its adapter comes back, and the
  // file is not read again.
  if (lost_ != 0) return lost_;
  Table t = Load();
  const Entry* e = Find(t, adapter_.luid);
  if (!e) {
    lost_ = DXGI_ERROR_DEVICE_REMOVED;
  } else if (e->epoch != epoch_) {
    // A device made at epoch 1 whose entry now has epoch 3 lands here and reports the reason
    // stored with the newer epoch.
    lost_ = e->lossReason != 0 ? e->lossReason : DXGI_ERROR_DEVICE_REMOVED;
  } else if (e->desc.removedReason != 0) {
    lost_ = e->desc.removedReason;
  }
  return lost_;
}

std::shared_ptr<GpuDevice> CreateDevice(int* hresult) { return CreateDeviceOnAdapter(0, hresult); }

std::shared_ptr<GpuDevice> CreateDeviceOnAdapter(uint64_t luid, int* hresult) {
  Table t = Load();
  auto fail = [&](HResult hr) {
    if (hresult) *hresult = hr;
    return std::shared_ptr<GpuDevice>();
  };
  const Entry* e = nullptr;
  if (luid == 0) {
    if (t.defaultIndex < 0) return fail(DXGI_ERROR_UNSUPPORTED);
    e = &t.entries[static_cast<size_t>(t.defaultIndex)];
  } else {
    e = Find(t, luid);
    if (!e) return fail(static_cast<HResult>(0x887A0002u));  // DXGI_ERROR_NOT_FOUND
  }
  if (e->desc.removedReason != 0) return fail(e->desc.removedReason);
  if (hresult) *hresult = S_OK;
  // The epoch comes from the same load as the checks above, so a loss that happens after that load
  // shows up as a mismatch on the device's first query.
  return std::make_shared<GpuDevice>(InfoOf(e->desc), e->epoch);
}

namespace gpu {

void SetAdapters(const std::vector<AdapterDesc>& adapters, int defaultIndex) {
  DirLock lock(SystemPath("gpu"));
  Table old = Load();
  Table t;
  // Carried over so that a luid that leaves the table and later returns gets a fresh epoch, and
  // its old devices stay lost.
  t.nextEpoch = old.nextEpoch;
  for (const auto& d : adapters) {
    Entry e;
    e.desc = d;
    const Entry* prev = Find(old, d.luid);
    // A known luid keeps its epoch unless this call is what removes it. For example, an adapter at
    // epoch 1 is removed and gets epoch 3; restored later, it keeps 3, so devices from epoch 1
    // still report the removal while new ones match.
    if (prev && !(d.removedReason != 0 && prev->desc.removedReason == 0)) {
      e.epoch = prev->epoch;
      e.lossReason = prev->lossReason;
    } else {
      // New to the table, or removed by this call: earlier devices under this luid are gone.
      e.epoch = t.nextEpoch++;
      e.lossReason = d.removedReason != 0 ? d.removedReason : DXGI_ERROR_DEVICE_REMOVED;
    }
    t.entries.push_back(std::move(e));
  }
  t.defaultIndex = defaultIndex >= 0 && defaultIndex < static_cast<int>(t.entries.size()) ? defaultIndex : -1;
  Save(t);
}

void LoseDevice(uint32_t reason) {
  DirLock lock(SystemPath("gpu"));
  Table t = Load();
  if (t.defaultIndex < 0) return;
  Entry& e = t.entries[static_cast<size_t>(t.defaultIndex)];
  // removedReason is left alone: the new epoch ends the existing devices without barring new ones.
  e.epoch = t.nextEpoch++;
  e.lossReason = reason != 0 ? static_cast<HResult>(reason) : DXGI_ERROR_DEVICE_REMOVED;
  Save(t);
}

void SetOnlySoftwareAdapter() {
  AdapterDesc basic;
  basic.luid = kBasicRenderLuid;
  basic.description = "Basic Render Driver";
  basic.vendorId = kBasicRenderVendorId;
  basic.deviceId = 0x8C;
  basic.flags = kAdapterFlagSoftware;
  SetAdapters({basic}, 0);
}

std::vector<AdapterDesc> Adapters(int* defaultIndex) {
  Table t = Load();
  if (defaultIndex) *defaultIndex = t.defaultIndex;
  std::vector<AdapterDesc> out;
  for (const auto& e : t.entries) out.push_back(e.desc);
  return out;
}

}  // namespace gpu
}  // namespace platform
