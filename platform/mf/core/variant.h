/*
 * Holds one value with a tag that says which member carries it. The static factories set tag and
 * member together, and vt() tells a reader which accessor applies. Each storage kind has a member
 * of its own instead of sharing a union, so the default copy, move and destruction are enough.
 */
#pragma once
// A tagged value as attribute stores and events hold it (the property variant). Strings are
// UTF-8; a blob is a byte vector; an object is held by a counted reference.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/com.h"

namespace platform::mf {

using com::Guid;
using com::ComPtr;
using com::IUnknown;

// The numbers are those of the Windows VARENUM tags, so a new entry takes its number from there.
enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_R8 = 5,
  VT_UNKNOWN = 13,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_LPWSTR = 31,
  VT_CLSID = 72,
  VT_BLOB_UI1 = 0x1011,  // a vector of bytes
};

class PropVariant {
 public:
  PropVariant() = default;
  static PropVariant Uint32(uint32_t v) { return Number(VT_UI4, v); }
  static PropVariant Uint64(uint64_t v) { return Number(VT_UI8, v); }
  // The sign survives the unsigned store: -1 is kept as 0xFFFFFFFFFFFFFFFF, and int64() casts it
  // back to -1.
  static PropVariant Int64(int64_t v) { return Number(VT_I8, static_cast<uint64_t>(v)); }
  static PropVariant Double(double v) {
    PropVariant p;
    p.vt_ = VT_R8;
    p.dbl_ = v;
    return p;
  }
  static PropVariant FromGuid(const Guid& v) {
    PropVariant p;
    p.vt_ = VT_CLSID;
    p.guid_ = v;
    return p;
  }
  static PropVariant String(std::string v) {
    PropVariant p;
    p.vt_ = VT_LPWSTR;
    p.str_ = std::move(v);
    return p;
  }
  static PropVariant Blob(std::vector<uint8_t> v) {
    PropVariant p;
    p.vt_ = VT_BLOB_UI1;
    p.blob_ = std::move(v);
    return p;
  }
  static PropVariant Unknown(IUnknown* v) {
    PropVariant p;
    p.vt_ = VT_UNKNOWN;
    p.unk_ = v;
    return p;
  }

  VarType vt() const { return vt_; }
  bool empty() const { return vt_ == VT_EMPTY; }
  // The accessors do not check the tag: a string read as a number gives 0. This one also keeps
  // just the low 32 bits, so Uint64(0x100000001) reads as 1.
  uint32_t uint32() const { return static_cast<uint32_t>(num_); }
  uint64_t uint64() const { return num_; }
  int64_t int64() const { return static_cast<int64_t>(num_); }
  double dbl() const { return dbl_; }
  const Guid& guid() const { return guid_; }
  const std::string& str() const { return str_; }
  const std::vector<uint8_t>& blob() const { return blob_; }
  // The pointer is borrowed; the caller needs a reference of its own to keep the object beyond
  // this variant.
  IUnknown* unknown() const { return unk_.Get(); }
  void Clear() { *this = PropVariant(); }

  // Same type and value; objects compare by identity.
  friend bool operator==(const PropVariant& a, const PropVariant& b) {
    if (a.vt_ != b.vt_) return false;
    switch (a.vt_) {
      case VT_EMPTY: return true;
      // NaN equals nothing, so a variant holding NaN differs from its own copy.
      case VT_R8: return a.dbl_ == b.dbl_;
      case VT_UNKNOWN: return a.unk_.Get() == b.unk_.Get();
      // The three share num_, but the tag test above already makes Uint32(5) and Uint64(5)
      // unequal.
      case VT_UI4: case VT_I8: case VT_UI8: return a.num_ == b.num_;
      case VT_LPWSTR: return a.str_ == b.str_;
      case VT_CLSID: return a.guid_ == b.guid_;
      case VT_BLOB_UI1: return a.blob_ == b.blob_;
    }
    return false;
  }

 private:
  static PropVariant Number(VarType vt, uint64_t v) {
    PropVariant p;
    p.vt_ = vt;
    p.num_ = v;
    return p;
  }
  VarType vt_ = VT_EMPTY;
  uint64_t num_ = 0;
  double dbl_ = 0;
  Guid guid_;
  std::string str_;
  std::vector<uint8_t> blob_;
  ComPtr<IUnknown> unk_;
};

}  // namespace platform::mf
