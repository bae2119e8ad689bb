/*
 * Implements the attribute store as a list of key and value pairs under one recursive mutex, plus
 * helpers that pack sizes and ratios into 64-bit values. Getters check the output pointer, take
 * the lock, look the key up with Find, check the stored type and copy the value out. Writes go
 * through SetItem, which keeps each key unique; Compare relies on that. Operations on two stores
 * work from a snapshot of the items, so this store's lock is not held while the other store is
 * called.
 */
#include "platform/mf/core/attributes.h"

#include <cstring>

namespace platform::mf {

// A linear search. The pointer is good only while the lock is held, because an insert can move the
// items and a delete can shift them.
PropVariant* AttributeData::Find(const Guid& key) {
  for (auto& [k, v] : items_)
    if (k == key) return &v;
  return nullptr;
}

template <class T>
HResult AttributeData::GetTyped(const Guid& key, VarType vt, T* value, T (PropVariant::*get)() const) {
  if (!value) return E_POINTER;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  // Types must match exactly, with no conversion: reading a VT_UI4 item as a 64-bit number gives
  // MF_E_INVALIDTYPE.
  if (v->vt() != vt) return MF_E_INVALIDTYPE;
  *value = (v->*get)();
  return S_OK;
}

HResult AttributeData::GetItem(const Guid& key, PropVariant* value) {
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  // A null value turns the call into a test for the key's presence.
  if (value) *value = *v;
  return S_OK;
}

HResult AttributeData::GetItemType(const Guid& key, MF_ATTRIBUTE_TYPE* type) {
  if (!type) return E_POINTER;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  *type = static_cast<MF_ATTRIBUTE_TYPE>(v->vt());
  return S_OK;
}

// A missing key is not an error here: the result is false and the call returns S_OK.
HResult AttributeData::CompareItem(const Guid& key, const PropVariant& value, bool* result) {
  if (!result) return E_POINTER;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  *result = v && *v == value;
  return S_OK;
}

namespace {

// Every item of a is in b with an equal value.
HResult Covers(const std::vector<std::pair<Guid, PropVariant>>& a, IMFAttributes* b, bool* result) {
  // An empty list is covered by any store, since no item can fail. The first mismatch ends the
  // search.
  for (const auto& [k, v] : a) {
    bool same = false;
    HResult hr = b->CompareItem(k, v, &same);
    if (Failed(hr)) return hr;
    if (!same) {
      *result = false;
      return S_OK;
    }
  }
  *result = true;
  return S_OK;
}

std::vector<std::pair<Guid, PropVariant>> ItemsOf(IMFAttributes* a, HResult* hr) {
  std::vector<std::pair<Guid, PropVariant>> items;
  // Holding the store's lock across the count and the indexed reads stops other threads from
  // shifting items between them.
  a->LockStore();
  uint32_t n = 0;
  *hr = a->GetCount(&n);
  for (uint32_t i = 0; Succeeded(*hr) && i < n; ++i) {
    Guid k;
    PropVariant v;
    *hr = a->GetItemByIndex(i, &k, &v);
    // The first failed read ends the loop; the caller must check hr, as the list then holds only
    // the items before it.
    if (Succeeded(*hr)) items.emplace_back(k, std::move(v));
  }
  a->UnlockStore();
  return items;
}

}  // namespace

// Copies both item lists first, then looks items up in the other store through its interface, one
// call at a time. The two locks are therefore not held together, and two threads comparing the
// same stores in opposite directions do not block each other. The price is that a change made in
// between can affect the result.
HResult AttributeData::Compare(IMFAttributes* self, IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, bool* result) {
  if (!theirs || !result) return E_POINTER;
  *result = false;
  if (theirs == self) {
    *result = true;
    return S_OK;
  }
  HResult hr = S_OK;
  const auto ours = Items();
  const auto other = ItemsOf(theirs, &hr);
  if (Failed(hr)) return hr;
  switch (type) {
    case MF_ATTRIBUTES_MATCH_OUR_ITEMS:
      return Covers(ours, theirs, result);
    case MF_ATTRIBUTES_MATCH_THEIR_ITEMS:
      return Covers(other, self, result);
    case MF_ATTRIBUTES_MATCH_ALL_ITEMS:
      // Keys are unique, so equal counts and a one-way check are enough: if all 3 of ours are
      // among their 3, none of theirs is left over.
      if (ours.size() != other.size()) return S_OK;
      return Covers(ours, theirs, result);
    case MF_ATTRIBUTES_MATCH_INTERSECTION: {
      for (const auto& [k, v] : ours) {
        PropVariant tv;
        // A key that theirs lacks is skipped; only a shared key with a different value fails.
        // Stores with no key in common therefore match.
        if (Succeeded(theirs->GetItem(k, &tv)) && !(tv == v)) return S_OK;
      }
      *result = true;
      return S_OK;
    }
    case MF_ATTRIBUTES_MATCH_SMALLER:
      // With 2 items against 5, the 2 are looked up among the 5; on a tie, ours are looked up in
      // theirs.
      return ours.size() <= other.size() ? Covers(ours, theirs, result) : Covers(other, self, result);
  }
  return E_INVALIDARG;
}

HResult AttributeData::GetUINT32(const Guid& key, uint32_t* value) { return GetTyped(key, VT_UI4, value, &PropVariant::uint32); }
HResult AttributeData::GetUINT64(const Guid& key, uint64_t* value) { return GetTyped(key, VT_UI8, value, &PropVariant::uint64); }
HResult AttributeData::GetDouble(const Guid& key, double* value) { return GetTyped(key, VT_R8, value, &PropVariant::dbl); }

HResult AttributeData::GetGUID(const Guid& key, Guid* value) {
  if (!value) return E_POINTER;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt() != VT_CLSID) return MF_E_INVALIDTYPE;
  *value = v->guid();
  return S_OK;
}

HResult AttributeData::GetStringLength(const Guid& key, uint32_t* length) {
  if (!length) return E_POINTER;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt() != VT_LPWSTR) return MF_E_INVALIDTYPE;
  *length = static_cast<uint32_t>(v->str().size());
  return S_OK;
}

HResult AttributeData::GetString(const Guid& key, char* buffer, uint32_t bufferSize, uint32_t* length) {
  if (!buffer) return E_POINTER;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt() != VT_LPWSTR) return MF_E_INVALIDTYPE;
  const std::string& s = v->str();
  // Set before the size check, so a caller whose buffer was too small learns the length to
  // allocate for.
  if (length) *length = static_cast<uint32_t>(s.size());
  // The string "abc" has length 3 and needs a bufferSize of at least 4.
  if (s.size() + 1 > bufferSize) return E_NOT_SUFFICIENT_BUFFER;
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  return S_OK;
}

HResult AttributeData::GetAllocatedString(const Guid& key, char** value, uint32_t* length) {
  if (!value || !length) return E_POINTER;
  *value = nullptr;
  *length = 0;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt() != VT_LPWSTR) return MF_E_INVALIDTYPE;
  const std::string& s = v->str();
  auto* out = static_cast<char*>(com::CoTaskMemAlloc(s.size() + 1));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, s.c_str(), s.size() + 1);
  *value = out;
  *length = static_cast<uint32_t>(s.size());
  return S_OK;
}

HResult AttributeData::GetBlobSize(const Guid& key, uint32_t* size) {
  if (!size) return E_POINTER;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt() != VT_BLOB_UI1) return MF_E_INVALIDTYPE;
  *size = static_cast<uint32_t>(v->blob().size());
  return S_OK;
}

HResult AttributeData::GetBlob(const Guid& key, uint8_t* buffer, uint32_t bufferSize, uint32_t* size) {
  if (!buffer) return E_POINTER;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt() != VT_BLOB_UI1) return MF_E_INVALIDTYPE;
  const auto& b = v->blob();
  if (size) *size = static_cast<uint32_t>(b.size());
  // Blobs carry no terminator, so 16 bytes fit a buffer of exactly 16.
  if (b.size() > bufferSize) return E_NOT_SUFFICIENT_BUFFER;
  // An empty vector's data pointer may be null, which memcpy must not be given even for zero
  // bytes.
  if (!b.empty()) std::memcpy(buffer, b.data(), b.size());
  return S_OK;
}

HResult AttributeData::GetAllocatedBlob(const Guid& key, uint8_t** buffer, uint32_t* size) {
  if (!buffer || !size) return E_POINTER;
  *buffer = nullptr;
  *size = 0;
  std::lock_guard lock(mutex_);
  const PropVariant* v = Find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt() != VT_BLOB_UI1) return MF_E_INVALIDTYPE;
  const auto& b = v->blob();
  auto* out = static_cast<uint8_t*>(com::CoTaskMemAlloc(b.size()));
  if (!out) return E_OUTOFMEMORY;
  if (!b.empty()) std::memcpy(out, b.data(), b.size());
  *buffer = out;
  *size = static_cast<uint32_t>(b.size());
  return S_OK;
}

// Takes its own reference under the lock and queries after releasing it, so the object's code does
// not run inside this method's lock and a concurrent delete cannot free the object midway.
HResult AttributeData::GetUnknown(const Guid& key, const Guid& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  ComPtr<IUnknown> unk;
  {
    std::lock_guard lock(mutex_);
    const PropVariant* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    if (v->vt() != VT_UNKNOWN) return MF_E_INVALIDTYPE;
    unk = v->unknown();
  }
  if (!unk) return E_NOINTERFACE;
  return unk->QueryInterface(iid, object);
}

// Accepts only the types that MF_ATTRIBUTE_TYPE lists. An existing key is overwritten in place,
// whatever its old type, and keeps its index; a new key goes to the end.
HResult AttributeData::SetItem(const Guid& key, const PropVariant& value) {
  switch (value.vt()) {
    case VT_UI4: case VT_UI8: case VT_R8: case VT_CLSID: case VT_LPWSTR: case VT_BLOB_UI1: case VT_UNKNOWN:
      break;
    default:
      return MF_E_INVALIDTYPE;
  }
  std::lock_guard lock(mutex_);
  if (PropVariant* v = Find(key)) {
    *v = value;
  } else {
    items_.emplace_back(key, value);
  }
  return S_OK;
}

HResult AttributeData::DeleteItem(const Guid& key) {
  std::lock_guard lock(mutex_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      // Keys are unique, so one removal is enough, and the erased iterator must not be advanced. A
      // missing key still gives S_OK.
      break;
    }
  }
  return S_OK;
}

HResult AttributeData::DeleteAllItems() {
  std::vector<std::pair<Guid, PropVariant>> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(items_);
  }
  return S_OK;  // objects are released outside the lock
}

// Leaves the mutex held on return. The same thread must call UnlockStore once for each LockStore,
// and may use the other methods meanwhile because the mutex is recursive.
HResult AttributeData::LockStore() {
  mutex_.lock();
  return S_OK;
}

HResult AttributeData::UnlockStore() {
  mutex_.unlock();
  return S_OK;
}

HResult AttributeData::GetCount(uint32_t* count) {
  if (!count) return E_POINTER;
  std::lock_guard lock(mutex_);
  *count = static_cast<uint32_t>(items_.size());
  return S_OK;
}

// An index stays tied to its item only while nobody deletes, so walk the items between LockStore
// and UnlockStore.
HResult AttributeData::GetItemByIndex(uint32_t index, Guid* key, PropVariant* value) {
  if (!key) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (index >= items_.size()) return E_INVALIDARG;
  *key = items_[index].first;
  if (value) *value = items_[index].second;
  return S_OK;
}

HResult AttributeData::CopyAllItems(IMFAttributes* dest) {
  if (!dest) return E_POINTER;
  // Copied before dest is cleared, so copying a store onto itself keeps its items.
  const auto items = Items();
  HResult hr = dest->DeleteAllItems();
  if (Failed(hr)) return hr;
  for (const auto& [k, v] : items) {
    hr = dest->SetItem(k, v);
    // A failure here leaves dest with its old items gone and only part of the new ones set.
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

std::vector<std::pair<Guid, PropVariant>> AttributeData::Items() {
  std::lock_guard lock(mutex_);
  return items_;
}

namespace {
class Attributes final : public AttributesObject<IMFAttributes> {
 public:
  using AttributesObject::AttributesObject;
};
}  // namespace

HResult MFCreateAttributes(IMFAttributes** attributes, uint32_t initialSize) {
  if (!attributes) return E_POINTER;
  *attributes = new (std::nothrow) Attributes(initialSize);
  return *attributes ? S_OK : E_OUTOFMEMORY;
}

// 1920 by 1080 is stored as 0x0000078000000438, width in the high half.
HResult MFSetAttributeSize(IMFAttributes* a, const Guid& key, uint32_t width, uint32_t height) {
  if (!a) return E_POINTER;
  return a->SetUINT64(key, PackTwo(width, height));
}

HResult MFGetAttributeSize(IMFAttributes* a, const Guid& key, uint32_t* width, uint32_t* height) {
  if (!a || !width || !height) return E_POINTER;
  uint64_t v = 0;
  HResult hr = a->GetUINT64(key, &v);
  // Both outputs are left untouched when the key is missing or is not a 64-bit value.
  if (Failed(hr)) return hr;
  *width = static_cast<uint32_t>(v >> 32);
  *height = static_cast<uint32_t>(v);
  return S_OK;
}

// Ratios are stored unreduced, so 30/1 and 60/2 are different values to CompareItem.
HResult MFSetAttributeRatio(IMFAttributes* a, const Guid& key, uint32_t numerator, uint32_t denominator) {
  return MFSetAttributeSize(a, key, numerator, denominator);
}

HResult MFGetAttributeRatio(IMFAttributes* a, const Guid& key, uint32_t* numerator, uint32_t* denominator) {
  return MFGetAttributeSize(a, key, numerator, denominator);
}

}  // namespace platform::mf
