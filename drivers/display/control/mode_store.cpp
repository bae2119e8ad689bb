/*
 * Holds the display modes the virtual monitor offers and turns them into the structures the
 * display class extension asks for. SetList and SetCatalog check a whole request first and then
 * swap it in under the mutex, so a reader gets the old set or the new one, not a mix. Readers
 * receive copies and convert them with no lock held. Answers for a monitor description use the
 * list plus the catalogue, while the default and target answers use the list alone.
 */
#include "drivers/display/control/mode_store.h"

namespace qelvdd {

using namespace platform::vdd;

// Zero in any field is refused, while a value equal to its limit is still allowed. Both setters
// rely on this, so the store hands no zero size or rate to SignalInfo.
bool ModeValid(const VddMode& m) {
  return m.width != 0 && m.height != 0 && m.refresh != 0 && m.width <= kMaxModeSide && m.height <= kMaxModeSide &&
         m.refresh <= kMaxRefreshHz;
}

// Two modes are present from the start and SetList refuses an empty list, so list_ always has an
// entry and index 0 is always a valid preferred mode.
ModeStore::ModeStore() : list_{{1920, 1080, 60}, {1280, 720, 60}} {}

NTSTATUS ModeStore::SetList(const VddModeListRequest& req) {
  // The count has to be checked first because it bounds the copy out of req.modes.
  if (req.modeCount < 1 || req.modeCount > kMaxModes) return STATUS_INVALID_PARAMETER;
  std::vector<VddMode> modes(req.modes, req.modes + req.modeCount);
  for (const auto& m : modes)
    if (!ModeValid(m)) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(mu_);
  list_.swap(modes);
  // An index outside the new list falls back to the first mode instead of failing the request:
  // with 3 modes, index 2 is kept and index 3 becomes 0. It changes under the same lock as the
  // list, so the two always match.
  nativeIdx_ = req.nativeIdx < req.modeCount ? req.nativeIdx : 0;
  return STATUS_SUCCESS;
}

NTSTATUS ModeStore::SetCatalog(const VddCatalogRequest& req) {
  if (req.modeCount > kMaxCatalogModes) return STATUS_INVALID_PARAMETER;
  std::vector<VddMode> modes(req.modes, req.modes + req.modeCount);
  for (const auto& m : modes)
    if (!ModeValid(m)) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(mu_);
  catalog_.swap(modes);
  return STATUS_SUCCESS;
}

std::vector<VddMode> ModeStore::List(uint32_t* nativeIdx) const {
  std::lock_guard lock(mu_);
  if (nativeIdx) *nativeIdx = nativeIdx_;
  return list_;
}

// The list goes first, so nativeIdx stays a correct index into the longer answer. Both vectors are
// copied under one lock and merged after it is released.
std::vector<VddMode> ModeStore::ListWithCatalog(uint32_t* nativeIdx) const {
  std::vector<VddMode> catalog;
  std::vector<VddMode> out;
  {
    std::lock_guard lock(mu_);
    if (nativeIdx) *nativeIdx = nativeIdx_;
    out = list_;
    catalog = catalog_;
  }
  // Each entry is compared with the growing answer, so repeats inside the catalogue are dropped
  // too. With the two starting modes and a catalogue of 1280x720 at 60 once and 2560x1440 at 60
  // twice, the answer has 3 entries.
  for (const auto& c : catalog) {
    bool seen = false;
    for (const auto& m : out)
      if (SameMode(m, c)) {
        seen = true;
        break;
      }
    if (!seen) out.push_back(c);
  }
  return out;
}

uint32_t ModeStore::CatalogSize() const {
  std::lock_guard lock(mu_);
  return uint32_t(catalog_.size());
}

// No blanking is modelled: the total size equals the active size, so the rates follow from the
// visible pixels. For 1920x1080 at 60 the pixel rate is 124416000, the line rate 64800/1 and the
// frame rate 60/1. Monitor modes pass a divider of 0, target modes 1.
DISPLAYCONFIG_VIDEO_SIGNAL_INFO SignalInfo(const VddMode& m, uint32_t vSyncDivider) {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO s{};
  s.pixelRate = uint64_t(m.width) * m.height * m.refresh;
  s.hSyncFreq = {m.refresh * m.height, 1};
  s.vSyncFreq = {m.refresh, 1};
  s.activeSize = {m.width, m.height};
  s.totalSize = {m.width, m.height};
  s.AdditionalSignalInfo.videoStandard = 255;
  s.AdditionalSignalInfo.vSyncFreqDivider = vSyncDivider;
  s.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return s;
}

namespace {
IDDCX_WIRE_BITS_PER_COMPONENT Bits(bool hdr) {
  IDDCX_WIRE_BITS_PER_COMPONENT b{};
  b.Rgb = uint32_t(IDDCX_BITS_PER_COMPONENT_8) | (hdr ? uint32_t(IDDCX_BITS_PER_COMPONENT_10) : 0u);
  return b;
}
}  // namespace

IDDCX_MONITOR_MODE MonitorMode(const VddMode& m, IDDCX_MONITOR_MODE_ORIGIN origin) {
  IDDCX_MONITOR_MODE r{};
  r.Size = sizeof(r);
  r.Origin = origin;
  r.MonitorVideoSignalInfo = SignalInfo(m, 0);
  return r;
}

IDDCX_MONITOR_MODE2 MonitorMode2(const VddMode& m, IDDCX_MONITOR_MODE_ORIGIN origin, bool hdr) {
  IDDCX_MONITOR_MODE2 r{};
  r.Size = sizeof(r);
  r.Origin = origin;
  r.MonitorVideoSignalInfo = SignalInfo(m, 0);
  r.BitsPerComponent = Bits(hdr);
  return r;
}

IDDCX_TARGET_MODE TargetMode(const VddMode& m) {
  IDDCX_TARGET_MODE r{};
  r.Size = sizeof(r);
  r.TargetVideoSignalInfo.targetVideoSignalInfo = SignalInfo(m, 1);
  r.RequiredBandwidth = 0;
  return r;
}

IDDCX_TARGET_MODE2 TargetMode2(const VddMode& m, bool hdr) {
  IDDCX_TARGET_MODE2 r{};
  r.Size = sizeof(r);
  r.TargetVideoSignalInfo.targetVideoSignalInfo = SignalInfo(m, 1);
  r.RequiredBandwidth = 0;
  r.BitsPerComponent = Bits(hdr);
  return r;
}

namespace {
// Count answer shared by the description callbacks: a count of 0 asks for the size only.
template <typename Fill>
NTSTATUS AnswerModes(const std::vector<VddMode>& modes, uint32_t nativeIdx, UINT inputCount, bool haveBuffer,
                     UINT* outCount, UINT* preferred, Fill fill) {
  *outCount = UINT(modes.size());
  // The count is already written here, so a caller can ask with 0, allocate and call again. With 5
  // modes, an input count of 0 gives success, 3 gives STATUS_BUFFER_TOO_SMALL, and 5 or more goes
  // on to the fill. The preferred index is written only with a filled answer.
  if (inputCount < modes.size()) return inputCount == 0 ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
  if (!haveBuffer) return STATUS_INVALID_PARAMETER;
  for (size_t i = 0; i < modes.size(); ++i) fill(i, modes[i]);
  *preferred = nativeIdx;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS ParseDescription(const ModeStore& store, UINT inputCount, IDDCX_MONITOR_MODE* modes,
                          IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  uint32_t native = 0;
  auto list = store.ListWithCatalog(&native);
  return AnswerModes(list, native, inputCount, modes != nullptr, &out->MonitorModeBufferOutputCount,
                     &out->PreferredMonitorModeIdx, [&](size_t i, const VddMode& m) {
                       modes[i] = MonitorMode(m, IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR);
                     });
}

NTSTATUS ParseDescription2(const ModeStore& store, bool hdr, UINT inputCount, IDDCX_MONITOR_MODE2* modes,
                           IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  uint32_t native = 0;
  auto list = store.ListWithCatalog(&native);
  return AnswerModes(list, native, inputCount, modes != nullptr, &out->MonitorModeBufferOutputCount,
                     &out->PreferredMonitorModeIdx, [&](size_t i, const VddMode& m) {
                       modes[i] = MonitorMode2(m, IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR, hdr);
                     });
}

NTSTATUS DefaultDescriptionModes(const ModeStore& store, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                 IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out) {
  uint32_t native = 0;
  auto list = store.List(&native);
  IDDCX_MONITOR_MODE* modes = in->pDefaultMonitorModes;
  return AnswerModes(list, native, in->DefaultMonitorModeBufferInputCount, modes != nullptr,
                     &out->DefaultMonitorModeBufferOutputCount, &out->PreferredMonitorModeIdx,
                     [&](size_t i, const VddMode& m) { modes[i] = MonitorMode(m, IDDCX_MONITOR_MODE_ORIGIN_DRIVER); });
}

// Unlike AnswerModes, a null or short buffer is no error here: the count is reported, no mode is
// written and the status is success. The caller has to compare the count with its buffer size.
NTSTATUS QueryTargetModes(const ModeStore& store, UINT inputCount, IDDCX_TARGET_MODE* modes,
                          IDARG_OUT_QUERYTARGETMODES* out) {
  auto list = store.List(nullptr);
  out->TargetModeBufferOutputCount = UINT(list.size());
  if (modes != nullptr && inputCount >= list.size())
    for (size_t i = 0; i < list.size(); ++i) modes[i] = TargetMode(list[i]);
  return STATUS_SUCCESS;
}

NTSTATUS QueryTargetModes2(const ModeStore& store, bool hdr, UINT inputCount, IDDCX_TARGET_MODE2* modes,
                           IDARG_OUT_QUERYTARGETMODES* out) {
  auto list = store.List(nullptr);
  out->TargetModeBufferOutputCount = UINT(list.size());
  if (modes != nullptr && inputCount >= list.size())
    for (size_t i = 0; i < list.size(); ++i) modes[i] = TargetMode2(list[i], hdr);
  return STATUS_SUCCESS;
}

}  // namespace qelvdd
