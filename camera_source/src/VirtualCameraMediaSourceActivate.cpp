/*
 * Acts as an attribute store and, on activation, creates the camera's media source. The attribute
 * methods obtain one shared inner store through Store and forward the call to it. The camera
 * service or an application writes its settings there before ActivateObject, which reads them to
 * find an associated physical camera, checks that it opens, and then builds a SimpleMediaSource
 * that is given this object. The factory at the end creates and initializes the activation object,
 * so its store exists before a client sees it.
 */
#include "camera_source/src/VirtualCameraMediaSourceActivate.h"

#include <new>
#include <string>

#include "platform/mf/core/collection.h"
#include "platform/mf/core/keys.h"
#include "platform/mf/system/device_source.h"

namespace qelvcam {

namespace mf = platform::mf;
using platform::E_OUTOFMEMORY;
using platform::E_POINTER;

// Creates the store on first use and returns a counted reference to it. storeMutex_ covers just
// this step; the forwarded call runs after it is released and relies on the store's own locking.
// initialSize matters only for the call that creates the store.
HResult VirtualCameraMediaSourceActivate::Store(mf::IMFAttributes** store, uint32_t initialSize) {
  std::lock_guard lock(storeMutex_);
  if (!store_) QELV_RETURN_IF_FAILED(mf::MFCreateAttributes(store_.Put(), initialSize));
  return store_.CopyTo(store);
}

// Sets the flag that asks the platform to supply the associated camera sources, which
// ActivateObject later looks up as a collection.
HResult VirtualCameraMediaSourceActivate::Initialize() {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put(), 3));
  QELV_RETURN_IF_FAILED(store->SetUINT32(mf::MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, 1));
  return S_OK;
}

// The pattern for the forwarding methods below: fetch the store, return its creation error if
// there is one, otherwise pass the arguments and the result through unchanged.
HResult VirtualCameraMediaSourceActivate::GetItem(const Guid& key, mf::PropVariant* value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetItem(key, value);
}

HResult VirtualCameraMediaSourceActivate::GetItemType(const Guid& key, mf::MF_ATTRIBUTE_TYPE* type) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetItemType(key, type);
}

HResult VirtualCameraMediaSourceActivate::CompareItem(const Guid& key, const mf::PropVariant& value, bool* result) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->CompareItem(key, value, result);
}

// Compares the inner store with theirs, so this object's own identity plays no part in the result.
HResult VirtualCameraMediaSourceActivate::Compare(mf::IMFAttributes* theirs, mf::MF_ATTRIBUTES_MATCH_TYPE type, bool* result) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->Compare(theirs, type, result);
}

HResult VirtualCameraMediaSourceActivate::GetUINT32(const Guid& key, uint32_t* value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetUINT32(key, value);
}

HResult VirtualCameraMediaSourceActivate::GetUINT64(const Guid& key, uint64_t* value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetUINT64(key, value);
}

HResult VirtualCameraMediaSourceActivate::GetDouble(const Guid& key, double* value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetDouble(key, value);
}

HResult VirtualCameraMediaSourceActivate::GetGUID(const Guid& key, Guid* value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetGUID(key, value);
}

HResult VirtualCameraMediaSourceActivate::GetStringLength(const Guid& key, uint32_t* length) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetStringLength(key, length);
}

// bufferSize has to leave room for the terminator, while the reported length leaves it out;
// ActivateObject sizes its link buffer by this rule.
HResult VirtualCameraMediaSourceActivate::GetString(const Guid& key, char* buffer, uint32_t bufferSize, uint32_t* length) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetString(key, buffer, bufferSize, length);
}

// Under the IMFAttributes contract the returned string belongs to the caller, who must free it.
HResult VirtualCameraMediaSourceActivate::GetAllocatedString(const Guid& key, char** value, uint32_t* length) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetAllocatedString(key, value, length);
}

HResult VirtualCameraMediaSourceActivate::GetBlobSize(const Guid& key, uint32_t* size) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetBlobSize(key, size);
}

HResult VirtualCameraMediaSourceActivate::GetBlob(const Guid& key, uint8_t* buffer, uint32_t bufferSize, uint32_t* size) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetBlob(key, buffer, bufferSize, size);
}

// As with GetAllocatedString, the caller owns the returned memory and must free it.
HResult VirtualCameraMediaSourceActivate::GetAllocatedBlob(const Guid& key, uint8_t** buffer, uint32_t* size) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetAllocatedBlob(key, buffer, size);
}

// ActivateObject uses the same lookup on the store to fetch the associated camera collection as
// IMFCollection.
HResult VirtualCameraMediaSourceActivate::GetUnknown(const Guid& key, const Guid& iid, void** object) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetUnknown(key, iid, object);
}

HResult VirtualCameraMediaSourceActivate::SetItem(const Guid& key, const mf::PropVariant& value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->SetItem(key, value);
}

// Removing the collection or the symbolic link changes which branch a later ActivateObject takes.
HResult VirtualCameraMediaSourceActivate::DeleteItem(const Guid& key) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->DeleteItem(key);
}

// Also removes the flag that Initialize set; nothing puts it back. An activation after this finds
// neither a collection nor a link and goes straight to creating the source.
HResult VirtualCameraMediaSourceActivate::DeleteAllItems() {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->DeleteAllItems();
}

HResult VirtualCameraMediaSourceActivate::SetUINT32(const Guid& key, uint32_t value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->SetUINT32(key, value);
}

HResult VirtualCameraMediaSourceActivate::SetUINT64(const Guid& key, uint64_t value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->SetUINT64(key, value);
}

HResult VirtualCameraMediaSourceActivate::SetDouble(const Guid& key, double value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->SetDouble(key, value);
}

HResult VirtualCameraMediaSourceActivate::SetGUID(const Guid& key, const Guid& value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->SetGUID(key, value);
}

// A symbolic link stored here under kDeviceSymbolicLinkAttribute makes ActivateObject open that
// device, provided no associated collection is present.
HResult VirtualCameraMediaSourceActivate::SetString(const Guid& key, const char* value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->SetString(key, value);
}

HResult VirtualCameraMediaSourceActivate::SetBlob(const Guid& key, const uint8_t* buffer, uint32_t size) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->SetBlob(key, buffer, size);
}

// A collection stored under MF_VIRTUALCAMERA_ASSOCIATED_CAMERA_SOURCES takes precedence over a
// symbolic link on activation.
HResult VirtualCameraMediaSourceActivate::SetUnknown(const Guid& key, IUnknown* value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->SetUnknown(key, value);
}

// May block on the store's lock, which is why storeMutex_ must already be free: the thread that
// holds the store needs storeMutex_ in UnlockStore, and would otherwise never get there.
HResult VirtualCameraMediaSourceActivate::LockStore() {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->LockStore();
}

HResult VirtualCameraMediaSourceActivate::UnlockStore() {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->UnlockStore();
}

HResult VirtualCameraMediaSourceActivate::GetCount(uint32_t* count) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetCount(count);
}

// Indexes can shift when another thread adds or deletes items between calls, so a full walk
// belongs between LockStore and UnlockStore.
HResult VirtualCameraMediaSourceActivate::GetItemByIndex(uint32_t index, Guid* key, mf::PropVariant* value) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->GetItemByIndex(index, key, value);
}

// Under the IMFAttributes contract the items that dest held before are replaced, not merged.
HResult VirtualCameraMediaSourceActivate::CopyAllItems(mf::IMFAttributes* dest) {
  ComPtr<mf::IMFAttributes> store;
  QELV_RETURN_IF_FAILED(Store(store.Put()));
  return store->CopyAllItems(dest);
}

// Works in two stages: first open the associated camera if the store names one, then create the
// virtual source. An error in the first stage ends the call before a source is created, while a
// store that names no camera is no error.
HResult VirtualCameraMediaSourceActivate::ActivateObject(const Guid& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  ComPtr<mf::IMFAttributes> store;
  {
    // Reads store_ directly instead of calling Store, so activation does not create an empty store
    // just to search it.
    std::lock_guard lock(storeMutex_);
    store = store_;
  }
  if (store) {
    uint32_t kind = 0;
    // The kind is only logged; a missing value is accepted.
    if (Succeeded(store->GetUINT32(kVirtualCameraKindAttribute, &kind))) QELV_DIAG("Set VirtualCameraKind: %i", int(kind));
    ComPtr<mf::IMFMediaSource> physical;  // only proves that the associated camera opens
    ComPtr<mf::IMFCollection> associated;
    uint32_t linkLength = 0;
    if (Succeeded(store->GetUnknown(mf::MF_VIRTUALCAMERA_ASSOCIATED_CAMERA_SOURCES, mf::IMFCollection::kIid,
                                    associated.PutVoid()))) {
      QELV_DIAG("Initialize using the MF_VIRTUALCAMERA_ASSOCIATED_CAMERA_SOURCES");
      uint32_t count = 0;
      QELV_RETURN_IF_FAILED(associated->GetElementCount(&count));
      // Exactly one associated camera is expected; an empty collection or one with two entries
      // fails the activation.
      if (count != 1) QELV_FAIL(mf::MF_E_UNEXPECTED);
      ComPtr<IUnknown> element;
      QELV_RETURN_IF_FAILED(associated->GetElement(0, element.Put()));
      if (!element) QELV_FAIL(mf::MF_E_UNEXPECTED);
      ComPtr<mf::IMFActivate> activate;
      QELV_RETURN_IF_FAILED(element.As(&activate));
      // Opening the camera is the check itself: a failure here is returned to the caller. The
      // reference in physical is dropped at the end of the enclosing block, before the virtual
      // source is made.
      QELV_RETURN_IF_FAILED(activate->ActivateObject(mf::IMFMediaSource::kIid, physical.PutVoid()));
    } else if (Succeeded(store->GetStringLength(kDeviceSymbolicLinkAttribute, &linkLength))) {
      // The length excludes the terminator: a link of 40 characters gets a 41-byte buffer, and the
      // resize after reading trims it back to 40 so the string does not end in a stray zero.
      std::string link(linkLength + 1, '\0');
      QELV_RETURN_IF_FAILED(store->GetString(kDeviceSymbolicLinkAttribute, link.data(), linkLength + 1, &linkLength));
      link.resize(linkLength);
      QELV_DIAG("Initialize using the explicitly provided deviceSymLink: %s", link.c_str());
      ComPtr<mf::IMFAttributes> deviceAttributes;
      QELV_RETURN_IF_FAILED(mf::MFCreateAttributes(deviceAttributes.Put(), 2));
      QELV_RETURN_IF_FAILED(deviceAttributes->SetGUID(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                                                      mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID));
      QELV_RETURN_IF_FAILED(
          deviceAttributes->SetString(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, link.c_str()));
      QELV_RETURN_IF_FAILED(mf::MFCreateDeviceSource(deviceAttributes.Get(), physical.Put()));
    }
  }
  QELV_DIAG("Activate SimpleMediaSource (QEL)");
  auto source = platform::com::MakeObject<SimpleMediaSource>();
  if (!source) QELV_FAIL(E_OUTOFMEMORY);
  // Each activation makes a new source and replaces the one held here. It is stored before
  // Initialize, so it stays referenced even if that step or the interface query fails, until
  // DetachObject or another activation.
  source_ = source;
  // The source receives this object so it can build its own attributes from the activation's
  // settings.
  QELV_RETURN_IF_FAILED(source->Initialize(this));
  // The query gives the caller a reference of its own, separate from source_.
  return source->QueryInterface(iid, object);
}

// Leaves source_ in place; DetachObject is what lets go of it.
HResult VirtualCameraMediaSourceActivate::ShutdownObject() { return S_OK; }

// Gives up this object's reference without shutting the source down; a caller that still holds the
// source keeps it alive.
HResult VirtualCameraMediaSourceActivate::DetachObject() {
  source_ = nullptr;
  return S_OK;
}

// The local reference keeps the new object alive through Initialize and the query. If either
// fails, that reference is the last one and the object goes away on return, with object left null
// after a failed Initialize.
HResult VirtualCameraMediaSourceActivateFactory::CreateInstance(IUnknown* outer, const Guid& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  auto activate = platform::com::MakeObject<VirtualCameraMediaSourceActivate>();
  if (!activate) QELV_FAIL(E_OUTOFMEMORY);
  QELV_RETURN_IF_FAILED(activate->Initialize());
  return activate->QueryInterface(iid, object);
}

// Keeps no count: locking and unlocking both succeed without effect.
HResult VirtualCameraMediaSourceActivateFactory::LockServer(bool lock) { return S_OK; }

}  // namespace qelvcam
