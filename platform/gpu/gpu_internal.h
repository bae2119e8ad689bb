#pragma once
#include <cstdlib>
// Inside the software GPU: texture storage, the keyed mutex's state and the
// header of a texture shared by name.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpu/adapters.h"
#include "platform/gpu/device.h"
#include "platform/sync/shm_object.h"

namespace platform::gpu::detail {

// Kept in the shared header for shared textures, on the heap otherwise.
// Who holds it is written before held is set, so a holder killed in between
// leaves the mutex free or held by a process known to be dead.
struct KeyedMutexState {
  pthread_mutex_t mutex;
  uint32_t wake;  // bumped when the mutex is given back (shm::WakeAll)
  uint32_t held;
  uint64_t releasedKey;
  uint32_t abandoned;  // the holding texture object went away while holding it
  uint32_t holderPid;
  uint64_t holderStart;
  uint64_t holderToken;  // which texture object of the holding process
};

inline constexpr uint32_t kSharedMagic = shm::kTextureMagic;
inline constexpr uint32_t kSharedVersion = 2;
inline constexpr size_t kMaxSddl = 2048;

struct SharedHeader {
  shm::ObjectHead head;  // magic, version and creator
  uint32_t headerSize;
  uint32_t pitch;
  uint32_t width, height, mipLevels, arraySize, format, sampleCount, usage, bindFlags, cpuAccessFlags, miscFlags;
  uint64_t dataOffset;
  uint64_t dataBytes;
  uint64_t luid;
  uint32_t sddlLen;
  uint32_t reserved;
  char sddl[kMaxSddl];
  KeyedMutexState km;
};

// Where a subresource's rows are: every subresource has the same layout.
struct Layout {
  uint32_t pitch = 0;
  uint32_t rows = 0;      // luma plus chroma rows for planar formats
  uint32_t rowBytes = 0;  // bytes of pixels in a row
  size_t sliceBytes = 0;
};
Layout LayoutOf(const TextureDesc& d);
bool Planar(Format f);
bool KnownFormat(uint32_t f);
// Formats that copies accept as one another.
uint32_t FormatFamily(Format f);

// Zeroed bytes whose pages cost memory only once they are written (calloc maps large blocks).
struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using ZeroedBytes = std::unique_ptr<uint8_t, FreeBytes>;

struct Storage {
  uint8_t* pixels = nullptr;
  KeyedMutexState* km = nullptr;
  ZeroedBytes own;
  std::unique_ptr<KeyedMutexState> ownKm;
  std::unique_ptr<shm::Region> region;  // shared textures
  SharedHeader* header = nullptr;
  uintptr_t legacyHandle = 0;  // kMiscShared: its entry in the process's handle table
  ~Storage();
};

// The process's legacy shared handles.
uintptr_t AddLegacyHandle(const std::shared_ptr<Storage>& storage, const TextureDesc& desc, uint64_t luid);
// The texture's storage while it lives, with its description and adapter; null otherwise.
std::shared_ptr<Storage> FindLegacyHandle(uintptr_t handle, TextureDesc* desc, uint64_t* luid);

class DeviceImpl;

class TextureImpl final : public Texture2D, public KeyedMutex {
 public:
  TextureImpl(const TextureDesc& desc, std::shared_ptr<DeviceImpl> device, std::shared_ptr<Storage> storage);
  ~TextureImpl() override;

  const TextureDesc& Desc() const override { return desc_; }
  std::shared_ptr<Device> GetDevice() const override;
  KeyedMutex* GetKeyedMutex() override { return storage_->km ? this : nullptr; }
  HResult CreateSharedHandle(const std::string& sddl, uint32_t access, const std::string& name,
                             std::unique_ptr<SharedHandle>* out) override;
  HResult GetSharedHandle(void** handle) override;

  HResult AcquireSync(uint64_t key, uint32_t ms) override;
  HResult ReleaseSync(uint64_t key) override;

  DeviceImpl* Owner() const { return device_.get(); }
  const Layout& Lay() const { return layout_; }
  uint8_t* Sub(uint32_t subresource) const { return storage_->pixels + subresource * layout_.sliceBytes; }
  uint32_t Subresources() const { return desc_.arraySize; }
  // True when there is no keyed mutex or this object holds it.
  bool HeldHere() const;
  std::vector<bool> mapped;

 private:
  void Take(KeyedMutexState* km);
  TextureDesc desc_;
  std::shared_ptr<DeviceImpl> device_;
  std::shared_ptr<Storage> storage_;
  Layout layout_;
  uint64_t token_;
};

class QueryImpl final : public Query {
 public:
  QueryImpl(QueryType type, DeviceImpl* owner) : type_(type), owner_(owner) {}
  QueryType Type() const override { return type_; }
  DeviceImpl* Owner() const { return owner_; }
  bool ended = false;

 private:
  QueryType type_;
  DeviceImpl* owner_;
};

class ContextImpl final : public DeviceContext {
 public:
  explicit ContextImpl(DeviceImpl* device) : device_(device) {}
  void CopyResource(Texture2D* dst, Texture2D* src) override;
  void CopySubresourceRegion(Texture2D* dst, uint32_t dstSubresource, uint32_t dstX, uint32_t dstY, Texture2D* src,
                             uint32_t srcSubresource, const Box* srcBox) override;
  HResult Map(Texture2D* tex, uint32_t subresource, MappedSubresource* out) override;
  void Unmap(Texture2D* tex, uint32_t subresource) override;
  void UpdateSubresource(Texture2D* dst, uint32_t subresource, const void* data, uint32_t rowPitch) override;
  void ClearRenderTarget(Texture2D* dst, const float rgba[4]) override;
  void Flush() override {}
  void End(Query* query) override;
  HResult GetData(Query* query, void* data, uint32_t size, uint32_t flags) override;

 private:
  TextureImpl* Own(Texture2D* t, const char* call, const char* role);
  QueryImpl* OwnQuery(Query* q, const char* call);
  // Held for the whole call while the device is multithread-protected.
  std::unique_lock<std::recursive_mutex> Guard();
  DeviceImpl* device_;
  std::recursive_mutex mu_;
};

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::shared_ptr<GpuDevice> gpu, uint32_t flags) : gpu_(std::move(gpu)), flags_(flags), context_(this) {}
  uint64_t AdapterLuid() const override { return gpu_->Adapter().luid; }
  uint32_t CreationFlags() const override { return flags_; }
  HResult GetDeviceRemovedReason() override;
  DeviceContext* ImmediateContext() override { return &context_; }
  HResult CreateTexture2D(const TextureDesc& desc, const void* initialData, uint32_t initialPitch,
                          std::shared_ptr<Texture2D>* out) override;
  HResult OpenSharedResourceByName(const std::string& name, uint32_t access, std::shared_ptr<Texture2D>* out) override;
  HResult OpenSharedResource(void* handle, std::shared_ptr<Texture2D>* out) override;
  HResult CreateQuery(QueryType type, std::shared_ptr<Query>* out) override;
  bool SetMultithreadProtected(bool on) override { return multithread_.exchange(on); }
  bool GetMultithreadProtected() const override { return multithread_.load(); }
  std::vector<DebugMessage> TakeDebugMessages() override;

  void Report(std::string text);
  std::shared_ptr<DeviceImpl> Self() { return std::static_pointer_cast<DeviceImpl>(shared_from_this()); }

 private:
  std::shared_ptr<GpuDevice> gpu_;
  uint32_t flags_;
  ContextImpl context_;
  std::atomic<bool> multithread_{false};
  std::mutex removedMutex_;
  std::mutex messagesMutex_;
  std::vector<DebugMessage> messages_;
};

}  // namespace platform::gpu::detail
