#pragma once
// Camera devices: the video-capture devices present in the system, each behind a symbolic
// link, and the device source made for one of them.
#include <functional>
#include <string>
#include <vector>

#include "platform/mf/pipeline/source.h"

namespace platform::mf {

// Opens a device's media source.
using DeviceSourceOpener = std::function<HResult(IMFMediaSource** source)>;

// Makes a video-capture device present (replacing one with the same link, compared without
// regard to letter case) or takes it away. The system starts with none: this machine has no
// camera drivers.
void AddVideoCaptureDevice(const std::string& symbolicLink, DeviceSourceOpener open);
void RemoveVideoCaptureDevice(const std::string& symbolicLink);
std::vector<std::string> VideoCaptureDevices();

// The source of the device the attributes name: MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE must be
// MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID (else MF_E_ATTRIBUTENOTFOUND when absent,
// E_INVALIDARG when another) and MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK its
// link; a link of no present device gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
HResult MFCreateDeviceSource(IMFAttributes* attributes, IMFMediaSource** source);

}  // namespace platform::mf
