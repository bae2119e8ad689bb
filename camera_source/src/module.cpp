// The library's two exports.
#include "camera_source/src/VirtualCameraMediaSourceActivate.h"
#include "camera_source/src/server.h"

using qelvcam::HResult;

// The caller's pointer is cleared before any other check, so each failing path after that leaves
// it null instead of stale.
extern "C" __attribute__((visibility("default"))) HResult DllGetClassObject(const qelvcam::Guid& clsid,
                                                                           const qelvcam::Guid& iid, void** object) {
  if (!object) return platform::E_POINTER;
  *object = nullptr;
  if (!(clsid == qelvcam::kCameraClassId)) return platform::CLASS_E_CLASSNOTAVAILABLE;
  auto factory = platform::com::MakeObject<qelvcam::VirtualCameraMediaSourceActivateFactory>();
  if (!factory) return platform::E_OUTOFMEMORY;
  // QueryInterface takes the caller's reference on the factory; for an iid it does not support,
  // its failure is what the caller gets.
  return factory->QueryInterface(iid, object);
}

// S_FALSE is a success code too, so a caller has to compare with S_OK. A class factory holds an
// ObjectCount as well, so one still held keeps the answer at S_FALSE.
extern "C" __attribute__((visibility("default"))) HResult DllCanUnloadNow() {
  return qelvcam::LiveObjects() == 0 ? platform::S_OK : platform::S_FALSE;
}
