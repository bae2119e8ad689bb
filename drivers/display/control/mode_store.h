#pragma once
// The modes the virtual monitor offers: the mode list with its preferred
// entry, and the catalogue of extra modes the monitor description lists.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/devices/vdd_interface.h"
#include "platform/wdf/iddcx.h"

namespace qelvdd {

using platform::vdd::VddMode;

bool ModeValid(const VddMode& m);
inline bool SameMode(const VddMode& a, const VddMode& b) {
  return a.width == b.width && a.height == b.height && a.refresh == b.refresh;
}

class ModeStore {
 public:
  ModeStore();
  // Validates count (1..64) and every mode; nothing is stored on failure.
  NTSTATUS SetList(const platform::vdd::VddModeListRequest& req);
  // Validates count (0..512) and every mode; 0 empties the catalogue.
  NTSTATUS SetCatalog(const platform::vdd::VddCatalogRequest& req);
  std::vector<VddMode> List(uint32_t* nativeIdx) const;
  // The list followed by the catalogue entries not already in the answer.
  std::vector<VddMode> ListWithCatalog(uint32_t* nativeIdx) const;
  uint32_t CatalogSize() const;

 private:
  mutable std::mutex mu_;
  std::vector<VddMode> list_;
  uint32_t nativeIdx_ = 0;
  std::vector<VddMode> catalog_;
};

// Conversion of a mode into the class extension's structures. hdr: the
// colour mode is 10-bit HDR (bits per component 8 and 10, else 8).
DISPLAYCONFIG_VIDEO_SIGNAL_INFO SignalInfo(const VddMode& m, uint32_t vSyncDivider);
IDDCX_MONITOR_MODE MonitorMode(const VddMode& m, IDDCX_MONITOR_MODE_ORIGIN origin);
IDDCX_MONITOR_MODE2 MonitorMode2(const VddMode& m, IDDCX_MONITOR_MODE_ORIGIN origin, bool hdr);
IDDCX_TARGET_MODE TargetMode(const VddMode& m);
IDDCX_TARGET_MODE2 TargetMode2(const VddMode& m, bool hdr);

// The class extension's mode callbacks answered from a store.
NTSTATUS ParseDescription(const ModeStore& store, UINT inputCount, IDDCX_MONITOR_MODE* modes,
                          IDARG_OUT_PARSEMONITORDESCRIPTION* out);
NTSTATUS ParseDescription2(const ModeStore& store, bool hdr, UINT inputCount, IDDCX_MONITOR_MODE2* modes,
                           IDARG_OUT_PARSEMONITORDESCRIPTION* out);
NTSTATUS DefaultDescriptionModes(const ModeStore& store, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                 IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out);
NTSTATUS QueryTargetModes(const ModeStore& store, UINT inputCount, IDDCX_TARGET_MODE* modes,
                          IDARG_OUT_QUERYTARGETMODES* out);
NTSTATUS QueryTargetModes2(const ModeStore& store, bool hdr, UINT inputCount, IDDCX_TARGET_MODE2* modes,
                           IDARG_OUT_QUERYTARGETMODES* out);

}  // namespace qelvdd
