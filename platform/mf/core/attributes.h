/*
 * Declares the attribute interface, the store that does the work and a template that joins the
 * two. AttributesObject supplies the interface's methods by forwarding to its AttributeData
 * member, so a class with attributes inherits them instead of writing its own. The typed setters
 * wrap their argument in a PropVariant and meet in SetItem, while the typed getters check the
 * stored type before copying out. Each call locks for itself; a sequence that must see one
 * unchanging state goes between LockStore and UnlockStore.
 */
#pragma once
// Attribute stores: GUID-keyed typed values, thread-safe, kept in insertion order.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/mf/core/variant.h"
#include "platform/mf/errors.h"

namespace platform::mf {

// Values equal the variant type tags, which lets GetItemType cast a stored tag straight to this
// enum. A new type needs an entry here and in SetItem's list of accepted types.
enum MF_ATTRIBUTE_TYPE : uint16_t {
  MF_ATTRIBUTE_UINT32 = VT_UI4,
  MF_ATTRIBUTE_UINT64 = VT_UI8,
  MF_ATTRIBUTE_DOUBLE = VT_R8,
  MF_ATTRIBUTE_GUID = VT_CLSID,
  MF_ATTRIBUTE_STRING = VT_LPWSTR,
  MF_ATTRIBUTE_BLOB = VT_BLOB_UI1,
  MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
};

// Take ours as {A=1, B=2} and theirs as {A=1}: OUR_ITEMS fails because B is missing, THEIR_ITEMS,
// INTERSECTION and SMALLER match, and ALL_ITEMS fails on the count.
enum MF_ATTRIBUTES_MATCH_TYPE : uint32_t {
  MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,     // every item of ours is in theirs, equal
  MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,   // every item of theirs is in ours, equal
  MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,     // the same items, equal
  MF_ATTRIBUTES_MATCH_INTERSECTION = 3,  // keys in both hold equal values
  MF_ATTRIBUTES_MATCH_SMALLER = 4,       // the store with fewer items matches the other
};

// Strings are UTF-8: lengths count bytes without the terminating zero; a buffer needs room for
// the zero. GetAllocatedString and GetAllocatedBlob return memory the caller frees with
// com::CoTaskMemFree. A missing key gives MF_E_ATTRIBUTENOTFOUND, another type MF_E_INVALIDTYPE.
struct IMFAttributes : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("2CD2D921-C447-44A7-A13C-4ADABFC247E3");
  using Base = IUnknown;
  // value may be null to ask only whether the key exists.
  virtual HResult GetItem(const Guid& key, PropVariant* value) = 0;
  virtual HResult GetItemType(const Guid& key, MF_ATTRIBUTE_TYPE* type) = 0;
  // Gives false with S_OK for a missing key as well as for a different value or type.
  virtual HResult CompareItem(const Guid& key, const PropVariant& value, bool* result) = 0;
  // A store compared with itself matches at once, whatever the match type. An unknown match type
  // against another store gives E_INVALIDARG.
  virtual HResult Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, bool* result) = 0;
  virtual HResult GetUINT32(const Guid& key, uint32_t* value) = 0;
  virtual HResult GetUINT64(const Guid& key, uint64_t* value) = 0;
  virtual HResult GetDouble(const Guid& key, double* value) = 0;
  virtual HResult GetGUID(const Guid& key, Guid* value) = 0;
  virtual HResult GetStringLength(const Guid& key, uint32_t* length) = 0;
  // length may be null. When given, it is filled in even if the buffer is too small, in which case
  // the call returns E_NOT_SUFFICIENT_BUFFER and copies nothing.
  virtual HResult GetString(const Guid& key, char* buffer, uint32_t bufferSize, uint32_t* length) = 0;
  // Unlike GetString, length is required here; both outputs are reset to null and 0 before the
  // lookup, so they are defined after a failed one.
  virtual HResult GetAllocatedString(const Guid& key, char** value, uint32_t* length) = 0;
  virtual HResult GetBlobSize(const Guid& key, uint32_t* size) = 0;
  // The size needed is the blob's exact byte count, and size, when given, is reported even if the
  // buffer is too small.
  virtual HResult GetBlob(const Guid& key, uint8_t* buffer, uint32_t bufferSize, uint32_t* size) = 0;
  virtual HResult GetAllocatedBlob(const Guid& key, uint8_t** buffer, uint32_t* size) = 0;
  // Queries the stored object for iid, so the caller receives a reference of its own to release;
  // the query's failure code is passed through.
  virtual HResult GetUnknown(const Guid& key, const Guid& iid, void** object) = 0;
  // Replaces the value of an existing key, even one of another type. Types without an
  // MF_ATTRIBUTE_TYPE entry give MF_E_INVALIDTYPE.
  virtual HResult SetItem(const Guid& key, const PropVariant& value) = 0;
  // Succeeds when the key is absent. Items after the removed one move down by one index.
  virtual HResult DeleteItem(const Guid& key) = 0;
  virtual HResult DeleteAllItems() = 0;
  virtual HResult SetUINT32(const Guid& key, uint32_t value) = 0;
  virtual HResult SetUINT64(const Guid& key, uint64_t value) = 0;
  virtual HResult SetDouble(const Guid& key, double value) = 0;
  virtual HResult SetGUID(const Guid& key, const Guid& value) = 0;
  virtual HResult SetString(const Guid& key, const char* value) = 0;
  virtual HResult SetBlob(const Guid& key, const uint8_t* buffer, uint32_t size) = 0;
  virtual HResult SetUnknown(const Guid& key, IUnknown* value) = 0;
  // Blocks other threads from the store until UnlockStore. Calls nest on one thread, and each
  // needs its own unlock from that thread.
  virtual HResult LockStore() = 0;
  virtual HResult UnlockStore() = 0;
  virtual HResult GetCount(uint32_t* count) = 0;
  // An index past the end gives E_INVALIDARG; key is required, value may be null.
  virtual HResult GetItemByIndex(uint32_t index, Guid* key, PropVariant* value) = 0;
  // Replaces the contents of dest instead of merging: items that dest held before are deleted
  // first.
  virtual HResult CopyAllItems(IMFAttributes* dest) = 0;
};

// The store behind every attribute-bearing object: the 30 operations, not reference counted.
class AttributeData {
 public:
  // Only reserves memory; the store starts with a count of 0 and can grow past initialSize.
  explicit AttributeData(uint32_t initialSize = 0) { items_.reserve(initialSize); }
  AttributeData(const AttributeData&) = delete;
  AttributeData& operator=(const AttributeData&) = delete;

  HResult GetItem(const Guid& key, PropVariant* value);
  HResult GetItemType(const Guid& key, MF_ATTRIBUTE_TYPE* type);
  HResult CompareItem(const Guid& key, const PropVariant& value, bool* result);
  // self is the interface object that owns this store. It is needed to recognise a comparison with
  // itself, and to look their items up in ours through the same interface call as the other
  // direction.
  HResult Compare(IMFAttributes* self, IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, bool* result);
  HResult GetUINT32(const Guid& key, uint32_t* value);
  HResult GetUINT64(const Guid& key, uint64_t* value);
  HResult GetDouble(const Guid& key, double* value);
  HResult GetGUID(const Guid& key, Guid* value);
  HResult GetStringLength(const Guid& key, uint32_t* length);
  HResult GetString(const Guid& key, char* buffer, uint32_t bufferSize, uint32_t* length);
  HResult GetAllocatedString(const Guid& key, char** value, uint32_t* length);
  HResult GetBlobSize(const Guid& key, uint32_t* size);
  HResult GetBlob(const Guid& key, uint8_t* buffer, uint32_t bufferSize, uint32_t* size);
  HResult GetAllocatedBlob(const Guid& key, uint8_t** buffer, uint32_t* size);
  HResult GetUnknown(const Guid& key, const Guid& iid, void** object);
  HResult SetItem(const Guid& key, const PropVariant& value);
  HResult DeleteItem(const Guid& key);
  HResult DeleteAllItems();
  HResult LockStore();
  HResult UnlockStore();
  HResult GetCount(uint32_t* count);
  HResult GetItemByIndex(uint32_t index, Guid* key, PropVariant* value);
  HResult CopyAllItems(IMFAttributes* dest);
  // A copy of every item, in order.
  std::vector<std::pair<Guid, PropVariant>> Items();

 private:
  // Under the lock: the item with that key; null when none.
  PropVariant* Find(const Guid& key);
  // Shared body of the getters for plain numbers: get is the PropVariant accessor to read once the
  // stored tag equals vt. It is defined in the source file, so it can be instantiated only there.
  template <class T>
  HResult GetTyped(const Guid& key, VarType vt, T* value, T (PropVariant::*get)() const);

  // Recursive, so that a thread inside LockStore can still call the methods that lock for
  // themselves.
  std::recursive_mutex mutex_;
  // A vector keeps insertion order and gives GetItemByIndex direct access; lookups by key scan it,
  // which suits small stores.
  std::vector<std::pair<Guid, PropVariant>> items_;
};

// Implements IMFAttributes (and the interfaces above it in Interface) over an AttributeData.
template <class Interface, class... More>
class AttributesObject : public com::Object<Interface, More...> {
 public:
  explicit AttributesObject(uint32_t initialSize = 0) : attributes_(initialSize) {}
  HResult GetItem(const Guid& k, PropVariant* v) override { return attributes_.GetItem(k, v); }
  HResult GetItemType(const Guid& k, MF_ATTRIBUTE_TYPE* t) override { return attributes_.GetItemType(k, t); }
  HResult CompareItem(const Guid& k, const PropVariant& v, bool* r) override { return attributes_.CompareItem(k, v, r); }
  // Passes this along because the store itself is not an IMFAttributes.
  HResult Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE t, bool* r) override {
    return attributes_.Compare(this, theirs, t, r);
  }
  HResult GetUINT32(const Guid& k, uint32_t* v) override { return attributes_.GetUINT32(k, v); }
  HResult GetUINT64(const Guid& k, uint64_t* v) override { return attributes_.GetUINT64(k, v); }
  HResult GetDouble(const Guid& k, double* v) override { return attributes_.GetDouble(k, v); }
  HResult GetGUID(const Guid& k, Guid* v) override { return attributes_.GetGUID(k, v); }
  HResult GetStringLength(const Guid& k, uint32_t* n) override { return attributes_.GetStringLength(k, n); }
  HResult GetString(const Guid& k, char* b, uint32_t s, uint32_t* n) override { return attributes_.GetString(k, b, s, n); }
  HResult GetAllocatedString(const Guid& k, char** v, uint32_t* n) override {
    return attributes_.GetAllocatedString(k, v, n);
  }
  HResult GetBlobSize(const Guid& k, uint32_t* n) override { return attributes_.GetBlobSize(k, n); }
  HResult GetBlob(const Guid& k, uint8_t* b, uint32_t s, uint32_t* n) override { return attributes_.GetBlob(k, b, s, n); }
  HResult GetAllocatedBlob(const Guid& k, uint8_t** b, uint32_t* n) override {
    return attributes_.GetAllocatedBlob(k, b, n);
  }
  HResult GetUnknown(const Guid& k, const Guid& iid, void** o) override { return attributes_.GetUnknown(k, iid, o); }
  HResult SetItem(const Guid& k, const PropVariant& v) override { return attributes_.SetItem(k, v); }
  HResult DeleteItem(const Guid& k) override { return attributes_.DeleteItem(k); }
  HResult DeleteAllItems() override { return attributes_.DeleteAllItems(); }
  // A set replaces the type too: after SetUINT32 on a key that held a string, GetString gives
  // MF_E_INVALIDTYPE.
  HResult SetUINT32(const Guid& k, uint32_t v) override { return attributes_.SetItem(k, PropVariant::Uint32(v)); }
  HResult SetUINT64(const Guid& k, uint64_t v) override { return attributes_.SetItem(k, PropVariant::Uint64(v)); }
  HResult SetDouble(const Guid& k, double v) override { return attributes_.SetItem(k, PropVariant::Double(v)); }
  HResult SetGUID(const Guid& k, const Guid& v) override { return attributes_.SetItem(k, PropVariant::FromGuid(v)); }
  HResult SetString(const Guid& k, const char* v) override {
    // Checked first because the string is built from the pointer; a null leaves the stored item
    // unchanged.
    if (!v) return E_POINTER;
    return attributes_.SetItem(k, PropVariant::String(v));
  }
  HResult SetBlob(const Guid& k, const uint8_t* b, uint32_t n) override {
    // A null pointer with size 0 is allowed and stores an empty blob; a null with any other size
    // is refused.
    if (!b && n) return E_POINTER;
    return attributes_.SetItem(k, PropVariant::Blob(std::vector<uint8_t>(b, b + n)));
  }
  HResult SetUnknown(const Guid& k, IUnknown* v) override { return attributes_.SetItem(k, PropVariant::Unknown(v)); }
  HResult LockStore() override { return attributes_.LockStore(); }
  HResult UnlockStore() override { return attributes_.UnlockStore(); }
  HResult GetCount(uint32_t* n) override { return attributes_.GetCount(n); }
  HResult GetItemByIndex(uint32_t i, Guid* k, PropVariant* v) override { return attributes_.GetItemByIndex(i, k, v); }
  HResult CopyAllItems(IMFAttributes* dest) override { return attributes_.CopyAllItems(dest); }

 protected:
  // Protected, so derived classes can use the store directly without going through the virtual
  // methods.
  AttributeData attributes_;
};

// A store with room for initialSize items.
HResult MFCreateAttributes(IMFAttributes** attributes, uint32_t initialSize);

// 64-bit attributes that pack two 32-bit numbers: high word first (width, numerator).
inline uint64_t PackTwo(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }
// The value is an ordinary 64-bit attribute, so GetUINT64 reads it as well, and the stored type
// does not tell a size from a ratio.
HResult MFSetAttributeSize(IMFAttributes* a, const Guid& key, uint32_t width, uint32_t height);
HResult MFGetAttributeSize(IMFAttributes* a, const Guid& key, uint32_t* width, uint32_t* height);
HResult MFSetAttributeRatio(IMFAttributes* a, const Guid& key, uint32_t numerator, uint32_t denominator);
// For 30000/1001 the numerator comes from the high word and the denominator from the low one. A
// zero denominator is returned as stored, so check it before dividing.
HResult MFGetAttributeRatio(IMFAttributes* a, const Guid& key, uint32_t* numerator, uint32_t* denominator);

}  // namespace platform::mf
