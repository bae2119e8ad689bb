#pragma once
// Virtual cameras: a camera source class that the system offers to every camera application.
// A system-lifetime camera is kept in SystemRoot()/media/virtual_cameras.json until it is
// removed, so every process of the system sees it (the camera service serves it); a
// session-lifetime camera lives while the object that created it does and its process runs.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mf/core/async.h"
#include "platform/mf/core/attributes.h"
#include "platform/security/identity.h"

namespace platform::mf {

enum MFVirtualCameraType : uint32_t { MFVirtualCameraType_SoftwareCameraSource = 0 };
enum MFVirtualCameraLifetime : uint32_t { MFVirtualCameraLifetime_Session = 0, MFVirtualCameraLifetime_System = 1 };
enum MFVirtualCameraAccess : uint32_t { MFVirtualCameraAccess_CurrentUser = 0, MFVirtualCameraAccess_AllUsers = 1 };

struct IMFVirtualCamera : IMFAttributes {
  static constexpr Guid kIid = com::MakeGuid("1C08A864-EF6C-4C75-AF59-5F2D68DA9563");
  using Base = IMFAttributes;
  // Registers the camera (again), enabled. The callback, when given, is invoked once with the
  // outcome. E_ACCESSDENIED for an all-users camera unless the caller is an administrator.
  virtual HResult Start(IMFAsyncCallback* callback) = 0;
  // Disables a registered camera; it stays registered.
  virtual HResult Stop() = 0;
  // Unregisters the camera; the object is then shut down. E_NOTFOUND when it is not registered,
  // E_ACCESSDENIED for an all-users camera unless the caller is an administrator.
  virtual HResult Remove() = 0;
  // Ends the object; a session camera goes with it. Every later call gives MF_E_SHUTDOWN.
  virtual HResult Shutdown() = 0;
};

// Validates the arguments (E_INVALIDARG: unknown type, lifetime or access, an empty name, a
// source id that is not a class id in braces), refuses an all-users camera to a caller who is
// not an administrator (E_ACCESSDENIED) and needs a started platform
// (MF_E_PLATFORM_NOT_INITIALIZED). When a registered camera has exactly these arguments (and,
// for a current-user camera, this user), the object stands for it; else for a new camera that
// Start registers.
HResult MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime, MFVirtualCameraAccess access,
                              const char* friendlyName, const char* sourceId, const Guid* categories,
                              uint32_t categoryCount, IMFVirtualCamera** camera);

// A registered camera, as the camera service and the device list see it.
struct VirtualCameraInfo {
  std::string symbolicLink;  // "\\?\SWD#VCAMDEVAPI#{…}", unique per registration
  std::string friendlyName;
  std::string sourceId;      // the camera source's class id, "{…}"
  MFVirtualCameraLifetime lifetime = MFVirtualCameraLifetime_System;
  MFVirtualCameraAccess access = MFVirtualCameraAccess_AllUsers;
  std::string ownerSid;      // who registered it
  bool enabled = true;       // false after Stop
};

// Every registered camera of live owners, in registration order.
std::vector<VirtualCameraInfo> ListVirtualCameras();
// The cameras a user sees: all-users cameras and that user's own.
std::vector<VirtualCameraInfo> VisibleVirtualCameras(const security::Identity& who);

}  // namespace platform::mf
