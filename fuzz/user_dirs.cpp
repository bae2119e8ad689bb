// The user's folder names read from any user-dirs.dirs text: a folder given is always
// absolute and never the home folder itself.
#include "platform/base/known_folders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home = "/home/u";
  for (std::string_view name : {"PICTURES", "VIDEOS"}) {
    auto dir = platform::UserDirFromConfig(text, name, home);
    if (!dir) continue;
    if (!dir->is_absolute() || dir->lexically_normal() == home) std::abort();
  }
  return 0;
}
