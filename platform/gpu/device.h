#pragma once
// The software GPU: devices on the adapters of the adapter table
// (platform/gpu/adapters.h), 2D textures held in memory with the Direct3D
// formats the callers use, an immediate context whose copies are checked like
// the debug layer (an invalid copy is recorded and not done), keyed mutexes,
// and textures shared by name between processes in POSIX shared memory.
//
// Lifetimes: a Texture2D keeps its Device alive; a shared texture's memory
// stays mapped while any process holds a Texture2D of it; its name is
// unlinked when the creator's SharedHandle is closed. A legacy shared handle
// (kMiscShared) is a value valid in this process while any Texture2D of its
// texture lives.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win_error.h"
#include "platform/gpu/adapters.h"

namespace platform::gpu {

enum Format : uint32_t {
  FORMAT_UNKNOWN = 0,
  FORMAT_R16G16B16A16_FLOAT = 10,
  FORMAT_R16G16_UNORM = 35,
  FORMAT_R8G8_UNORM = 49,
  FORMAT_R16_UNORM = 56,
  FORMAT_R8_UNORM = 61,
  FORMAT_B8G8R8A8_UNORM = 87,
  FORMAT_B8G8R8A8_TYPELESS = 90,
  FORMAT_B8G8R8A8_UNORM_SRGB = 91,
  FORMAT_NV12 = 103,
  FORMAT_P010 = 104,
};

enum class Usage : uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

inline constexpr uint32_t kBindShaderResource = 0x8;
inline constexpr uint32_t kBindRenderTarget = 0x20;
inline constexpr uint32_t kCpuAccessWrite = 0x10000;
inline constexpr uint32_t kCpuAccessRead = 0x20000;
inline constexpr uint32_t kMiscShared = 0x2;  // a legacy shared handle (GetSharedHandle)
inline constexpr uint32_t kMiscSharedKeyedMutex = 0x100;
inline constexpr uint32_t kMiscGdiCompatible = 0x200;
inline constexpr uint32_t kMiscSharedNtHandle = 0x800;
inline constexpr uint32_t kCreateBgraSupport = 0x20;
inline constexpr uint32_t kCreateVideoSupport = 0x800;

// Access of a shared handle (DXGI_SHARED_RESOURCE_READ / _WRITE).
inline constexpr uint32_t kSharedResourceRead = 0x80000000u;
inline constexpr uint32_t kSharedResourceWrite = 1;

inline constexpr HResult DXGI_ERROR_NOT_FOUND = static_cast<HResult>(0x887A0002u);
inline constexpr HResult DXGI_ERROR_INVALID_CALL = static_cast<HResult>(0x887A0001u);
inline constexpr HResult DXGI_ERROR_NAME_ALREADY_EXISTS = static_cast<HResult>(0x887A002Cu);
inline constexpr HResult E_ACCESSDENIED = static_cast<HResult>(0x80070005u);
inline constexpr HResult E_OUTOFMEMORY = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002u);
inline constexpr HResult HR_FILE_NOT_FOUND = static_cast<HResult>(0x80070002u);
inline constexpr HResult HR_WAIT_TIMEOUT = 0x102;       // AcquireSync timed out
inline constexpr HResult HR_WAIT_ABANDONED = 0x80;      // the last holder died while holding it

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mipLevels = 1;
  uint32_t arraySize = 1;
  Format format = FORMAT_UNKNOWN;
  uint32_t sampleCount = 1;
  Usage usage = Usage::Default;
  uint32_t bindFlags = 0;
  uint32_t cpuAccessFlags = 0;
  uint32_t miscFlags = 0;
};

// Bytes per pixel of a single-plane format; 0 for planar or unknown formats.
uint32_t BytesPerPixel(Format f);
// Half-precision floats (round to nearest even), as R16G16B16A16_FLOAT stores them.
uint16_t FloatToHalf(float f);
float HalfToFloat(uint16_t h);

class Device;
class Texture2D;

// Queries (ID3D11Query). An event query is done once the work issued before its End has run.
enum class QueryType : uint32_t { Event = 0 };
class Query {
 public:
  virtual ~Query() = default;
  virtual QueryType Type() const = 0;
};

// Holder of a texture's keyed mutex (shared textures: across processes).
// Key protocol as the system's: AcquireSync(key) succeeds when the mutex is
// free and was last released with that key.
class KeyedMutex {
 public:
  virtual ~KeyedMutex() = default;
  // S_OK, HR_WAIT_TIMEOUT, HR_WAIT_ABANDONED (then held by the caller), or an error.
  virtual HResult AcquireSync(uint64_t key, uint32_t ms) = 0;
  // E_FAIL / DXGI_ERROR_INVALID_CALL when the caller does not hold it.
  virtual HResult ReleaseSync(uint64_t key) = 0;
};

// A shared NT handle made by Texture2D::CreateSharedHandle; closing it unlinks the name.
class SharedHandle {
 public:
  virtual ~SharedHandle() = default;
  virtual const std::string& Name() const = 0;
};

class Texture2D {
 public:
  virtual ~Texture2D() = default;
  virtual const TextureDesc& Desc() const = 0;
  virtual std::shared_ptr<Device> GetDevice() const = 0;
  // nullptr unless created with kMiscSharedKeyedMutex.
  virtual KeyedMutex* GetKeyedMutex() = 0;
  // Shares the texture under name with the security descriptor (misc flag
  // kMiscSharedNtHandle needed). DXGI_ERROR_NAME_ALREADY_EXISTS, E_INVALIDARG.
  virtual HResult CreateSharedHandle(const std::string& sddl, uint32_t access, const std::string& name,
                                     std::unique_ptr<SharedHandle>* out) = 0;
  // The legacy shared handle (IDXGIResource::GetSharedHandle) of a texture made with
  // kMiscShared; E_INVALIDARG otherwise.
  virtual HResult GetSharedHandle(void** handle) = 0;
};

struct MappedSubresource {
  uint8_t* data = nullptr;
  uint32_t rowPitch = 0;
};

// One invalid call, as the debug layer would report it.
struct DebugMessage {
  std::string text;
};

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  // Whole-resource copy. Refused (and recorded) when sizes, formats (within a
  // format family), sample counts differ, when dst is immutable, when source
  // and destination are one texture, or when a keyed-mutex texture is not held
  // by this process.
  virtual void CopyResource(Texture2D* dst, Texture2D* src) = 0;
  // Box copy of one subresource (arrays: subresource = slice); a null box copies all of src.
  struct Box {
    uint32_t left, top, right, bottom;
  };
  virtual void CopySubresourceRegion(Texture2D* dst, uint32_t dstSubresource, uint32_t dstX, uint32_t dstY,
                                     Texture2D* src, uint32_t srcSubresource, const Box* srcBox) = 0;
  // Staging read / dynamic write-discard. NV12 and P010: the luma plane
  // followed by the chroma plane, with one row pitch.
  virtual HResult Map(Texture2D* tex, uint32_t subresource, MappedSubresource* out) = 0;
  virtual void Unmap(Texture2D* tex, uint32_t subresource) = 0;
  virtual void UpdateSubresource(Texture2D* dst, uint32_t subresource, const void* data, uint32_t rowPitch) = 0;
  virtual void ClearRenderTarget(Texture2D* dst, const float rgba[4]) = 0;
  virtual void Flush() = 0;
  // Marks the end of the work a query waits for.
  virtual void End(Query* query) = 0;
  // S_OK when done (an event query writes a 32-bit TRUE into data when size is 4), S_FALSE
  // while not yet; DXGI_ERROR_INVALID_CALL before the first End, E_INVALIDARG for a bad size.
  virtual HResult GetData(Query* query, void* data, uint32_t size, uint32_t flags) = 0;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  virtual ~Device() = default;
  virtual uint64_t AdapterLuid() const = 0;
  virtual uint32_t CreationFlags() const = 0;
  virtual HResult GetDeviceRemovedReason() = 0;
  virtual DeviceContext* ImmediateContext() = 0;
  // initialData: optional rows (tightly packed when initialPitch is 0).
  virtual HResult CreateTexture2D(const TextureDesc& desc, const void* initialData, uint32_t initialPitch,
                                  std::shared_ptr<Texture2D>* out) = 0;
  // Opens a texture shared by name. HR_FILE_NOT_FOUND when absent,
  // E_ACCESSDENIED when the caller's identity is refused, E_INVALIDARG when
  // the texture lives on another adapter than this device's.
  virtual HResult OpenSharedResourceByName(const std::string& name, uint32_t access,
                                           std::shared_ptr<Texture2D>* out) = 0;
  // Opens a texture by its legacy shared handle (made in this process). E_INVALIDARG for an
  // unknown or stale handle and for a texture on another adapter than this device's.
  virtual HResult OpenSharedResource(void* handle, std::shared_ptr<Texture2D>* out) = 0;
  virtual HResult CreateQuery(QueryType type, std::shared_ptr<Query>* out) = 0;
  // ID3D10Multithread: while on, the immediate context takes a lock around each call.
  // Returns the previous setting.
  virtual bool SetMultithreadProtected(bool on) = 0;
  virtual bool GetMultithreadProtected() const = 0;
  // Invalid calls recorded so far (like the debug layer's messages); cleared by taking them.
  virtual std::vector<DebugMessage> TakeDebugMessages() = 0;
};

// ---- adapters as the graphics infrastructure lists them ----

inline constexpr uint32_t kAdapterDescFlagSoftware = 2;  // DXGI_ADAPTER_FLAG_SOFTWARE

struct AdapterDesc1 {
  std::string description;
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  uint64_t dedicatedVideoMemory = 0;
  uint64_t luid = 0;  // low part in the low 32 bits
  uint32_t flags = 0;
};
// Adapters in preference order from index 0; DXGI_ERROR_NOT_FOUND past the last.
HResult EnumAdapters1(uint32_t index, AdapterDesc1* out);
HResult EnumAdapterByLuid(uint64_t luid, AdapterDesc1* out);

// Kernel-mode adapter type (D3DKMT_ADAPTERTYPE bits).
inline constexpr uint32_t kKmtRenderSupported = 0x1;
inline constexpr uint32_t kKmtDisplaySupported = 0x2;
inline constexpr uint32_t kKmtSoftwareDevice = 0x4;
inline constexpr uint32_t kKmtIndirectDisplayDevice = 0x100;
// The adapter type of the adapter with this LUID; STATUS_INVALID_PARAMETER (as an NTSTATUS) when unknown.
NtStatus QueryKmtAdapterType(uint64_t luid, uint32_t* type);

// A device on the adapter with this LUID (0: the default adapter).
// DXGI_ERROR_NOT_FOUND for an unknown LUID; the adapter's removal reason when removed.
HResult CreateDevice(uint64_t luid, uint32_t flags, std::shared_ptr<Device>* out);

// CPU access to a texture's bytes for the stand-in's own code (the compositor,
// tests): the caller must hold the keyed mutex of a shared texture where one exists.
MappedSubresource RawAccess(Texture2D* tex, uint32_t subresource = 0);

}  // namespace platform::gpu
