#include "host/start_warmup.h"

#include <fontconfig/fontconfig.h>

#include <QDBusConnection>

#include "host/media/audio/driver/audio_driver_client.h"
#include "platform/display/topology.h"

namespace host {

StartWarmup::StartWarmup(bool mainInstance) : mainInstance_(mainInstance), thread_([this] { Run(); }) {}

StartWarmup::~StartWarmup() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  Join();
}

void StartWarmup::WaitSystemReady() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return systemReady_; });
}

void StartWarmup::ApplicationReady() {
  {
    std::lock_guard lock(mu_);
    appReady_ = true;
  }
  cv_.notify_all();
}

void StartWarmup::Join() {
  if (thread_.joinable()) thread_.join();
}

void StartWarmup::Run() {
  // A machine without a desktop gets the default one.
  platform::display::EnsureDefault();
  if (mainInstance_) {
    RestoreRealDefaultOutput();
    SetSpeakerEndpointVisible(false);
    SetMicEndpointVisible(false);
  }
  {
    std::lock_guard lock(mu_);
    systemReady_ = true;
  }
  cv_.notify_all();
  // The default configuration, kept by fontconfig for the whole process.
  FcInit();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return appReady_ || stop_; });
  if (!appReady_) return;
  lock.unlock();
  // Qt keeps the connection for the process; whoever asks first waits for it.
  (void)QDBusConnection::sessionBus();
}

}  // namespace host
