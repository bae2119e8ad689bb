#pragma once
// A shared library of the system opened on its first use rather than by the loader at the
// program's start, for libraries (and their own dependencies) that only some features need.
// QEL_LAZY_FUNCTION defines a C function of the library's header that opens the library on
// its first call and forwards to the library's own; the header's declaration checks the
// signature. A library or symbol that cannot be had ends the program with one line, as the
// loader does for a missing library at start.
#include <mutex>
#include <string>

namespace platform {

class LazyLibrary {
 public:
  // soname: the file name the loader knows it by (e.g. "libavcodec.so.59").
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library once (from any thread); false with the loader's text when it cannot.
  bool Load(std::string* error = nullptr);
  // Whether the library is in the process already, opened here or by anyone else.
  bool InProcess() const;
  // The library's own definition of name; never null (the program ends instead).
  void* Symbol(const char* name);
  const char* soname() const { return soname_; }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace platform

// Defines `ret name params` forwarding `args` to library lib's own definition of name. It is
// not exported: whatever else links the library itself keeps calling it directly.
#define QEL_LAZY_FUNCTION(lib, ret, name, params, args)                                         \
  extern "C" __attribute__((visibility("hidden"))) ret name params {                            \
    static const auto real = reinterpret_cast<decltype(&::name)>((lib).Symbol(#name));          \
    return real args;                                                                           \
  }
