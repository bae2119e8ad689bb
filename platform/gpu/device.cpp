// Devices, texture creation, opening shared textures, and the adapters as the
// graphics infrastructure lists them.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/gpu/faults.h"
#include "platform/gpu/gpu_internal.h"
#include "platform/gpu/shader.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"

namespace platform::gpu {
namespace detail {
namespace {

constexpr uint32_t kMaxDimension = 16384;
constexpr uint32_t kMaxArraySize = 2048;

// Rounds the header size up to a multiple of 4096, so pixels start on that boundary: 4096 stays
// 4096, 4097 becomes 8192.
size_t DataOffset() { return (sizeof(SharedHeader) + 4095) & ~size_t{4095}; }

// Why a description cannot make a texture; empty when it can.
std::string Refusal(const TextureDesc& d, bool hasData) {
  if (d.width == 0 || d.height == 0 || d.width > kMaxDimension || d.height > kMaxDimension) return "size out of range";
  if (!KnownFormat(d.format)) return "unsupported format " + std::to_string(d.format);
  if (d.mipLevels != 1) return "only one mip level is supported";
  if (d.arraySize == 0 || d.arraySize > kMaxArraySize) return "array size out of range";
  if (d.sampleCount != 1 && d.sampleCount != 2 && d.sampleCount != 4 && d.sampleCount != 8)
    return "unsupported sample count";
  // Chroma in these formats has one sample pair per 2x2 pixels, so an odd size such as 1921 would
  // leave a column without a whole pair.
  if (Planar(d.format) && (d.width % 2 != 0 || d.height % 2 != 0)) return "planar formats need even sizes";
  // Any one of the three flags counts as sharing. The cases below refuse it for every usage but
  // Default, so a shared texture is a Default one.
  const bool shared = (d.miscFlags & (kMiscShared | kMiscSharedKeyedMutex | kMiscSharedNtHandle)) != 0;
  switch (d.usage) {
    case Usage::Default:
      if (d.cpuAccessFlags != 0) return "default usage allows no CPU access";
      break;
    case Usage::Immutable:
      if (!hasData) return "an immutable texture needs initial data";
      if (d.cpuAccessFlags != 0 || shared) return "an immutable texture allows no CPU access or sharing";
      break;
    case Usage::Dynamic:
      // An exact match: no access at all is refused, and so is read together with write (0x30000).
      if (d.cpuAccessFlags != kCpuAccessWrite) return "dynamic usage needs CPU write access only";
      if ((d.bindFlags & kBindRenderTarget) || shared || d.sampleCount != 1)
        return "a dynamic texture cannot be a render target, shared or multisampled";
      break;
    case Usage::Staging:
      if (d.cpuAccessFlags == 0 || (d.cpuAccessFlags & ~(kCpuAccessRead | kCpuAccessWrite)) != 0)
        return "staging usage needs CPU access";
      if (d.bindFlags != 0 || shared || d.sampleCount != 1)
        return "a staging texture cannot be bound, shared or multisampled";
      break;
    // Reachable because HeaderValid casts a raw number from shared memory to Usage.
    default:
      return "unknown usage";
  }
  if ((d.bindFlags & ~(kBindShaderResource | kBindRenderTarget)) != 0) return "unsupported bind flags";
  return {};
}

// Checks the header another process wrote, from one copy of it (*copy, up to the
// descriptor text): what was checked is what is used.
bool HeaderValid(const shm::Region& r, TextureDesc* desc, SharedHeader* copy) {
  // Comes before the copy: a region this large holds the whole SharedHeader, so later reads of the
  // descriptor and mutex stay inside the mapping.
  if (r.size() < DataOffset()) return false;
  // The copy ends just before sddl, so copy->sddl and copy->km stay unset. Callers have to take
  // those from the mapping.
  std::memcpy(copy, r.data(), offsetof(SharedHeader, sddl));
  const SharedHeader* h = copy;
  if (h->head.magic != kSharedMagic || h->head.version != kSharedVersion || h->headerSize != sizeof(SharedHeader))
    return false;
  TextureDesc d;
  d.width = h->width;
  d.height = h->height;
  d.mipLevels = h->mipLevels;
  d.arraySize = h->arraySize;
  d.format = static_cast<Format>(h->format);
  d.sampleCount = h->sampleCount;
  d.usage = static_cast<Usage>(h->usage);
  d.bindFlags = h->bindFlags;
  d.cpuAccessFlags = h->cpuAccessFlags;
  d.miscFlags = h->miscFlags;
  // Refusal also bounds the sizes before they are multiplied below. The other two conditions admit
  // only what CreateTexture2D puts in a region: Default usage with the NT handle flag.
  if (!Refusal(d, false).empty() || d.usage != Usage::Default || !(d.miscFlags & kMiscSharedNtHandle)) return false;
  const Layout l = LayoutOf(d);
  // The layout is computed again from the description and has to match exactly, so the caller can
  // use dataOffset without a range check of its own.
  if (h->pitch != l.pitch || h->dataOffset != DataOffset() || h->dataBytes != l.sliceBytes * d.arraySize) return false;
  // Both terms of the sum were just matched to computed values, so a huge number in the header
  // cannot wrap it and pass.
  if (h->sddlLen > kMaxSddl || r.size() < h->dataOffset + h->dataBytes) return false;
  *desc = d;
  return true;
}

}  // namespace

HResult DeviceImpl::GetDeviceRemovedReason() {
  std::lock_guard lock(removedMutex_);
  return gpu_->GetDeviceRemovedReason();
}

void DeviceImpl::Report(std::string text) {
  std::lock_guard lock(messagesMutex_);
  messages_.push_back({std::move(text)});
}

// Swaps in an empty list under the same lock that Report takes, so each message is returned by one
// call only and none is lost between reading and clearing.
std::vector<DebugMessage> DeviceImpl::TakeDebugMessages() {
  std::lock_guard lock(messagesMutex_);
  return std::exchange(messages_, {});
}

// Checks the description, picks shared memory or the heap for the pixels, fills them, then wraps
// the storage in a TextureImpl. *out is set only at the end, so it stays null on every failure.
HResult DeviceImpl::CreateTexture2D(const TextureDesc& desc, const void* initialData, uint32_t initialPitch,
                                    std::shared_ptr<Texture2D>* out) {
  if (!out) return E_INVALIDARG;
  out->reset();
  const std::string why = Refusal(desc, initialData != nullptr);
  if (!why.empty()) {
    Report("CreateTexture2D: " + why);
    return E_INVALIDARG;
  }
  const Layout l = LayoutOf(desc);
  // Pitch 0 means tightly packed rows. For 100 pixels of 4 bytes a row is 400 bytes: 0 and 400
  // pass, 399 is refused.
  if (initialData && initialPitch != 0 && initialPitch < l.rowBytes) {
    Report("CreateTexture2D: initial data pitch is smaller than a row");
    return E_INVALIDARG;
  }
  // Asked after the argument checks, so a bad description is still reported and answered with
  // E_INVALIDARG on a removed device.
  if (GetDeviceRemovedReason() != 0) return DXGI_ERROR_DEVICE_REMOVED;

  auto storage = std::make_shared<Storage>();
  const size_t bytes = l.sliceBytes * desc.arraySize;
  if (desc.miscFlags & kMiscSharedNtHandle) {
    // One region holds the header, padding up to DataOffset(), then the slices back to back.
    storage->region = shm::Region::CreateUnnamed(DataOffset() + bytes);
    if (!storage->region) return E_OUTOFMEMORY;
    auto* h = reinterpret_cast<SharedHeader*>(storage->region->data());
    // HeaderValid compares version, headerSize, pitch, dataOffset and dataBytes with its own
    // values, so a change to how they are set here has to be made there too.
    h->head.version = kSharedVersion;
    h->headerSize = sizeof(SharedHeader);
    h->pitch = l.pitch;
    h->width = desc.width;
    h->height = desc.height;
    h->mipLevels = desc.mipLevels;
    h->arraySize = desc.arraySize;
    h->format = desc.format;
    h->sampleCount = desc.sampleCount;
    h->usage = static_cast<uint32_t>(desc.usage);
    h->bindFlags = desc.bindFlags;
    h->cpuAccessFlags = desc.cpuAccessFlags;
    h->miscFlags = desc.miscFlags;
    h->dataOffset = DataOffset();
    h->dataBytes = bytes;
    h->luid = AdapterLuid();
    shm::StampCreator(&h->head);
    // Needed even without the keyed mutex flag, because OpenSharedResourceByName locks this mutex
    // to read the security descriptor.
    shm::InitMutex(&h->km.mutex, true);
    // Written after the other fields and the mutex, since HeaderValid takes a region for a texture
    // only when the magic is there.
    h->head.magic = kSharedMagic;
    storage->header = h;
    storage->pixels = storage->region->data() + DataOffset();
    if (desc.miscFlags & kMiscSharedKeyedMutex) storage->km = &h->km;
  } else {
    // calloc may return null for 0 bytes, which would look like lack of memory, so at least 1 is
    // asked for. Without initial data the texture starts as zeros.
    storage->own.reset(static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
    if (!storage->own) return E_OUTOFMEMORY;
    storage->pixels = storage->own.get();
    if (desc.miscFlags & kMiscSharedKeyedMutex) {
      storage->ownKm = std::make_unique<KeyedMutexState>();
      // Zeroing gives a free mutex with released key 0. It has to precede InitMutex, which it
      // would otherwise undo.
      std::memset(storage->ownKm.get(), 0, sizeof(KeyedMutexState));
      shm::InitMutex(&storage->ownKm->mutex, false);
      storage->km = storage->ownKm.get();
    }
  }
  if (initialData) {
    const uint32_t srcPitch = initialPitch ? initialPitch : l.rowBytes;
    const auto* src = static_cast<const uint8_t*>(initialData);
    // Copies row by row because the two pitches may differ. Source slices follow one another
    // without a gap: with 1080 rows and a pitch of 7680, row 2 of slice 1 starts at (1080 + 2) *
    // 7680 = 8309760.
    for (uint32_t s = 0; s < desc.arraySize; ++s)
      for (uint32_t r = 0; r < l.rows; ++r)
        std::memcpy(storage->pixels + s * l.sliceBytes + size_t{r} * l.pitch,
                    src + (size_t{s} * l.rows + r) * srcPitch, l.rowBytes);
  }
  // Has to run before the next statement moves storage away.
  if (desc.miscFlags & kMiscShared) AddLegacyHandle(storage, desc, AdapterLuid());
  *out = std::make_shared<TextureImpl>(desc, Self(), std::move(storage));
  return S_OK;
}

// The handle is looked up as a number, never dereferenced. The new texture object shares the
// Storage of the first, hence its pixels and keyed mutex.
HResult DeviceImpl::OpenSharedResource(void* handle, std::shared_ptr<Texture2D>* out) {
  if (!out) return E_INVALIDARG;
  out->reset();
  TextureDesc desc;
  uint64_t luid = 0;
  auto storage = FindLegacyHandle(reinterpret_cast<uintptr_t>(handle), &desc, &luid);
  if (!storage || luid != AdapterLuid()) return E_INVALIDARG;
  if (GetDeviceRemovedReason() != 0) return DXGI_ERROR_DEVICE_REMOVED;
  *out = std::make_shared<TextureImpl>(desc, Self(), std::move(storage));
  return S_OK;
}

// The query gets a plain pointer to this device and does not keep it alive, unlike a texture,
// which is given Self().
HResult DeviceImpl::CreateQuery(QueryType type, std::shared_ptr<Query>* out) {
  if (!out) return E_INVALIDARG;
  out->reset();
  if (type != QueryType::Event) return E_INVALIDARG;
  if (CurrentEventQueryFault() == EventQueryFault::kCreateFails) return E_OUTOFMEMORY;
  if (GetDeviceRemovedReason() != 0) return DXGI_ERROR_DEVICE_REMOVED;
  *out = std::make_shared<QueryImpl>(type, this);
  return S_OK;
}

HResult DeviceImpl::OpenSharedResourceByName(const std::string& name, uint32_t access,
                                             std::shared_ptr<Texture2D>* out) {
  if (!out) return E_INVALIDARG;
  out->reset();
  // Read (0x80000000), write (1) or both are accepted; 0 or any other bit is refused.
  if (access == 0 || (access & ~(kSharedResourceRead | kSharedResourceWrite)) != 0) return E_INVALIDARG;
  const std::string shmName = ShmNameFor(name);
  if (shmName.empty()) return E_INVALIDARG;
  if (GetDeviceRemovedReason() != 0) return DXGI_ERROR_DEVICE_REMOVED;
  auto region = shm::Region::Open(shmName);
  // errno has to be read right after Open, before another call can change it.
  if (!region) return errno == ENOENT ? HR_FILE_NOT_FOUND : E_FAIL;
  TextureDesc desc;
  SharedHeader header;
  if (!HeaderValid(*region, &desc, &header)) return E_INVALIDARG;  // not a texture
  auto* h = reinterpret_cast<SharedHeader*>(region->data());
  std::string sddl;
  {
    // The descriptor lies outside the checked copy, so its length is read anew, once, and capped:
    // 5000 would give kMaxSddl, 2048. The block releases the mutex before the access check.
    shm::Locked lock(&h->km.mutex);
    const uint32_t len = std::atomic_ref<uint32_t>(h->sddlLen).load(std::memory_order_relaxed);
    sddl.assign(h->sddl, std::min<size_t>(len, kMaxSddl));
  }
  uint32_t desired = 0;
  if (access & kSharedResourceRead) desired |= security::kGenericRead;
  if (access & kSharedResourceWrite) desired |= security::kGenericWrite;
  if (!security::AccessAllowed(sddl, security::CurrentIdentity(), desired)) return E_ACCESSDENIED;
  // Tested after access, so a caller the descriptor refuses gets E_ACCESSDENIED whichever adapter
  // the texture is on.
  if (header.luid != AdapterLuid()) return E_INVALIDARG;

  auto storage = std::make_shared<Storage>();
  storage->header = h;
  storage->pixels = region->data() + header.dataOffset;
  if (desc.miscFlags & kMiscSharedKeyedMutex) storage->km = &h->km;
  // Moved last because the lines above still use region. The mapping itself stays put, so h and
  // pixels remain valid.
  storage->region = std::move(region);
  *out = std::make_shared<TextureImpl>(desc, Self(), std::move(storage));
  return S_OK;
}

}  // namespace detail

// ---- faults ----

namespace {
std::atomic<HResult> deviceFailure{0};
std::atomic<EventQueryFault> queryFault{EventQueryFault::kNone};
}  // namespace

void SetDeviceCreationFailure(HResult hr) { deviceFailure.store(hr); }
void SetEventQueryFault(EventQueryFault fault) { queryFault.store(fault); }

void ResetGpuFaults() {
  SetDeviceCreationFailure(0);
  SetEventQueryFault(EventQueryFault::kNone);
  SetShaderCompileFailure({});
}

HResult detail::DeviceCreationFailure() { return deviceFailure.load(); }
EventQueryFault detail::CurrentEventQueryFault() { return queryFault.load(); }

// ---- adapters ----

namespace {

// Present adapters in preference order: the default one first.
std::vector<AdapterDesc> Present() {
  int def = -1;
  std::vector<AdapterDesc> all = gpu::Adapters(&def);
  std::vector<AdapterDesc> out;
  // With adapters 0, 1, 2 and default 1 the order is 1, 0, 2. If 1 is removed, the loop skips it
  // as well and the result is 0, 2.
  if (def >= 0 && all[static_cast<size_t>(def)].removedReason == 0) out.push_back(all[static_cast<size_t>(def)]);
  for (size_t i = 0; i < all.size(); ++i)
    if (static_cast<int>(i) != def && all[i].removedReason == 0) out.push_back(all[i]);
  return out;
}

AdapterDesc1 Describe(const AdapterDesc& a) {
  AdapterDesc1 d;
  d.description = a.description;
  d.vendorId = a.vendorId;
  d.deviceId = a.deviceId;
  d.dedicatedVideoMemory = a.dedicatedVideoMemory;
  d.luid = a.luid;
  d.flags = (a.flags & kAdapterFlagSoftware) ? kAdapterDescFlagSoftware : 0;
  return d;
}

}  // namespace

// The list is built anew on each call, so an index can mean another adapter once one is removed. A
// null out just tests whether the index exists.
HResult EnumAdapters1(uint32_t index, AdapterDesc1* out) {
  auto list = Present();
  if (index >= list.size()) return DXGI_ERROR_NOT_FOUND;
  if (out) *out = Describe(list[index]);
  return S_OK;
}

HResult EnumAdapterByLuid(uint64_t luid, AdapterDesc1* out) {
  for (const auto& a : Present()) {
    if (a.luid != luid) continue;
    if (out) *out = Describe(a);
    return S_OK;
  }
  return DXGI_ERROR_NOT_FOUND;
}

NtStatus QueryKmtAdapterType(uint64_t luid, uint32_t* type) {
  if (!type) return STATUS_INVALID_PARAMETER;
  for (const auto& a : Present()) {
    if (a.luid != luid) continue;
    // Tested first, so an indirect display adapter gets 0x102 even with the software flag set.
    // Otherwise software gives 0x5 and the rest 0x3.
    if (a.indirectDisplay) *type = kKmtIndirectDisplayDevice | kKmtDisplaySupported;
    else if (a.flags & kAdapterFlagSoftware) *type = kKmtRenderSupported | kKmtSoftwareDevice;
    else *type = kKmtRenderSupported | kKmtDisplaySupported;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

HResult CreateDevice(uint64_t luid, uint32_t flags, std::shared_ptr<Device>* out) {
  if (!out) return E_INVALIDARG;
  out->reset();
  // A set failure wins over the adapter lookup, so it is returned even for an unknown LUID.
  if (const HResult failure = detail::DeviceCreationFailure(); failure != 0) return failure;
  int hr = S_OK;
  auto gpu = CreateDeviceOnAdapter(luid, &hr);
  if (!gpu) return hr;
  *out = std::make_shared<detail::DeviceImpl>(std::move(gpu), flags);
  return S_OK;
}

}  // namespace platform::gpu
