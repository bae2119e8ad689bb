/*
 * Resolves a library name to one full path, checks that a file is there, and only then hands it to
 * dlopen. LibraryEntry then looks up symbols in the handle that LoadSystemLibrary returned.
 */
#include "platform/base/system_library.h"

#include <dlfcn.h>

#include <system_error>

#include "platform/base/system_root.h"
#include "platform/base/win_error.h"

namespace platform {

std::filesystem::path SystemLibraryFolder() { return SystemPath("system32"); }

void* LoadSystemLibrary(const std::string& nameOrPath, int* error) {
  auto fail = [error](int code) -> void* {
    if (error) *error = code;
    return nullptr;
  };
  const std::filesystem::path given(nameOrPath);
  std::filesystem::path full;
  if (given.is_absolute()) {
    // A name with a folder in it differs from its own filename() and is refused; "." and ".."
    // equal theirs, so they are excluded by hand.
    full = given;
  } else if (!nameOrPath.empty() && given.filename() == given && nameOrPath != "." && nameOrPath != "..") {
    full = SystemLibraryFolder() / given;
  } else {
    return fail(ERROR_INVALID_NAME);
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(full, ec)) return fail(ERROR_MOD_NOT_FOUND);
  // The path holds a slash, so the loader opens exactly this file.
  void* handle = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves symbols at load time, so a missing dependency or unresolved symbol also ends
  // here.
  if (!handle) return fail(ERROR_BAD_EXE_FORMAT);
  if (error) *error = ERROR_SUCCESS;
  return handle;
}

void* LibraryEntry(void* library, const char* name) {
  return library && name ? ::dlsym(library, name) : nullptr;
}

}  // namespace platform
