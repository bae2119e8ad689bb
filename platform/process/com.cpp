/*
 * Counts apartment entries per thread and creates class objects from libraries named in the
 * registry. CreateInstance gets a class factory through GetClassObject, which reads the library's
 * path under the class's key, loads the library on first use and calls its entry point. Loaded
 * libraries stay in one process-wide map under a mutex until FreeUnusedLibraries drops those that
 * agree to go.
 */
#include "platform/process/com.h"

namespace platform {
namespace {

thread_local int t_count = 0;
// Holds a meaning only while t_count is above zero; CurrentApartment checks the count first, so
// the initial Sta is not reported.
thread_local Apartment t_apartment = Apartment::Sta;

}  // namespace

HResult ComEnter(Apartment apartment) {
  // Entering Sta, Sta, then Mta gives S_OK, S_FALSE and RPC_E_CHANGED_MODE with the count at 2;
  // after two ComLeave calls the thread may enter Mta.
  if (t_count > 0) {
    if (t_apartment != apartment) return RPC_E_CHANGED_MODE;
    ++t_count;
    return S_FALSE;
  }
  t_apartment = apartment;
  t_count = 1;
  return S_OK;
}

void ComLeave() {
  if (t_count > 0) --t_count;
}

bool CurrentApartment(Apartment* apartment) {
  if (t_count == 0) return false;
  if (apartment) *apartment = t_apartment;
  return true;
}

}  // namespace platform

// Identifiers, task memory and class creation.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/base/system_library.h"
#include "platform/stores/registry.h"

namespace platform::com {

std::optional<Guid> ParseGuid(const std::string& text) { return detail::ParseGuid(text.data(), text.size()); }

std::string GuidText(const Guid& g) {
  // The text takes 38 characters (32 digits, 4 dashes, 2 braces), so 39 bytes with the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.data1),
                unsigned(g.data2), unsigned(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

// malloc(0) may return null, which a caller would take for exhausted memory, so a zero size asks
// for one byte.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void CoTaskMemFree(void* p) { std::free(p); }

std::string ClassKey(const Guid& clsid) { return "SOFTWARE\\Classes\\CLSID\\" + GuidText(clsid); }

namespace {

using GetClassObjectFn = HResult (*)(const Guid& clsid, const Guid& iid, void** object);
using CanUnloadNowFn = HResult (*)();

struct LoadedLibrary {
  void* handle = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
};

struct Libraries {
  std::mutex mutex;
  std::map<std::string, LoadedLibrary> byPath;
};

Libraries& Loaded() {
  static Libraries* libs = new Libraries;  // outlives every static object that may hold a class's object
  return *libs;
}

}  // namespace

HResult GetClassObject(const Guid& clsid, const Guid& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  const auto path = ReadString(Hive::LocalMachine, ClassKey(clsid) + "\\InprocServer32", "");
  if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
  GetClassObjectFn entry = nullptr;
  {
    Libraries& libs = Loaded();
    // Held across the load, so two threads asking for the same path cannot both load it and insert
    // it.
    std::lock_guard lock(libs.mutex);
    auto it = libs.byPath.find(*path);
    if (it == libs.byPath.end()) {
      int error = 0;
      void* handle = LoadSystemLibrary(*path, &error);
      if (!handle) return CO_E_DLLNOTFOUND;
      LoadedLibrary lib;
      lib.handle = handle;
      lib.getClassObject = reinterpret_cast<GetClassObjectFn>(LibraryEntry(handle, "DllGetClassObject"));
      lib.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(LibraryEntry(handle, "DllCanUnloadNow"));
      // Checked before the insert, so an entry in the map always has a callable getClassObject.
      if (!lib.getClassObject) {
        ::dlclose(handle);
        return CO_E_ERRORINDLL;
      }
      it = libs.byPath.emplace(*path, lib).first;
    }
    // Copied out so the call below runs without the mutex, which is not recursive: a library that
    // creates other classes from its entry point would otherwise block on it.
    entry = it->second.getClassObject;
  }
  return entry(clsid, iid, object);
}

HResult CreateInstance(const Guid& clsid, const Guid& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  ComPtr<IClassFactory> factory;
  HResult hr = GetClassObject(clsid, IClassFactory::kIid, factory.PutVoid());
  if (Failed(hr)) return hr;
  return factory->CreateInstance(nullptr, iid, object);
}

void FreeUnusedLibraries() {
  Libraries& libs = Loaded();
  std::lock_guard lock(libs.mutex);
  for (auto it = libs.byPath.begin(); it != libs.byPath.end();) {
    // A library without DllCanUnloadNow stays loaded, as COM keeps it.
    if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
      ::dlclose(it->second.handle);
      it = libs.byPath.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace platform::com
