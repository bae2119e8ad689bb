#pragma once
// One application's use of a stored camera, as the system's camera service runs it: the
// camera's source class is created in this process (InprocServer32), activated, its stream
// started at the application's size, and samples pulled one at a time. Not thread-safe: one
// owner thread calls it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_error.h"

namespace platform::camera {

struct CameraFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t sampleTime = 0;     // 100 ns units
  std::vector<uint8_t> nv12;  // pitch = width
};

class CameraSession {
 public:
  CameraSession();
  ~CameraSession();  // Close
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  // Loads and starts the camera's source with the NV12 type of this size. E_INVALIDARG when the
  // source offers no such type; the failing call's HRESULT otherwise. The thread must be in the
  // multithreaded apartment and the media platform started.
  HResult Open(const std::string& sourceClassId, const std::string& symbolicLink, uint32_t width, uint32_t height);
  // Requests one sample and waits up to waitMs for it.
  HResult ReadFrame(uint32_t waitMs, CameraFrame* frame);
  // Stops and shuts the source down; nothing after it reaches the source.
  void Close();
  bool IsOpen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::camera
