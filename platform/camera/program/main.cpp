// qel-camerasvc: the system's camera service, one instance per system root. Camera
// applications reach it through platform/camera/camera_client.h; it loads the stored cameras'
// sources and feeds a v4l2loopback device labelled "QEL Camera" where one is writable.
#include <signal.h>

#include <ctime>
#include <iostream>
#include <string>

#include "platform/camera/camera_service.h"
#include "platform/camera/v4l2_feed.h"
#include "platform/devices/device_io.h"
#include "platform/mf/system/startup.h"
#include "platform/process/named_mutex.h"

namespace {

void Log(const std::string& line) { std::cout << "[camerasvc] " << line << std::endl; }

}  // namespace

int main() {
  if (platform::ReportSystemRootTooLong("qel-camerasvc")) return 1;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Must come before any thread is started: new threads inherit the mask, so SIGTERM and SIGINT
  // stay pending until the loop below collects them, instead of ending the process without the
  // orderly shutdown.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection whose peer has gone then fails with an error rather than killing the
  // service.
  signal(SIGPIPE, SIG_IGN);

  bool existed = false;
  int error = 0;
  // The handle stays in scope until main returns, so the name remains claimed while the service
  // runs.
  auto instance = platform::NamedMutex::Create("Global\\QelCameraService", &existed, &error);
  if (!instance) {
    Log("cannot create the instance mutex (error " + std::to_string(error) + ")");
    return 1;
  }
  if (existed) {
    Log("another camera service is already running for this system");
    return 1;
  }
  if (platform::mf::MFStartup(platform::mf::MF_VERSION) < 0) {
    Log("the media platform did not start");
    return 1;
  }

  platform::camera::CameraService service;
  service.SetLogger(Log);
  std::string why;
  if (!service.Start(&why)) {
    Log(why);
    platform::mf::MFShutdown();
    return 1;
  }
  platform::camera::V4l2Feed loopback(platform::camera::RealV4l2System());
  loopback.SetLogger(Log);
  // Reports no result: a missing loopback device does not keep the service from serving
  // applications.
  loopback.Start();
  Log("started");

  for (;;) {
    struct timespec wait {1, 0};
    const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) {
      Log(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
      break;
    }
  }
  // Both users of the media platform are stopped, with their threads joined, before it is shut
  // down.
  loopback.Stop();
  service.Stop();
  platform::mf::MFShutdown();
  Log("stopped");
  return 0;
}
