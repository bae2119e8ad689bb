/*
 * Keeps the state of one shared-mode stream and passes the endpoint work to virtual hooks. Most
 * calls run the same ladder: arguments and state first, then Gone, then Fault, and the hook last,
 * so a refused call leaves the stream state as it was. Recording goes from GetBuffer through
 * ReadPacket to ReleaseBuffer and Consume; playing goes from GetRenderBuffer, which lends out
 * render_, to ReleaseRenderBuffer and WritePacket. The members have no lock, so calls on one
 * client must not overlap.
 */
#include "platform/audio/shared_client.h"

#include <algorithm>
#include <chrono>

namespace platform::audio::detail {
namespace {

constexpr int64_t kDefaultBuffer100ns = 1'000'000;  // 100 ms: ten periods of slack for a busy client
constexpr int64_t kMaxBuffer100ns = 20'000'000;     // 2 s

}  // namespace

SharedClient::SharedClient(Flow flow, const WaveFormat& mix, uint32_t period) : flow_(flow), mix_(mix), period_(period) {}

SharedClient::~SharedClient() { timer_.Stop(); }

HResult SharedClient::GetMixFormat(WaveFormat* format) {
  if (!format) return E_POINTER;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (HResult hr = Fault(AudioStep::GetMixFormat); Failed(hr)) return hr;
  *format = mix_;
  return S_OK;
}

HResult SharedClient::Initialize(StreamKind kind, bool eventDriven, int64_t bufferDuration100ns, const WaveFormat& format) {
  if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
  // Runs ahead of the argument checks, so a lost device or a forced failure is reported even for
  // bad arguments.
  if (HResult hr = BeforeInitialize(); Failed(hr)) return hr;
  // Any kind but Capture needs a render endpoint, as loopback records what such an endpoint plays.
  const Flow needed = kind == StreamKind::Capture ? Flow::Capture : Flow::Render;
  if (needed != flow_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (!(format == mix_)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (bufferDuration100ns < 0) return E_INVALIDARG;
  int64_t duration = bufferDuration100ns == 0 ? kDefaultBuffer100ns : bufferDuration100ns;
  duration = std::min(duration, kMaxBuffer100ns);
  // A duration of 0 at 48000 Hz gives 1000000 * 48000 / 10000000 = 4800 frames. The floor of two
  // periods lets one be filled while another plays.
  uint32_t frames = std::max(static_cast<uint32_t>(duration * mix_.rate / 10'000'000), 2 * period_);
  if (HResult hr = OpenStream(kind, &frames); Failed(hr)) return hr;
  // Rounds up to whole periods, for instance 1000 frames to 1440 with a period of 480, because
  // recorded data is handed out a full period at a time.
  if (kind != StreamKind::Render) frames = (frames + period_ - 1) / period_ * period_;
  kind_ = kind;
  eventDriven_ = eventDriven;
  bufferFrames_ = frames;
  initialized_ = true;
  return S_OK;
}

HResult SharedClient::SetEventHandle(AudioEvent* event) {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (!eventDriven_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  if (!event) return E_INVALIDARG;
  // The pointer is borrowed and goes to the timer at Start, so an event set on a running stream
  // takes effect at the next Start.
  event_ = event;
  return S_OK;
}

HResult SharedClient::GetBufferSize(uint32_t* frames) {
  if (!frames) return E_POINTER;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  *frames = bufferFrames_;
  return S_OK;
}

HResult SharedClient::GetCurrentPadding(uint32_t* frames) {
  if (!frames) return E_POINTER;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (HResult hr = Fault(AudioStep::GetCurrentPadding); Failed(hr)) return hr;
  *frames = kind_ == StreamKind::Render ? Queued() : Recorded();
  return S_OK;
}

HResult SharedClient::GetService(StreamKind kind) {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  // Capture and loopback share one service, so the test is just whether both sides are Render.
  if ((kind == StreamKind::Render) != (kind_ == StreamKind::Render)) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  return Fault(AudioStep::GetService);
}

HResult SharedClient::Start() {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (started_) return AUDCLNT_E_NOT_STOPPED;
  if (eventDriven_ && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
  if (HResult hr = Fault(AudioStep::Start); Failed(hr)) return hr;
  if (HResult hr = StartStream(); Failed(hr)) return hr;
  // Set after StartStream succeeds, so the hook itself still sees started() as false and a failed
  // start can be tried again.
  started_ = true;
  // A period of 480 frames at 48000 Hz makes 10000000 ns, one event every 10 ms.
  if (eventDriven_) timer_.Start(event_, std::chrono::nanoseconds(int64_t{period_} * 1'000'000'000 / mix_.rate));
  return S_OK;
}

HResult SharedClient::Stop() {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  // The timer stops before the state changes, even for a stream that was not running.
  timer_.Stop();
  if (!started_) return S_FALSE;
  started_ = false;
  StopStream();
  return S_OK;
}

HResult SharedClient::GetNextPacketSize(uint32_t* frames) {
  if (!frames) return E_POINTER;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (kind_ == StreamKind::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (HResult hr = Fault(AudioStep::GetNextPacketSize); Failed(hr)) return hr;
  *frames = Recorded() >= period_ ? period_ : 0;
  return S_OK;
}

HResult SharedClient::GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (kind_ == StreamKind::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (held_) return AUDCLNT_E_OUT_OF_ORDER;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (HResult hr = Fault(AudioStep::GetBuffer); Failed(hr)) return hr;
  const uint8_t* packet = nullptr;
  bool silent = false;
  // Compared with S_OK rather than tested with Failed, because AUDCLNT_S_BUFFER_EMPTY is a success
  // code and must not mark a packet as held.
  if (HResult hr = ReadPacket(&packet, &silent); hr != S_OK) return hr;
  held_ = true;
  *data = packet;
  *frames = period_;
  *flags = silent ? kBufferFlagSilent : 0;
  return S_OK;
}

HResult SharedClient::ReleaseBuffer(uint32_t frames) {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (!held_) return AUDCLNT_E_OUT_OF_ORDER;
  // A packet is taken whole or left: 0 frames does not advance the read position. There is no Gone
  // check, so a held packet can be returned after the device is lost.
  if (frames != 0 && frames != period_) return AUDCLNT_E_INVALID_SIZE;
  held_ = false;
  Consume(frames);
  return S_OK;
}

HResult SharedClient::GetRenderBuffer(uint32_t frames, uint8_t** data) {
  if (!data) return E_POINTER;
  *data = nullptr;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (kind_ != StreamKind::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (renderHeld_) return AUDCLNT_E_OUT_OF_ORDER;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (HResult hr = Fault(AudioStep::GetRenderBuffer); Failed(hr)) return hr;
  // The inner min keeps the unsigned subtraction from wrapping. With a buffer of 4800 and 4000
  // queued, up to 800 frames may be asked for.
  if (frames > bufferFrames_ - std::min(bufferFrames_, Queued())) return AUDCLNT_E_BUFFER_TOO_LARGE;
  render_.resize(size_t{frames} * static_cast<size_t>(mix_.BytesPerFrame()));
  renderHeld_ = true;
  renderFrames_ = frames;
  *data = render_.data();
  return S_OK;
}

HResult SharedClient::ReleaseRenderBuffer(uint32_t frames, uint32_t flags) {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (!renderHeld_) return AUDCLNT_E_OUT_OF_ORDER;
  // Fewer frames than were lent may be released; the hook gets the leading part of render_.
  if (frames > renderFrames_) return AUDCLNT_E_INVALID_SIZE;
  renderHeld_ = false;
  if (frames == 0) return S_OK;
  if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
  return WritePacket(frames, (flags & kRenderFlagSilent) != 0);
}

}  // namespace platform::audio::detail
