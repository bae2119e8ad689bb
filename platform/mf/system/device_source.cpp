/*
 * Keeps a process-wide list of capture devices, each a symbolic link with a function that opens
 * it, and turns an attribute store into a media source by looking up its link. Adding, removing,
 * listing and opening share the list under g_mutex.
 */
#include "platform/mf/system/device_source.h"

#include <mutex>

#include "platform/base/text_case.h"
#include "platform/mf/core/keys.h"

namespace platform::mf {

namespace {

struct Device {
  std::string link;
  DeviceSourceOpener open;
};

std::mutex g_mutex;
// Callers must hold g_mutex for as long as they use the reference. The function-local static is
// built on first use, so registration also works during static initialisation.
std::vector<Device>& Devices() {
  static std::vector<Device> devices;
  return devices;
}

}  // namespace

void AddVideoCaptureDevice(const std::string& symbolicLink, DeviceSourceOpener open) {
  // Replaces an earlier entry for the link. This call locks g_mutex itself, so it must come before
  // the guard below.
  RemoveVideoCaptureDevice(symbolicLink);
  std::lock_guard lock(g_mutex);
  Devices().push_back({symbolicLink, std::move(open)});
}

void RemoveVideoCaptureDevice(const std::string& symbolicLink) {
  std::lock_guard lock(g_mutex);
  std::erase_if(Devices(), [&](const Device& d) { return SameText(d.link, symbolicLink); });
}

std::vector<std::string> VideoCaptureDevices() {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> out;
  for (const Device& d : Devices()) out.push_back(d.link);
  return out;
}

HResult MFCreateDeviceSource(IMFAttributes* attributes, IMFMediaSource** source) {
  if (!attributes || !source) return E_POINTER;
  *source = nullptr;
  Guid type;
  HResult hr = attributes->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type);
  if (Failed(hr)) return hr;
  if (!(type == MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)) return E_INVALIDARG;
  uint32_t length = 0;
  hr = attributes->GetStringLength(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &length);
  if (Failed(hr)) return hr;
  // One extra byte leaves room for the terminator: a link of 10 characters gets 11 bytes and is
  // cut back to 10 afterwards.
  std::string link(length + 1, '\0');
  hr = attributes->GetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, link.data(), length + 1, &length);
  if (Failed(hr)) return hr;
  link.resize(length);
  // The opener is copied out and called after the lock ends, so it may take long or use this
  // device list without a deadlock.
  DeviceSourceOpener open;
  {
    std::lock_guard lock(g_mutex);
    for (const Device& d : Devices())
      if (SameText(d.link, link)) open = d.open;
  }
  if (!open) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
  return open(source);
}

}  // namespace platform::mf
