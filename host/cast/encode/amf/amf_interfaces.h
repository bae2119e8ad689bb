#pragma once
// The AMD media runtime as the direct encoder reaches it: the two exported
// entries and the counted interfaces of the factory they return. Only what the
// encoder calls is declared. Property names are wide strings; interfaces handed
// out (by out-parameter or inside a variant) carry a reference the receiver releases.
#include <cstddef>
#include <cstdint>

namespace amf {

using AmfResult = int32_t;
inline constexpr AmfResult AMF_OK = 0;
inline constexpr AmfResult AMF_REPEAT = 24;
inline constexpr AmfResult AMF_INPUT_FULL = 25;
inline constexpr AmfResult AMF_NEED_MORE_INPUT = 44;

enum AmfSurfaceFormat : int32_t { AMF_SURFACE_NV12 = 1 };
enum AmfDxVersion : int32_t { AMF_DX11_0 = 110, AMF_DX11_1 = 111 };

// major 63..48, minor 47..32, release 31..16, build 15..0.
constexpr uint64_t AmfMakeVersion(uint64_t major, uint64_t minor, uint64_t release, uint64_t build) {
  return (major << 48) | (minor << 32) | (release << 16) | build;
}
inline constexpr uint64_t AMF_FULL_VERSION = AmfMakeVersion(1, 5, 3, 0);

inline constexpr const char* kAmfQueryVersionEntry = "AMFQueryVersion";
inline constexpr const char* kAmfInitEntry = "AMFInit";

struct AmfGuid {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
  bool operator==(const AmfGuid&) const = default;
};

struct AmfSize {
  int32_t width, height;
};
struct AmfRate {
  uint32_t num, den;
};

class AmfInterface;

enum AmfVariantType : int32_t {
  AMF_VARIANT_EMPTY = 0,
  AMF_VARIANT_BOOL = 1,
  AMF_VARIANT_INT64 = 2,
  AMF_VARIANT_DOUBLE = 3,
  AMF_VARIANT_SIZE = 5,
  AMF_VARIANT_RATE = 7,
  AMF_VARIANT_INTERFACE = 12,
};

struct AmfVariant {
  AmfVariantType type = AMF_VARIANT_EMPTY;
  union {
    bool boolValue;
    int64_t int64Value;
    double doubleValue;
    AmfSize sizeValue;
    AmfRate rateValue;
    AmfInterface* interfaceValue;
  };
  AmfVariant() : int64Value(0) {}
};

class AmfInterface {
 public:
  virtual long Acquire() = 0;
  virtual long Release() = 0;
  // E.g. a data object asked for the buffer interface; *out carries a reference.
  virtual AmfResult QueryInterface(const AmfGuid& iid, void** out) = 0;

 protected:
  ~AmfInterface() = default;
};

class AmfPropertyStorage : public AmfInterface {
 public:
  virtual AmfResult SetProperty(const wchar_t* name, const AmfVariant& value) = 0;
  // An interface value comes with a reference for the caller.
  virtual AmfResult GetProperty(const wchar_t* name, AmfVariant* value) = 0;

 protected:
  ~AmfPropertyStorage() = default;
};

class AmfData : public AmfPropertyStorage {
 public:
  // In 100-nanosecond units.
  virtual void SetPts(int64_t pts) = 0;
  virtual int64_t GetPts() = 0;

 protected:
  ~AmfData() = default;
};

class AmfPlane : public AmfInterface {
 public:
  // The plane's native object: for a Direct3D 11 surface, its texture.
  virtual void* GetNative() = 0;

 protected:
  ~AmfPlane() = default;
};

class AmfSurface : public AmfData {
 public:
  static constexpr AmfGuid IID{0x51c7a2e0, 0x0d1e, 0x4a6b, {0x9a, 0x10, 0x5e, 0x2f, 0x71, 0x0c, 0x3b, 0x01}};
  virtual size_t GetPlanesCount() = 0;
  // Borrowed; valid while the surface lives.
  virtual AmfPlane* GetPlaneAt(size_t index) = 0;

 protected:
  ~AmfSurface() = default;
};

class AmfBuffer : public AmfData {
 public:
  static constexpr AmfGuid IID{0x51c7a2e0, 0x0d1e, 0x4a6b, {0x9a, 0x10, 0x5e, 0x2f, 0x71, 0x0c, 0x3b, 0x02}};
  virtual void* GetNative() = 0;
  virtual size_t GetSize() = 0;

 protected:
  ~AmfBuffer() = default;
};

// Told when the runtime no longer needs a surface's data; may be called on the runtime's threads.
class AmfSurfaceObserver {
 public:
  virtual void OnSurfaceDataRelease(AmfSurface* surface) = 0;

 protected:
  ~AmfSurfaceObserver() = default;
};

class AmfContext : public AmfPropertyStorage {
 public:
  virtual AmfResult InitDX11(void* device, AmfDxVersion version) = 0;
  // A surface over a Direct3D 11 texture, which stays the caller's.
  virtual AmfResult CreateSurfaceFromDX11Native(void* texture, AmfSurface** surface, AmfSurfaceObserver* observer) = 0;
  virtual AmfResult Terminate() = 0;

 protected:
  ~AmfContext() = default;
};

class AmfComponent : public AmfPropertyStorage {
 public:
  virtual AmfResult Init(AmfSurfaceFormat format, int32_t width, int32_t height) = 0;
  virtual AmfResult SubmitInput(AmfData* data) = 0;
  virtual AmfResult QueryOutput(AmfData** data) = 0;
  virtual AmfResult Terminate() = 0;

 protected:
  ~AmfComponent() = default;
};

// Not counted: lives as long as the runtime.
class AmfTrace {
 public:
  virtual bool EnableWriter(const wchar_t* writerId, bool enable) = 0;
  // Null when the runtime has no text for the result.
  virtual const wchar_t* GetResultText(AmfResult result) = 0;

 protected:
  ~AmfTrace() = default;
};

// Not counted: lives as long as the runtime.
class AmfFactory {
 public:
  virtual AmfResult CreateContext(AmfContext** context) = 0;
  virtual AmfResult CreateComponent(AmfContext* context, const wchar_t* id, AmfComponent** component) = 0;
  virtual AmfResult GetTrace(AmfTrace** trace) = 0;

 protected:
  ~AmfFactory() = default;
};

extern "C" {
using AmfQueryVersionFn = AmfResult (*)(uint64_t* version);
using AmfInitFn = AmfResult (*)(uint64_t version, AmfFactory** factory);
}

// Holds one reference of an AMF interface.
template <class T>
class AmfPtr {
 public:
  AmfPtr() = default;
  // Takes over a reference the caller already holds.
  explicit AmfPtr(T* p) : p_(p) {}
  AmfPtr(const AmfPtr&) = delete;
  AmfPtr& operator=(const AmfPtr&) = delete;
  AmfPtr(AmfPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  AmfPtr& operator=(AmfPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~AmfPtr() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Gives up the reference without releasing it.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // For out-parameters: drops what is held first.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace amf
