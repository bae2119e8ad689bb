// The virtual-camera store read back from any file: every camera listed has a link, a name,
// a class id for its source and a known lifetime and access, and a user sees a subset.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "platform/base/atomic_file.h"
#include "platform/base/system_root.h"
#include "platform/mf/system/virtual_camera.h"

namespace {

std::filesystem::path StoreFile() {
  static const std::filesystem::path file = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "qel-fuzz-vcam-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
    return platform::SystemPath("media") / "virtual_cameras.json";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = StoreFile();
  if (!platform::WriteFileAtomic(file, std::string_view(reinterpret_cast<const char*>(data), size), nullptr,
                                 platform::FileMode::OwnerOnly, platform::Durability::Volatile))
    return 0;
  const auto all = platform::mf::ListVirtualCameras();
  for (const auto& c : all) {
    FUZZ_CHECK(!c.symbolicLink.empty());
    FUZZ_CHECK(!c.friendlyName.empty());
    FUZZ_CHECK(platform::com::ParseGuid(c.sourceId).has_value());
    FUZZ_CHECK(c.lifetime == platform::mf::MFVirtualCameraLifetime_Session ||
               c.lifetime == platform::mf::MFVirtualCameraLifetime_System);
    FUZZ_CHECK(c.access == platform::mf::MFVirtualCameraAccess_CurrentUser ||
               c.access == platform::mf::MFVirtualCameraAccess_AllUsers);
  }
  platform::security::Identity someone;
  if (platform::security::ParseIdentity("user:fuzz", &someone))
    FUZZ_CHECK(platform::mf::VisibleVirtualCameras(someone).size() <= all.size());
  return 0;
}
