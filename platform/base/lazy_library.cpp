/*
 * Opens a shared library on first need and looks up its functions. Symbol calls Load, which tries
 * the open once per object and keeps the handle for good; a failed open is remembered and not
 * tried again.
 */
#include "platform/base/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

bool LazyLibrary::Load(std::string* error) {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* e = ::dlerror();
      error_ = e ? e : std::string("cannot open ") + soname_;
    }
  });
  if (!handle_ && error) *error = error_;
  return handle_ != nullptr;
}

bool LazyLibrary::InProcess() const {
  // RTLD_NOLOAD loads nothing, but a hit still adds a reference, which is dropped again below.
  void* h = ::dlopen(soname_, RTLD_LAZY | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

void* LazyLibrary::Symbol(const char* name) {
  std::string error;
  if (!Load(&error)) {
    std::fprintf(stderr, "QEL: error while loading shared libraries: %s\n", error.c_str());
    // _Exit skips exit handlers and static destructors.
    std::_Exit(127);
  }
  void* fn = ::dlsym(handle_, name);
  if (!fn) {
    std::fprintf(stderr, "QEL: symbol lookup error: %s: undefined symbol: %s\n", soname_, name);
    std::_Exit(127);
  }
  return fn;
}

}  // namespace platform
