#pragma once
// The system's camera service (the stand-in for the operating system's frame server): camera
// applications connect to its socket, list the stored cameras, open one at a size the camera
// offers, read NV12 frames and close. For each application it loads the camera's source in this
// process and pulls samples from it on a thread of that application's own; when the application
// goes (also when it is killed) the source is stopped and shut down.
//
// Lifetime: Start binds the socket and starts the accept thread; Stop (also the destructor)
// disconnects every application, closes their sources and joins every thread.
#include <functional>
#include <memory>
#include <string>

namespace platform::camera {

class CameraService {
 public:
  CameraService();
  ~CameraService();
  CameraService(const CameraService&) = delete;
  CameraService& operator=(const CameraService&) = delete;

  // Lines for the service's log; set before Start.
  void SetLogger(std::function<void(const std::string&)> log);
  // Binds ServiceSocketPath() (a socket left by a dead service is replaced) and starts serving.
  bool Start(std::string* error);
  void Stop();
  // Applications connected now.
  size_t ClientCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::camera
