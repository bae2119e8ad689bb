#pragma once
// Graphics adapters and devices. The adapter table lives in
// SystemRoot()/gpu/adapters.json and is read afresh on every call, so another
// process can remove, replace or reset an adapter under a running program.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_error.h"

namespace platform {

inline constexpr uint32_t kAdapterFlagSoftware = 2;
inline constexpr uint32_t kBasicRenderVendorId = 0x1414;

struct AdapterInfo {
  uint64_t luid = 0;  // low part in the low 32 bits
  std::string description;
  uint32_t vendorId = 0;
  uint32_t flags = 0;
};

struct AdapterDesc {
  uint64_t luid = 0;
  std::string description;
  uint32_t vendorId = 0;
  uint32_t flags = 0;
  HResult removedReason = 0;  // non-zero: the adapter is gone, no device can be made on it
  uint32_t deviceId = 0;
  uint64_t dedicatedVideoMemory = 0;
  bool indirectDisplay = false;  // an indirect display adapter (displays only, renders nothing)
};

class GpuDevice {
 public:
  GpuDevice(AdapterInfo adapter, uint64_t epoch);
  const AdapterInfo& Adapter() const { return adapter_; }
  // 0 while the device is usable; once lost, the reason stays.
  HResult GetDeviceRemovedReason();

 private:
  AdapterInfo adapter_;
  uint64_t epoch_;
  HResult lost_ = 0;
};

// Hardware-type device on the default adapter. nullptr with *hresult set when
// there is no default adapter or it has been removed.
std::shared_ptr<GpuDevice> CreateDevice(int* hresult);
// A device on the adapter with this luid (0: the default adapter). nullptr with
// *hresult DXGI_ERROR_NOT_FOUND for an unknown luid, DXGI_ERROR_UNSUPPORTED when
// there is no default adapter, or the adapter's removal reason.
std::shared_ptr<GpuDevice> CreateDeviceOnAdapter(uint64_t luid, int* hresult);

namespace gpu {

// Replaces the adapter table; defaultIndex < 0 or out of range: no default adapter.
// Adapters kept under the same luid keep their devices; a luid that leaves the
// table or is given a removedReason ends every device made on it.
void SetAdapters(const std::vector<AdapterDesc>& adapters, int defaultIndex);
// Every existing device of the default adapter reports reason (0 means
// DXGI_ERROR_DEVICE_REMOVED); new devices can be made again at once.
void LoseDevice(uint32_t reason);
// Only the basic render adapter (software flag, vendor 0x1414) remains.
void SetOnlySoftwareAdapter();
// The table as it stands, and the default index (-1 for none). Without a table
// file: the hardware stand-in adapter (the default), then the basic render adapter.
std::vector<AdapterDesc> Adapters(int* defaultIndex);

}  // namespace gpu
}  // namespace platform
