#pragma once
// COM: apartments per thread, reference-counted objects with interfaces found by id,
// and classes created from the libraries their registration names.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/base/win_error.h"

namespace platform {

enum class Apartment { Sta, Mta };

// S_OK when the thread enters the apartment, S_FALSE when it is already in it
// (counted: needs its own ComLeave), RPC_E_CHANGED_MODE when it is in the
// other one (not counted).
HResult ComEnter(Apartment apartment);
// Undoes one successful ComEnter; the last one leaves the apartment.
void ComLeave();
// The calling thread's apartment; false when it is in none.
bool CurrentApartment(Apartment* apartment);

// Enters on construction and leaves on destruction when the entry succeeded.
class ComScope {
 public:
  explicit ComScope(Apartment apartment) : hr_(ComEnter(apartment)) {}
  ~ComScope() {
    if (entered()) ComLeave();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool entered() const { return Succeeded(hr_); }
  HResult result() const { return hr_; }

 private:
  HResult hr_;
};

// HRESULTs of COM.
inline constexpr HResult E_NOTIMPL = static_cast<HResult>(0x80004001u);
inline constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002u);
inline constexpr HResult E_POINTER = static_cast<HResult>(0x80004003u);
inline constexpr HResult E_UNEXPECTED = static_cast<HResult>(0x8000FFFFu);
inline constexpr HResult E_OUTOFMEMORY = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult E_ACCESSDENIED = static_cast<HResult>(0x80070005u);
inline constexpr HResult CLASS_E_NOAGGREGATION = static_cast<HResult>(0x80040110u);
inline constexpr HResult CLASS_E_CLASSNOTAVAILABLE = static_cast<HResult>(0x80040111u);
inline constexpr HResult REGDB_E_CLASSNOTREG = static_cast<HResult>(0x80040154u);
inline constexpr HResult CO_E_DLLNOTFOUND = static_cast<HResult>(0x800401F8u);
inline constexpr HResult CO_E_ERRORINDLL = static_cast<HResult>(0x800401F9u);

namespace com {

// A 128-bit identifier of a class, an interface or an attribute.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  friend constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.data4[i] != b.data4[i]) return false;
    return true;
  }
  friend constexpr bool operator<(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1) return a.data1 < b.data1;
    if (a.data2 != b.data2) return a.data2 < b.data2;
    if (a.data3 != b.data3) return a.data3 < b.data3;
    for (int i = 0; i < 8; ++i)
      if (a.data4[i] != b.data4[i]) return a.data4[i] < b.data4[i];
    return false;
  }
};

inline constexpr Guid kGuidNull{};

namespace detail {
constexpr int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", with or without braces.
constexpr std::optional<Guid> ParseGuid(const char* s, size_t n) {
  if (n == 38) {
    if (s[0] != '{' || s[37] != '}') return std::nullopt;
    ++s;
    n = 36;
  }
  if (n != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  uint8_t bytes[16] = {};
  int b = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const int hi = HexDigit(s[i]);
    const int lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  Guid g;
  g.data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}
}  // namespace detail

// A constant from its text form; a malformed text does not compile where a constant is needed.
consteval Guid MakeGuid(const char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  auto g = detail::ParseGuid(text, n);
  if (!g) throw "malformed GUID";
  return *g;
}
// None for a malformed text.
std::optional<Guid> ParseGuid(const std::string& text);
// "{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}": braces, upper-case hexadecimal.
std::string GuidText(const Guid& g);

// The base of every interface. Each interface names its id (kIid) and the interface it
// extends (Base).
struct IUnknown {
  static constexpr Guid kIid = MakeGuid("00000000-0000-0000-C000-000000000046");
  virtual HResult QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Makes instances of one class.
struct IClassFactory : IUnknown {
  static constexpr Guid kIid = MakeGuid("00000001-0000-0000-C000-000000000046");
  using Base = IUnknown;
  virtual HResult CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
  virtual HResult LockServer(bool lock) = 0;
};

// A counted reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference the caller already holds.
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(p_, nullptr); }
  // For an out parameter: releases what is held first.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  T** Put() { return ReleaseAndGetAddressOf(); }
  void** PutVoid() { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }
  void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }
  // Copies the reference into an out parameter (which may be null: E_POINTER).
  HResult CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  template <class U>
  HResult As(ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(U::kIid, reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) {
  return a.Get() == b.Get();
}

namespace detail {
template <class I, class = void>
struct HasBase : std::false_type {};
template <class I>
struct HasBase<I, std::void_t<typename I::Base>> : std::true_type {};

// p seen as the interface with id iid along I's chain of bases; null when none matches.
template <class I>
void* FindInterface(I* p, const Guid& iid) {
  if (iid == I::kIid) return p;
  if constexpr (HasBase<I>::value) {
    return FindInterface<typename I::Base>(p, iid);
  } else {
    return nullptr;
  }
}
}  // namespace detail

// A free-threaded object implementing the given interfaces (each with its chain of bases).
// Starts with one reference, which the creator owns; the last Release deletes it.
template <class... Interfaces>
class Object : public Interfaces... {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HResult QueryInterface(const Guid& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    void* found = nullptr;
    if (iid == IUnknown::kIid) {
      found = Identity();
    } else {
      ((found = found ? found : detail::FindInterface<Interfaces>(static_cast<Interfaces*>(this), iid)), ...);
      if (!found) found = QueryExtra(iid);
    }
    if (!found) return E_NOINTERFACE;
    AddRef();
    *object = found;
    return S_OK;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) OnFinalRelease();
    return left;
  }
  // The object's one IUnknown (that of its first interface).
  IUnknown* Identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

 protected:
  ~Object() override = default;
  // Interfaces outside the list (an aggregate's, a private one); null when none.
  virtual void* QueryExtra(const Guid& iid) { return nullptr; }
  // Runs when the last reference goes; deletes the object unless overridden.
  virtual void OnFinalRelease() { delete this; }
  uint32_t RefCount() const { return refs_.load(std::memory_order_relaxed); }
  void ReviveRefs() { refs_.store(1, std::memory_order_relaxed); }

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  std::atomic<uint32_t> refs_{1};
};

// Creates an object with new (nothrow); null when memory runs out. The caller owns the one reference.
template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
  ComPtr<T> p;
  p.Attach(new (std::nothrow) T(std::forward<Args>(args)...));
  return p;
}

// Memory handed across interfaces (strings, blobs): allocated by the callee, freed by the caller.
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* p);

// Class creation from the registration under HKLM "SOFTWARE\Classes\CLSID\{…}\InprocServer32"
// (default value: the library's full path). The library is loaded once per process and kept
// until FreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK.
// REGDB_E_CLASSNOTREG when the class is not registered, CO_E_DLLNOTFOUND when the library
// cannot be loaded, CO_E_ERRORINDLL when it lacks DllGetClassObject; otherwise the answer of
// the library's class object.
HResult GetClassObject(const Guid& clsid, const Guid& iid, void** object);
// GetClassObject for IClassFactory, then CreateInstance (no outer object).
HResult CreateInstance(const Guid& clsid, const Guid& iid, void** object);
template <class T>
HResult CreateInstance(const Guid& clsid, ComPtr<T>* out) {
  return CreateInstance(clsid, T::kIid, reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
}
// Unloads every loaded class library whose DllCanUnloadNow answers S_OK.
void FreeUnusedLibraries();
// The registry key of a class: "SOFTWARE\Classes\CLSID\{…}".
std::string ClassKey(const Guid& clsid);

}  // namespace com
}  // namespace platform
