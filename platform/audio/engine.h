#pragma once
// The back-end behind the audio calls: the stand-in engine or a PulseAudio server. The public
// functions of audio_client.h and audio_endpoints.h check the COM apartment and hand over here.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"

namespace platform::audio::detail {

class Engine {
 public:
  virtual ~Engine() = default;
  // What creating the device enumerator or the policy object answers.
  virtual HResult CreateEnumerator() = 0;
  virtual HResult CreatePolicy() = 0;
  virtual std::optional<std::string> DefaultEndpoint(Flow flow, Role role) = 0;
  virtual std::vector<Endpoint> List(Flow flow) = 0;
  virtual HResult SetDefault(const std::string& id, Role role) = 0;
  virtual HResult Activate(const std::string& id, std::unique_ptr<IAudioClient>* client) = 0;
  virtual HResult ActivateVolume(const std::string& id, std::unique_ptr<IEndpointVolume>* volume) = 0;
  virtual HResult SetFormat(const std::string& id, const WaveFormat& device, const WaveFormat& mix) = 0;
  virtual HResult SetVirtualPresent(VirtualEndpoint which, bool present) = 0;
  virtual std::string VirtualId(VirtualEndpoint which) = 0;
  virtual HResult OpenFeed(std::unique_ptr<IMicFeed>* feed) = 0;
};

Engine& StandInEngine();
// The process's PulseAudio engine when its server answers, else null.
Engine* PulseEngine();
// The engine ActiveBackend() names.
Engine& CurrentEngine();

// Drops the PulseAudio connection (tests switch servers).
void ResetPulseEngine();

}  // namespace platform::audio::detail
