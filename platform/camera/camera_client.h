#pragma once
// A camera application's side of the system's camera service: list the cameras, open one at a
// size it offers, read NV12 frames, close. Every call has a bound; a dead service gives false or
// an error, never a hang.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_error.h"
#include "platform/camera/camera_session.h"

namespace platform::camera {

struct CameraListing {
  std::string name;
  std::string symbolicLink;
};

// HRESULT of a lost connection to the service.
inline constexpr HResult HR_SERVICE_GONE = static_cast<HResult>(0x800706BAu);  // RPC_S_SERVER_UNAVAILABLE

class CameraClient {
 public:
  CameraClient() = default;
  ~CameraClient();  // disconnects (the service closes what was open)
  CameraClient(const CameraClient&) = delete;
  CameraClient& operator=(const CameraClient&) = delete;

  // Connects to this system root's service. When none answers and startService is set, starts
  // qel-camerasvc (beside this program, else in QEL_BIN_DIR) and waits up to waitMs for it.
  bool Connect(bool startService = true, int waitMs = 5000);
  bool Connected() const { return fd_ >= 0; }
  void Disconnect();

  bool List(std::vector<CameraListing>* cameras);
  HResult Open(const std::string& name, uint32_t width, uint32_t height);
  // Waits up to waitMs (at most 5 s) for the next frame.
  HResult ReadFrame(uint32_t waitMs, CameraFrame* frame);
  HResult Close();

 private:
  bool Exchange(uint32_t type, const std::vector<uint8_t>& payload, uint32_t replyType, std::vector<uint8_t>* reply,
                int waitMs);
  int fd_ = -1;
};

}  // namespace platform::camera
