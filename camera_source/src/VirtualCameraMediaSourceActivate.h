#pragma once
// The activation object the camera service makes through the class factory: it carries the
// virtual camera's configuration in its attribute store and makes a SimpleMediaSource on
// ActivateObject (a fresh one each time; it keeps the last until DetachObject).
#include <mutex>

#include "camera_source/src/SimpleMediaSource.h"
#include "camera_source/src/server.h"
#include "platform/mf/pipeline/source.h"

namespace qelvcam {

// The kind of virtual camera the service configured (read and reported only).
inline constexpr Guid kVirtualCameraKindAttribute = platform::com::MakeGuid("C7F7C57B-DF30-41D0-AFFC-15201CDF920D");
// A physical camera to open first, by symbolic link.
inline constexpr Guid kDeviceSymbolicLinkAttribute = platform::com::MakeGuid("3C31A5F8-2795-4FB9-A0A1-C733A65C0CE8");

class VirtualCameraMediaSourceActivate final : public platform::com::Object<platform::mf::IMFActivate> {
 public:
  VirtualCameraMediaSourceActivate() = default;
  HResult Initialize();

  // IMFAttributes: each makes sure the store exists, then passes through.
  HResult GetItem(const Guid& key, platform::mf::PropVariant* value) override;
  HResult GetItemType(const Guid& key, platform::mf::MF_ATTRIBUTE_TYPE* type) override;
  HResult CompareItem(const Guid& key, const platform::mf::PropVariant& value, bool* result) override;
  HResult Compare(platform::mf::IMFAttributes* theirs, platform::mf::MF_ATTRIBUTES_MATCH_TYPE type, bool* result) override;
  HResult GetUINT32(const Guid& key, uint32_t* value) override;
  HResult GetUINT64(const Guid& key, uint64_t* value) override;
  HResult GetDouble(const Guid& key, double* value) override;
  HResult GetGUID(const Guid& key, Guid* value) override;
  HResult GetStringLength(const Guid& key, uint32_t* length) override;
  HResult GetString(const Guid& key, char* buffer, uint32_t bufferSize, uint32_t* length) override;
  HResult GetAllocatedString(const Guid& key, char** value, uint32_t* length) override;
  HResult GetBlobSize(const Guid& key, uint32_t* size) override;
  HResult GetBlob(const Guid& key, uint8_t* buffer, uint32_t bufferSize, uint32_t* size) override;
  HResult GetAllocatedBlob(const Guid& key, uint8_t** buffer, uint32_t* size) override;
  HResult GetUnknown(const Guid& key, const Guid& iid, void** object) override;
  HResult SetItem(const Guid& key, const platform::mf::PropVariant& value) override;
  HResult DeleteItem(const Guid& key) override;
  HResult DeleteAllItems() override;
  HResult SetUINT32(const Guid& key, uint32_t value) override;
  HResult SetUINT64(const Guid& key, uint64_t value) override;
  HResult SetDouble(const Guid& key, double value) override;
  HResult SetGUID(const Guid& key, const Guid& value) override;
  HResult SetString(const Guid& key, const char* value) override;
  HResult SetBlob(const Guid& key, const uint8_t* buffer, uint32_t size) override;
  HResult SetUnknown(const Guid& key, IUnknown* value) override;
  HResult LockStore() override;
  HResult UnlockStore() override;
  HResult GetCount(uint32_t* count) override;
  HResult GetItemByIndex(uint32_t index, Guid* key, platform::mf::PropVariant* value) override;
  HResult CopyAllItems(platform::mf::IMFAttributes* dest) override;

  // IMFActivate
  HResult ActivateObject(const Guid& iid, void** object) override;
  HResult ShutdownObject() override;
  HResult DetachObject() override;

 private:
  ~VirtualCameraMediaSourceActivate() override = default;
  // The store (created with room for initialSize items when missing); null on failure.
  HResult Store(platform::mf::IMFAttributes** store, uint32_t initialSize = 1);

  ObjectCount count_;
  std::mutex storeMutex_;  // guards the store's creation only
  ComPtr<platform::mf::IMFAttributes> store_;
  ComPtr<SimpleMediaSource> source_;
};

// The class factory of the camera class.
class VirtualCameraMediaSourceActivateFactory final : public platform::com::Object<platform::com::IClassFactory> {
 public:
  HResult CreateInstance(IUnknown* outer, const Guid& iid, void** object) override;
  HResult LockServer(bool lock) override;

 private:
  ~VirtualCameraMediaSourceActivateFactory() override = default;
  ObjectCount count_;
};

}  // namespace qelvcam
