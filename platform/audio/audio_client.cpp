/*
 * Front door of the audio layer: checks the caller's arguments and COM apartment, then passes the
 * call to the engine in use. The backend is picked once, on first need, and kept until the test
 * reset. When PulseAudio is forced but gives no engine, a null-object engine answers with "service
 * not running", so callers need no special case. The file also has a waitable event built on a
 * mutex and condition variable.
 */
#include "platform/audio/audio_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/audio/engine.h"
#include "platform/audio/standin_controls.h"
#include "platform/process/com.h"

namespace platform::audio {

// The flag stays set until consumed or reset, so a Set() before Wait() isn't lost. Two Set() calls
// with no wait between them count as one.
struct AudioEvent::State {
  std::mutex mu;
  std::condition_variable cv;
  bool manual = false;
  bool set = false;
};

AudioEvent::AudioEvent(bool manualReset) : state_(std::make_unique<State>()) { state_->manual = manualReset; }
AudioEvent::~AudioEvent() = default;

void AudioEvent::Set() {
  {
    std::lock_guard lock(state_->mu);
    state_->set = true;
  }
  state_->cv.notify_all();
}

void AudioEvent::Reset() {
  std::lock_guard lock(state_->mu);
  state_->set = false;
}

// Returns false on timeout. Zero or a negative timeout just polls the flag. The predicate form
// also absorbs spurious wakeups.
bool AudioEvent::Wait(int timeoutMs) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] { return state_->set; }))
    return false;
  // Auto-reset: the flag is cleared under the lock, so one Set() releases one waiter. If three are
  // waiting, notify_all wakes them, the first takes the flag and the others wait on.
  if (!state_->manual) state_->set = false;
  return true;
}

namespace {

struct Choice {
  std::mutex mu;
  bool chosen = false;
  Backend backend = Backend::StandIn;
};

Choice& TheChoice() {
  // Allocated and never deleted, so it stays usable while static objects are destroyed at exit.
  static Choice* c = new Choice;
  return *c;
}

bool InCom() { return CurrentApartment(nullptr); }

// PulseAudio asked for without a server that answers: no engine.
class NoEngine final : public detail::Engine {
 public:
  HResult CreateEnumerator() override { return AUDCLNT_E_SERVICE_NOT_RUNNING; }
  HResult CreatePolicy() override { return AUDCLNT_E_SERVICE_NOT_RUNNING; }
  std::optional<std::string> DefaultEndpoint(Flow, Role) override { return std::nullopt; }
  std::vector<Endpoint> List(Flow) override { return {}; }
  HResult SetDefault(const std::string&, Role) override { return AUDCLNT_E_SERVICE_NOT_RUNNING; }
  HResult Activate(const std::string&, std::unique_ptr<IAudioClient>*) override { return AUDCLNT_E_SERVICE_NOT_RUNNING; }
  HResult ActivateVolume(const std::string&, std::unique_ptr<IEndpointVolume>*) override {
    return AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
  HResult SetFormat(const std::string&, const WaveFormat&, const WaveFormat&) override {
    return AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
  HResult SetVirtualPresent(VirtualEndpoint, bool) override { return AUDCLNT_E_SERVICE_NOT_RUNNING; }
  std::string VirtualId(VirtualEndpoint) override { return {}; }
  HResult OpenFeed(std::unique_ptr<IMicFeed>*) override { return AUDCLNT_E_SERVICE_NOT_RUNNING; }
};

}  // namespace

// The lock is held across the whole decision, so threads arriving together get the same answer and
// the probe runs once.
Backend ActiveBackend() {
  Choice& c = TheChoice();
  std::lock_guard lock(c.mu);
  if (!c.chosen) {
    const char* forced = std::getenv("QEL_AUDIO_BACKEND");
    if (forced && std::strcmp(forced, "standin") == 0) {
      c.backend = Backend::StandIn;
    } else if (forced && std::strcmp(forced, "pulse") == 0) {
      // Forced without probing: the choice stands even if no server answers, and CurrentEngine()
      // then falls back to NoEngine.
      c.backend = Backend::Pulse;
    } else {
      // Unset or unrecognised values end up here, where PulseAudio is used if its engine is
      // available.
      c.backend = detail::PulseEngine() ? Backend::Pulse : Backend::StandIn;
    }
    c.chosen = true;
  }
  return c.backend;
}

void ResetAudioBackendForTest() {
  {
    Choice& c = TheChoice();
    std::lock_guard lock(c.mu);
    c.chosen = false;
  }
  // Called after the choice lock is released, so the two are not reset as one step.
  detail::ResetPulseEngine();
}

namespace detail {

Engine& CurrentEngine() {
  if (ActiveBackend() == Backend::Pulse) {
    // Asked again on each call, because the remembered backend doesn't prove that an engine exists
    // now.
    if (Engine* e = PulseEngine()) return *e;
    static NoEngine* none = new NoEngine;
    return *none;
  }
  return StandInEngine();
}

}  // namespace detail

HResult CreateDeviceEnumerator() {
  if (!InCom()) return CO_E_NOTINITIALIZED;
  return detail::CurrentEngine().CreateEnumerator();
}

HResult CreatePolicyConfig() {
  if (!InCom()) return CO_E_NOTINITIALIZED;
  return detail::CurrentEngine().CreatePolicy();
}

HResult ActivateAudioClient(const std::string& endpointId, std::unique_ptr<IAudioClient>* client) {
  if (!client) return E_POINTER;
  // Cleared before the remaining checks, so an early error never leaves the caller holding an old
  // client.
  client->reset();
  if (!InCom()) return CO_E_NOTINITIALIZED;
  if (endpointId.empty()) return E_INVALIDARG;
  return detail::CurrentEngine().Activate(endpointId, client);
}

HResult ActivateEndpointVolume(const std::string& endpointId, std::unique_ptr<IEndpointVolume>* volume) {
  if (!volume) return E_POINTER;
  volume->reset();
  if (!InCom()) return CO_E_NOTINITIALIZED;
  if (endpointId.empty()) return E_INVALIDARG;
  return detail::CurrentEngine().ActivateVolume(endpointId, volume);
}

HResult SetEndpointFormat(const std::string& endpointId, const WaveFormat& deviceFormat, const WaveFormat& mixFormat) {
  if (!InCom()) return CO_E_NOTINITIALIZED;
  if (endpointId.empty()) return E_INVALIDARG;
  const bool deviceOk = deviceFormat.formatTag == 1 && (deviceFormat.bitsPerSample == 16 || deviceFormat.bitsPerSample == 24) &&
                        deviceFormat.channels == 2;
  // The mix rate must equal the device rate, so the range check covers both. A 24-bit device
  // format at 48000 passes with a 32-bit mix format at 48000, but not with one at 44100.
  const bool mixOk = mixFormat.formatTag == 3 && mixFormat.bitsPerSample == 32 && mixFormat.channels == 2 &&
                     mixFormat.rate == deviceFormat.rate && mixFormat.rate >= 8000 && mixFormat.rate <= 384000;
  if (!deviceOk || !mixOk) return E_INVALIDARG;
  return detail::CurrentEngine().SetFormat(endpointId, deviceFormat, mixFormat);
}

HResult SetVirtualEndpointPresent(VirtualEndpoint which, bool present) {
  // Unlike the activation calls, this one doesn't require the calling thread to be in a COM
  // apartment.
  return detail::CurrentEngine().SetVirtualPresent(which, present);
}

std::string VirtualEndpointId(VirtualEndpoint which) { return detail::CurrentEngine().VirtualId(which); }

HResult OpenMicFeed(std::unique_ptr<IMicFeed>* feed) {
  if (!feed) return E_POINTER;
  // Any feed the caller still held here is released before a new one is opened.
  feed->reset();
  return detail::CurrentEngine().OpenFeed(feed);
}

}  // namespace platform::audio
