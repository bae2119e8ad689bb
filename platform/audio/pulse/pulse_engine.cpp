// The PulseAudio back-end: endpoint = sink (render) or source (capture, monitors left out),
// id = name, friendly name = description, one default for all roles; loopback records
// "<sink>.monitor", render is a playback stream, capture a recording stream. Our own modules
// make the virtual endpoints: a null sink "qel_speaker" for the speaker; for the microphone a
// null sink "qel_mic_feed" that the feed plays into, under a remapped source "qel_mic".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/audio/engine.h"
#include "platform/audio/pulse/pulse_context.h"
#include "platform/audio/shared_client.h"
#include "platform/process/com.h"

namespace platform::audio {
namespace pulse {
namespace {

// These names tie modules, device lists and endpoint ids together. A loaded module is found again
// by the name in its argument, so one loaded under an earlier name would no longer be recognised.
constexpr const char* kSpeakerSink = "qel_speaker";
constexpr const char* kMicFeedSink = "qel_mic_feed";
constexpr const char* kMicSource = "qel_mic";
constexpr const char* kReloadSink = "qel_speaker_reload";
// Connect applies this to each of its two waits, for the ready state and for the subscription, so
// one attempt can take about twice as long.
constexpr int kConnectWaitMs = 1000;

// The microphone's feed sink is ours alone: it is not listed as an output, and its description
// names no "qel", so that nothing takes it for the virtual speaker.
std::string SpeakerArgs(int rate, const char* format) {
  // The property list is wrapped in single quotes, and the description in double quotes, because
  // the description holds a space that would otherwise end the argument.
  return std::string("sink_name=") + kSpeakerSink + " rate=" + std::to_string(rate) + " channels=2 format=" + format +
         " sink_properties='device.description=\"QEL Speaker\"'";
}
std::string MicFeedArgs() {
  return std::string("sink_name=") + kMicFeedSink + " rate=48000 channels=1 format=s16le" +
         " sink_properties='device.description=\"Microphone feed\"'";
}
std::string MicArgs() {
  // The source records the feed sink's monitor, so the feed sink has to be loaded before it.
  return std::string("source_name=") + kMicSource + " master=" + kMicFeedSink + ".monitor" +
         " source_properties='device.description=\"QEL Mic\"'";
}

// "key=value" as a whole word of a module's argument.
bool HasArg(const std::string& argument, const std::string& keyValue) {
  size_t at = 0;
  while ((at = argument.find(keyValue, at)) != std::string::npos) {
    // The match must be bounded by spaces or the ends of the string. "sink_name=qel_speaker" is
    // not found in "sink_name=qel_speaker_reload", because an underscore follows the match.
    const bool startOk = at == 0 || argument[at - 1] == ' ';
    const size_t end = at + keyValue.size();
    if (startOk && (end == argument.size() || argument[end] == ' ')) return true;
    at = end;
  }
  return false;
}

// A copy of what the server tells of one sink or source; libpulse's own structure is valid only
// inside the callback that delivers it.
struct Device {
  std::string name;
  std::string description;
  Flow flow = Flow::Render;
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_cvolume volume{};
  bool muted = false;
  bool monitor = false;
  bool hwVolume = false;
  uint32_t index = PA_INVALID_INDEX;
  // A null sink that nothing plays into renders in blocks of its longest latency.
  bool idleNullSink = false;
};

// Asks the server for its sinks or sources and waits for the answer, with the context's lock held.
// A failed query and a server without devices both give an empty list.
std::vector<Device> Devices(Context& c, Flow flow) {
  struct Out {
    Context* c;
    std::vector<Device> list;
  } out{&c, {}};
  pa_operation* op = nullptr;
  if (flow == Flow::Render) {
    op = pa_context_get_sink_info_list(
        c.ctx(),
        [](pa_context*, const pa_sink_info* i, int eol, void* p) {
          auto* o = static_cast<Out*>(p);
          if (eol != 0) return o->c->Signal();
          Device d;
          d.name = i->name ? i->name : "";
          d.description = i->description ? i->description : "";
          d.flow = Flow::Render;
          d.spec = i->sample_spec;
          d.map = i->channel_map;
          d.volume = i->volume;
          d.muted = i->mute != 0;
          d.hwVolume = (i->flags & PA_SINK_HW_VOLUME_CTRL) != 0;
          d.index = i->index;
          // The latency is in microseconds, so a null sink configured for a second or more counts
          // as idle, while one running at 100 ms for some stream does not.
          d.idleNullSink = i->driver && std::strcmp(i->driver, "module-null-sink.c") == 0 &&
                           i->configured_latency >= 1'000'000;
          o->list.push_back(std::move(d));
        },
        &out);
  } else {
    op = pa_context_get_source_info_list(
        c.ctx(),
        [](pa_context*, const pa_source_info* i, int eol, void* p) {
          auto* o = static_cast<Out*>(p);
          if (eol != 0) return o->c->Signal();
          Device d;
          d.name = i->name ? i->name : "";
          d.description = i->description ? i->description : "";
          d.flow = Flow::Capture;
          d.spec = i->sample_spec;
          d.map = i->channel_map;
          d.volume = i->volume;
          d.muted = i->mute != 0;
          d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
          d.hwVolume = (i->flags & PA_SOURCE_HW_VOLUME_CTRL) != 0;
          d.index = i->index;
          o->list.push_back(std::move(d));
        },
        &out);
  }
  if (!c.Wait(op)) return {};
  return out.list;
}

// The endpoints of a flow as the system lists them.
std::vector<Device> Endpoints(Context& c, Flow flow) {
  auto list = Devices(c, flow);
  // This is the single place that hides internal devices. Code that needs the feed sink has to ask
  // Devices instead.
  std::erase_if(list, [](const Device& d) { return d.monitor || d.name == kMicFeedSink || d.name == kReloadSink; });
  return list;
}

std::optional<Device> FindEndpoint(Context& c, const std::string& id) {
  // Sinks are searched first, so a name that a sink and a source share resolves to the sink.
  for (Flow f : {Flow::Render, Flow::Capture})
    for (auto& d : Endpoints(c, f))
      if (d.name == id) return d;
  return std::nullopt;
}

struct ServerInfo {
  std::string defaultSink;
  std::string defaultSource;
  std::string serverName;
};

// No value means the query did not finish; names the server leaves out come back as empty strings.
std::optional<ServerInfo> Server(Context& c) {
  struct Out {
    Context* c;
    ServerInfo info;
  } out{&c, {}};
  pa_operation* op = pa_context_get_server_info(
      c.ctx(),
      [](pa_context*, const pa_server_info* i, void* p) {
        auto* o = static_cast<Out*>(p);
        if (i) {
          o->info.defaultSink = i->default_sink_name ? i->default_sink_name : "";
          o->info.defaultSource = i->default_source_name ? i->default_source_name : "";
          o->info.serverName = i->server_name ? i->server_name : "";
        }
        o->c->Signal();
      },
      &out);
  if (!c.Wait(op)) return std::nullopt;
  return out.info;
}

// Calls start with a callback and its argument, then waits for the operation it returns, with the
// context's lock held. The result can live in this frame because Wait does not return before the
// operation has finished or been cancelled. A null operation, which libpulse returns when it
// refuses the call, counts as failure.
template <class F>
bool RunOp(Context& c, F start) {
  struct Out {
    Context* c;
    bool ok = false;
  } out{&c};
  pa_context_success_cb_t cb = [](pa_context*, int success, void* p) {
    auto* o = static_cast<Out*>(p);
    o->ok = success != 0;
    o->c->Signal();
  };
  return c.Wait(start(cb, &out)) && out.ok;
}

// The same pattern for operations on a stream, whose callback type differs.
template <class F>
bool RunStreamOp(Context& c, F start) {
  struct Out {
    Context* c;
    bool ok = false;
  } out{&c};
  pa_stream_success_cb_t cb = [](pa_stream*, int success, void* p) {
    auto* o = static_cast<Out*>(p);
    o->ok = success != 0;
    o->c->Signal();
  };
  return c.Wait(start(cb, &out)) && out.ok;
}

// An idle null sink sleeps through its current long block before it takes a new stream's
// latency: a first stream would wait up to two seconds. Suspending and resuming it starts the
// sink's clock again at the new latency.
bool SinkIdle(Context& c, const std::string& sink) {
  // Reads the unfiltered list, since the microphone's feed sink is missing from Endpoints.
  for (const auto& d : Devices(c, Flow::Render))
    if (d.name == sink) return d.idleNullSink;
  return false;
}

void WakeSink(Context& c, const std::string& sink) {
  // 1 suspends and 0 resumes, so the order leaves the sink running.
  for (int suspend : {1, 0})
    RunOp(c, [&](pa_context_success_cb_t cb, void* p) {
      return pa_context_suspend_sink_by_name(c.ctx(), sink.c_str(), suspend, cb, p);
    });
}

uint32_t FindModule(Context& c, const char* module, const std::string& keyValue) {
  for (const auto& m : c.Modules())
    if (m.name == module && HasArg(m.argument, keyValue)) return m.index;
  return PA_INVALID_INDEX;
}

// Loads the module unless one of ours is there already.
bool EnsureModule(Context& c, const char* module, const std::string& keyValue, const std::string& args) {
  // A module already loaded is kept whatever its other arguments say: a speaker that SetFormat
  // reloaded at 44100 Hz stays at 44100 when it is asked for again.
  if (FindModule(c, module, keyValue) != PA_INVALID_INDEX) return true;
  return c.LoadModule(module, args) != PA_INVALID_INDEX;
}

void UnloadModules(Context& c, const char* module, const std::string& keyValue) {
  // Modules returns a copy, so unloading does not disturb the loop. Several modules may match, and
  // each one is unloaded.
  for (const auto& m : c.Modules())
    if (m.name == module && HasArg(m.argument, keyValue)) c.UnloadModule(m.index);
}

// Opens a stream and waits until it is ready; null when it fails.
pa_stream* ConnectStream(Context& c, const char* name, const pa_sample_spec& ss, const pa_channel_map* map,
                         StreamKind kind, const std::string& device, const pa_buffer_attr& attr,
                         pa_stream_flags_t flags, void* self, pa_stream_notify_cb_t onState,
                         pa_stream_notify_cb_t onMoved) {
  // Needs the context's lock. The state callback is set before connecting, so no change of state
  // is missed, and onState has to call Signal, or the wait below wakes only at its deadline. The
  // caller owns the stream returned and gives it to CloseStream.
  pa_stream* s = pa_stream_new(c.ctx(), name, &ss, map);
  if (!s) return nullptr;
  pa_stream_set_state_callback(s, onState, self);
  if (onMoved) pa_stream_set_moved_callback(s, onMoved, self);
  int rc;
  if (kind == StreamKind::Render) {
    rc = pa_stream_connect_playback(s, device.c_str(), &attr, flags, nullptr, nullptr);
  } else {
    // A sink's monitor is a source named after it: "qel_speaker" is recorded as
    // "qel_speaker.monitor".
    const std::string source = kind == StreamKind::Loopback ? device + ".monitor" : device;
    rc = pa_stream_connect_record(s, source.c_str(), &attr, flags);
  }
  const bool ready = rc == 0 && c.WaitUntil(
                                    [&] {
                                      const pa_stream_state_t st = pa_stream_get_state(s);
                                      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                                    },
                                    3000);
  if (!ready || pa_stream_get_state(s) != PA_STREAM_READY) {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_moved_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    return nullptr;
  }
  return s;
}

// Accepts null and needs the context's lock. The callbacks are removed first, because
// disconnecting changes the stream's state and would otherwise call into an owner that may be in
// its destructor.
void CloseStream(pa_stream* s) {
  if (!s) return;
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_moved_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
}

// The mix format of a device: its rate and (up to 8) channels in float.
WaveFormat MixOf(const Device& d) {
  // Only the rate and channel count are filled in; the defaults of WaveFormat already say 32-bit
  // float. A device with 12 channels is offered as 8.
  WaveFormat mix;
  mix.rate = static_cast<int>(d.spec.rate);
  mix.channels = std::min<int>(d.spec.channels, 8);
  return mix;
}

// One stream on one sink or source. Playback goes from the render buffer to the server in
// WritePacket. Recording is pulled: Pump moves what the server holds into fifo_, ReadPacket copies
// one period into packet_, and Consume moves past it. The overrides that call libpulse take the
// context's lock themselves, while Pump, Waiting and the gain helpers expect it to be held.
class Client final : public detail::SharedClient {
 public:
  // The period given to the base is a hundredth of the rate, 480 frames at 48000 Hz or 441 at
  // 44100, and at least one frame. The base is built first, so it reads device before device_
  // takes it over.
  Client(std::shared_ptr<Context> c, Device device, bool divideVolume)
      : SharedClient(device.flow, MixOf(device), static_cast<uint32_t>(std::max(1, MixOf(device).rate / 100))),
        c_(std::move(c)),
        device_(std::move(device)),
        divideVolume_(divideVolume) {
    // When MixOf has cut the channels to 8, the map must be rebuilt for 8 as well, since libpulse
    // refuses a stream whose map and sample format disagree on the count.
    if (mix().channels != device_.spec.channels)
      pa_channel_map_init_extend(&device_.map, static_cast<unsigned>(mix().channels), PA_CHANNEL_MAP_DEFAULT);
    gains_.assign(static_cast<size_t>(mix().channels), 1.0f);
  }

  ~Client() override {
    StopTimer();
    Context::Lock lock(*c_);
    // A volume query still under way would write into gains_ of this object, so it is cancelled
    // before the members go.
    if (volumeOp_) {
      pa_operation_cancel(volumeOp_);
      pa_operation_unref(volumeOp_);
    }
    CloseStream(s_);
  }

 private:
  // Takes no lock: both flags are atomics that the loop thread sets and the caller's thread reads.
  bool Gone() const override { return invalid_.load() || !c_->Alive(); }

  // Render asks the server for the whole buffer and keeps what it got: the sink then runs at
  // the buffer less two 10 ms requests, and a client that wakes every 10 ms stays well ahead.
  HResult OpenStream(StreamKind kind, uint32_t* frames) override {
    const uint32_t period = this->period();
    const uint32_t bpf = static_cast<uint32_t>(mix().BytesPerFrame());
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, device_.spec.rate, static_cast<uint8_t>(mix().channels)};
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server; the branches below set just the fields that
    // matter for the direction.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // The stream opens paused, and StartStream lets it run. DONT_MOVE ties it to this device, so
    // that losing the device ends the stream instead of carrying it elsewhere.
    pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                             PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (kind == StreamKind::Render) {
      // Sizes are in bytes. For 4800 frames of stereo float at 48000 Hz the target is 4800 * 8 =
      // 38400, and the smallest request is one period, 480 * 8 = 3840.
      attr.tlength = *frames * bpf;
      attr.prebuf = 0;  // plays at once and runs on through an underrun, as a shared stream does
      attr.minreq = period * bpf;
    } else {
      // Recorded data should arrive one period at a time; ADJUST_LATENCY asks the server to run
      // the source itself at that latency instead of handing on longer blocks.
      attr.fragsize = period * bpf;
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
    }
    Context::Lock lock(*c_);
    if (!c_->Good()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // Waits for the real volume before any sample is recorded, as gains_ still holds 1.0 and the
    // first packets would go undivided.
    if (kind == StreamKind::Loopback && divideVolume_) RefreshGainsNow();
    // The sink whose clock drives this stream. For the virtual microphone that is the feed sink
    // behind the remapped source; other capture sources have none, and the empty name skips the
    // waking.
    const std::string sink = kind == StreamKind::Capture ? (device_.name == kMicSource ? kMicFeedSink : "") : device_.name;
    // Read before connecting, because the new stream lowers the sink's latency and would hide that
    // it was idle. The waking itself comes after connecting, so that the sink resumes at the
    // latency this stream asked for.
    const bool wake = !sink.empty() && SinkIdle(*c_, sink);
    s_ = ConnectStream(
        *c_, kind == StreamKind::Render ? "QEL playback" : "QEL recording", ss, &device_.map, kind, device_.name, attr,
        flags, this,
        [](pa_stream* s, void* self) {
          // Runs on the loop thread. A stream that failed or ended, or that was moved after all
          // (the second callback), marks the client invalid, which Gone then reports. The signal
          // wakes ConnectStream while it waits for the ready state.
          auto* me = static_cast<Client*>(self);
          if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) me->invalid_ = true;
          me->c_->Signal();
        },
        [](pa_stream*, void* self) { static_cast<Client*>(self)->invalid_ = true; });
    if (!s_) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (wake) WakeSink(*c_, sink);
    // The server may grant another size than the one asked for. 38400 bytes at 8 bytes a frame
    // give 4800 frames, and the result is never less than one period.
    if (kind == StreamKind::Render)
      if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(s_)) *frames = std::max(got->tlength / bpf, period);
    return S_OK;
  }

  HResult StartStream() override {
    Context::Lock lock(*c_);
    // A recording starts empty: what was left over from before the last stop is dropped here and
    // at the server. A render stream skips this, so frames queued before Start are still played.
    if (kind() != StreamKind::Render) {
      fifo_.clear();
      fifoStart_ = 0;
      RunStreamOp(*c_, [&](pa_stream_success_cb_t cb, void* p) { return pa_stream_flush(s_, cb, p); });
    }
    if (!RunStreamOp(*c_, [&](pa_stream_success_cb_t cb, void* p) { return pa_stream_cork(s_, 0, cb, p); }))
      return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }

  void StopStream() override {
    Context::Lock lock(*c_);
    // Corking pauses the stream and keeps its queue. A failure has no way to be returned here.
    RunStreamOp(*c_, [&](pa_stream_success_cb_t cb, void* p) { return pa_stream_cork(s_, 1, cb, p); });
  }

  uint32_t Queued() override {
    Context::Lock lock(*c_);
    const uint32_t buffer = bufferFrames();
    // The writable size is what is missing from the target, in bytes. With a buffer of 4800 frames
    // and 30720 bytes writable at 8 bytes a frame, 3840 frames are free and 960 are queued. After
    // an underrun more than the whole buffer can be writable, hence the minimum below.
    const size_t writable = pa_stream_writable_size(s_);
    // On an error the buffer is reported as full, which leaves no room to write into.
    if (writable == static_cast<size_t>(-1)) return buffer;
    const size_t free = writable / static_cast<size_t>(mix().BytesPerFrame());
    return buffer - static_cast<uint32_t>(std::min<size_t>(free, buffer));
  }

  uint32_t Recorded() override {
    Context::Lock lock(*c_);
    Pump();
    return Waiting();
  }

  // Hands out exactly one period or nothing. The read position stays where it is until Consume
  // moves it. The packet counts as silent only when every sample in it is exactly zero.
  HResult ReadPacket(const uint8_t** data, bool* silent) override {
    Context::Lock lock(*c_);
    Pump();
    if (Waiting() < period()) return AUDCLNT_S_BUFFER_EMPTY;
    const size_t samples = size_t{period()} * static_cast<size_t>(mix().channels);
    // The packet is a copy because a later Pump may grow fifo_ and move its storage while the
    // caller still holds the pointer.
    packet_.resize(samples * sizeof(float));
    std::memcpy(packet_.data(), fifo_.data() + fifoStart_, samples * sizeof(float));
    *silent = std::all_of(fifo_.begin() + static_cast<ptrdiff_t>(fifoStart_),
                          fifo_.begin() + static_cast<ptrdiff_t>(fifoStart_ + samples), [](float v) { return v == 0.0f; });
    *data = packet_.data();
    return S_OK;
  }

  void Consume(uint32_t frames) override {
    fifoStart_ += size_t{frames} * static_cast<size_t>(mix().channels);
    // Erasing only when more than half is used up saves shifting the queue for each packet. With
    // 9600 samples and packets of 960, five packets leave the start at 4800 and nothing moves; the
    // sixth makes it 5760, and the 3840 samples left go to the front.
    if (fifoStart_ > fifo_.size() / 2) {
      fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(fifoStart_));
      fifoStart_ = 0;
    }
  }

  HResult WritePacket(uint32_t frames, bool silent) override {
    const size_t bytes = size_t{frames} * static_cast<size_t>(mix().BytesPerFrame());
    // A silent packet ignores what the caller put into the buffer and sends zeros of the same
    // length, so the timing is kept.
    if (silent) std::memset(renderBuffer(), 0, bytes);
    Context::Lock lock(*c_);
    // Without a free callback libpulse copies the data, so the render buffer can be filled again
    // at once.
    if (pa_stream_write(s_, renderBuffer(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }

  uint32_t Waiting() const {
    // In whole frames: the queue counts single samples, with the channels interleaved.
    return static_cast<uint32_t>((fifo_.size() - fifoStart_) / static_cast<size_t>(mix().channels));
  }

  // With the lock held: moves what the server recorded into the packet queue. The queue keeps
  // the newest buffer's worth; a loopback of a monitor that follows the sink volume has the
  // volume divided back out (loopback is taken before the endpoint's volume).
  void Pump() {
    if (kind() == StreamKind::Loopback && divideVolume_) RefreshGains();
    const size_t ch = static_cast<size_t>(mix().channels);
    for (;;) {
      const size_t readable = pa_stream_readable_size(s_);
      if (readable == 0 || readable == static_cast<size_t>(-1)) break;
      const void* data = nullptr;
      size_t n = 0;
      // A length of zero means there is nothing to take, and pa_stream_drop must not be called
      // then.
      if (pa_stream_peek(s_, &data, &n) < 0 || n == 0) break;
      const size_t samples = n / sizeof(float);
      const size_t at = fifo_.size();
      // Null data with a length is a gap in the recording. The zeros added here stand in for it,
      // and it is dropped like any other fragment, so later audio keeps its place in time.
      fifo_.resize(at + samples, 0.0f);
      if (data) {
        std::memcpy(fifo_.data() + at, data, samples * sizeof(float));
        if (kind() == StreamKind::Loopback && divideVolume_) {
          for (size_t i = 0; i < samples; ++i) {
            // phase_ tells which channel the first sample of the fragment belongs to. With two
            // channels and phase_ 1, sample 0 uses gains_[1] and sample 1 uses gains_[0].
            const float g = gains_[(phase_ + i) % ch];
            // At a gain of 0.125 a recorded 0.05 becomes 0.4 again. A muted or almost silent sink
            // leaves nothing to recover, and dividing by its gain would blow up noise, so zero is
            // stored.
            fifo_[at + i] = g > 1e-6f ? fifo_[at + i] / g : 0.0f;
          }
        }
      }
      phase_ = (phase_ + samples) % ch;
      pa_stream_drop(s_);
    }
    // With a buffer of 4800 stereo frames 9600 samples are kept. If 12000 are waiting, the start
    // moves on by 2400, and the oldest 1200 frames are lost to a reader that fell behind.
    const size_t keep = size_t{bufferFrames()} * ch;
    if (fifo_.size() - fifoStart_ > keep) fifoStart_ = fifo_.size() - keep;
  }

  // Turns the sink's volume into one linear factor per stream channel. PulseAudio's scale is
  // cubic, so a volume at half of the norm gives 0.5 * 0.5 * 0.5 = 0.125. A channel the sink's
  // volume does not list gets the average, and mute gives 0.
  static void StoreGains(Client* me, const pa_sink_info* i) {
    if (!i) return;
    for (size_t c = 0; c < me->gains_.size(); ++c) {
      const pa_volume_t v = c < i->volume.channels ? i->volume.values[c] : pa_cvolume_avg(&i->volume);
      me->gains_[c] = i->mute ? 0.0f : static_cast<float>(pa_sw_volume_to_linear(v));
    }
  }

  // With the lock held: the sink's volume now.
  void RefreshGainsNow() {
    struct Out {
      Client* me;
    } out{this};
    pa_operation* op = pa_context_get_sink_info_by_name(
        c_->ctx(), device_.name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* p) {
          auto* o = static_cast<Out*>(p);
          if (eol == 0) StoreGains(o->me, i);
          o->me->c_->Signal();
        },
        &out);
    c_->Wait(op);
    // Starts the 100 ms interval here, so Pump does not ask again straight after this answer.
    lastGainQuery_ = std::chrono::steady_clock::now();
  }

  // With the lock held: asks for the sink's volume again every 100 ms, without waiting.
  void RefreshGains() {
    if (volumeOp_) {
      // One query at a time: a slow server keeps the last known gains in use instead of gathering
      // requests. A finished query is released here, on a later call, because its callback only
      // stores the gains.
      if (pa_operation_get_state(volumeOp_) == PA_OPERATION_RUNNING) return;
      pa_operation_unref(volumeOp_);
      volumeOp_ = nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastGainQuery_ < std::chrono::milliseconds(100)) return;
    lastGainQuery_ = now;
    volumeOp_ = pa_context_get_sink_info_by_name(
        c_->ctx(), device_.name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* self) {
          // No signal is needed, as nobody waits for this answer; the next Pump finds the new
          // gains.
          if (eol == 0) StoreGains(static_cast<Client*>(self), i);
        },
        this);
  }

  // Shared ownership keeps the connection up for this stream even after the engine that made it
  // has been replaced or reset.
  const std::shared_ptr<Context> c_;
  Device device_;
  const bool divideVolume_;
  pa_stream* s_ = nullptr;
  std::atomic<bool> invalid_{false};
  // Capture and loopback: recorded samples not yet handed out, from fifoStart_ on.
  std::vector<float> fifo_;
  // Counted in samples, not frames.
  size_t fifoStart_ = 0;
  size_t phase_ = 0;  // channel of the next recorded sample
  std::vector<uint8_t> packet_;
  std::vector<float> gains_;
  // The query under way, or a finished one whose reference has not been dropped yet; null
  // otherwise.
  pa_operation* volumeOp_ = nullptr;
  std::chrono::steady_clock::time_point lastGainQuery_{};
};

// Volume and mute of one sink or source, which is looked up by name, so the object goes on working
// when a device of that name is loaded again. The getters share a kept copy; the setters first
// make sure that the device is still there.
class Volume final : public IEndpointVolume {
 public:
  Volume(std::shared_ptr<Context> c, std::string name, Flow flow) : c_(std::move(c)), name_(std::move(name)), flow_(flow) {}

  HResult GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    Context::Lock lock(*c_);
    // The level is the average of the channels against PA_VOLUME_NORM, 65536: an average of 32768
    // reads as 0.5, and a device amplified beyond the norm reads as 1.
    auto d = ReadKept();
    if (!d) return AUDCLNT_E_DEVICE_INVALIDATED;
    *level = std::clamp(static_cast<float>(pa_cvolume_avg(&d->volume)) / PA_VOLUME_NORM, 0.0f, 1.0f);
    return S_OK;
  }
  HResult SetMasterVolumeLevelScalar(float level) override {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    Context::Lock lock(*c_);
    auto d = Read();
    if (!d) return AUDCLNT_E_DEVICE_INVALIDATED;
    pa_cvolume cv;
    // Every channel gets the same value, 32768 for a level of 0.5, so a balance between left and
    // right is evened out.
    pa_cvolume_set(&cv, d->volume.channels ? d->volume.channels : d->spec.channels,
                   static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)));
    const bool ok = RunOp(*c_, [&](pa_context_success_cb_t cb, void* p) {
      return flow_ == Flow::Render ? pa_context_set_sink_volume_by_name(c_->ctx(), name_.c_str(), &cv, cb, p)
                                   : pa_context_set_source_volume_by_name(c_->ctx(), name_.c_str(), &cv, cb, p);
    });
    // The server's notice of this change may arrive after the next read, which would then return
    // the old value from the kept copy.
    kept_.reset();
    return ok ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  HResult GetMute(bool* muted) override {
    if (!muted) return E_POINTER;
    Context::Lock lock(*c_);
    auto d = ReadKept();
    if (!d) return AUDCLNT_E_DEVICE_INVALIDATED;
    *muted = d->muted;
    return S_OK;
  }
  HResult SetMute(bool muted) override {
    Context::Lock lock(*c_);
    if (!Read()) return AUDCLNT_E_DEVICE_INVALIDATED;
    const bool ok = RunOp(*c_, [&](pa_context_success_cb_t cb, void* p) {
      return flow_ == Flow::Render ? pa_context_set_sink_mute_by_name(c_->ctx(), name_.c_str(), muted, cb, p)
                                   : pa_context_set_source_mute_by_name(c_->ctx(), name_.c_str(), muted, cb, p);
    });
    kept_.reset();
    return ok ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
  }

 private:
  std::optional<Device> Read() {
    if (!c_->Good()) return std::nullopt;
    for (auto& d : Endpoints(*c_, flow_))
      if (d.name == name_) return d;
    return std::nullopt;
  }
  // As last read while the server told of no change to its sinks and sources since (a watch
  // reads the volume many times a second); read again otherwise.
  std::optional<Device> ReadKept() {
    // Checked before the copy is used, so a lost connection is not covered up by an old value.
    if (!c_->Good()) return std::nullopt;
    // The counter is taken before the device is read. A notice that arrives during the read then
    // makes the counts differ, and the next call reads again instead of keeping a value that may
    // be out of date.
    const uint64_t changes = c_->DeviceChanges();
    if (kept_ && c_->Subscribed() && changes == keptAt_) return kept_;
    kept_ = Read();
    keptAt_ = changes;
    return kept_;
  }

  const std::shared_ptr<Context> c_;
  const std::string name_;
  const Flow flow_;
  std::optional<Device> kept_;  // under the context's lock
  uint64_t keptAt_ = 0;
};

// 48 kHz mono 16-bit PCM played into the microphone's feed sink.
class MicFeed final : public IMicFeed {
 public:
  // Opens nothing yet; the first Write connects the stream.
  explicit MicFeed(std::shared_ptr<Context> c) : c_(std::move(c)) {}
  ~MicFeed() override {
    Context::Lock lock(*c_);
    CloseStream(s_);
  }

  HResult Write(const int16_t* samples, size_t count) override {
    if (!samples && count > 0) return E_POINTER;
    if (count == 0) return S_OK;
    Context::Lock lock(*c_);
    if (!c_->Good()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // A stream that was lost, for instance because the feed sink was removed, is replaced within
    // the same call, so the writer need not open a new feed.
    if (s_ && (invalid_ || pa_stream_get_state(s_) != PA_STREAM_READY)) {
      CloseStream(s_);
      s_ = nullptr;
    }
    if (!s_ && !Open()) return AUDCLNT_E_DEVICE_INVALIDATED;
    // More than a second queued: the oldest goes.
    constexpr size_t kSecond = 48000;
    // Stays 0 while the server has sent no usable timing. Otherwise the distance between the write
    // and read positions, in bytes, is halved to give 16-bit samples: 96000 bytes are 48000
    // samples, one second.
    int64_t queued = 0;
    if (const pa_timing_info* t = pa_stream_get_timing_info(s_); t && t->write_index_corrupt == 0 && t->read_index_corrupt == 0)
      queued = std::max<int64_t>(0, (t->write_index - t->read_index) / 2);
    if (static_cast<size_t>(queued) + count > kSecond) {
      // The flush empties the whole queue, not just the excess. With 40000 samples queued and
      // 10000 new ones, the 40000 go and the 10000 are written.
      RunStreamOp(*c_, [&](pa_stream_success_cb_t cb, void* p) { return pa_stream_flush(s_, cb, p); });
      if (count > kSecond) {
        // A block longer than a second keeps its end: of 60000 samples the first 12000 are
        // skipped.
        samples += count - kSecond;
        count = kSecond;
      }
    }
    if (pa_stream_write(s_, samples, count * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }

  // With the lock held.
  bool Open() {
    pa_sample_spec ss{PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attr;
    // The server's largest size, so that blocks beyond the short target below can queue up, as
    // Write counts on.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = 48000 * 2 * 40 / 1000;  // a short buffer: 40 ms
    // Playback starts once 20 ms, 1920 bytes, are queued, and waits for as much again after an
    // underrun, so small gaps between writes do not chop up the sound.
    attr.prebuf = 48000 * 2 * 20 / 1000;
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // Cleared before connecting, because the callbacks may set it again as soon as the stream
    // exists.
    invalid_ = false;
    const bool wake = SinkIdle(*c_, kMicFeedSink);
    s_ = ConnectStream(
        *c_, "QEL microphone", ss, nullptr, StreamKind::Render, kMicFeedSink, attr,
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE),
        this,
        [](pa_stream* s, void* self) {
          auto* me = static_cast<MicFeed*>(self);
          if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) me->invalid_ = true;
          me->c_->Signal();
        },
        [](pa_stream*, void* self) { static_cast<MicFeed*>(self)->invalid_ = true; });
    if (s_ && wake) WakeSink(*c_, kMicFeedSink);
    return s_ != nullptr;
  }

 private:
  const std::shared_ptr<Context> c_;
  pa_stream* s_ = nullptr;
  // Needs no atomic: the callbacks set it on the loop thread under the context's lock, and Write
  // and Open use it with that lock held.
  bool invalid_ = false;
};

// The engine over one connection. It keeps no table of its own: endpoints and modules are read
// from the server on each call, so changes by other programs show at once. Methods that query the
// server hold the context's lock from the lookup to the end of the change.
class Pulse final : public detail::Engine {
 public:
  explicit Pulse(std::shared_ptr<Context> c) : c_(std::move(c)) {}
  const std::shared_ptr<Context>& context() const { return c_; }

  HResult CreateEnumerator() override { return c_->Alive() ? S_OK : AUDCLNT_E_SERVICE_NOT_RUNNING; }
  HResult CreatePolicy() override { return c_->Alive() ? S_OK : AUDCLNT_E_SERVICE_NOT_RUNNING; }

  std::optional<std::string> DefaultEndpoint(Flow flow, Role) override {
    Context::Lock lock(*c_);
    auto info = Server(*c_);
    if (!info) return std::nullopt;
    const std::string& name = flow == Flow::Render ? info->defaultSink : info->defaultSource;
    // The server's default may be a device that is not listed as an endpoint, such as a monitor;
    // then there is no default to report.
    for (const auto& d : Endpoints(*c_, flow))
      if (d.name == name) return name;
    return std::nullopt;
  }

  std::vector<Endpoint> List(Flow flow) override {
    Context::Lock lock(*c_);
    std::vector<Endpoint> out;
    // An empty description is reported as having no friendly name.
    for (const auto& d : Endpoints(*c_, flow)) out.push_back({d.name, d.description, flow, !d.description.empty()});
    return out;
  }

  // One default serves every role.
  HResult SetDefault(const std::string& id, Role) override {
    Context::Lock lock(*c_);
    if (!c_->Good()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto d = FindEndpoint(*c_, id);
    if (!d) return E_NOTFOUND;
    const bool ok = RunOp(*c_, [&](pa_context_success_cb_t cb, void* p) {
      return d->flow == Flow::Render ? pa_context_set_default_sink(c_->ctx(), id.c_str(), cb, p)
                                     : pa_context_set_default_source(c_->ctx(), id.c_str(), cb, p);
    });
    return ok ? S_OK : E_FAIL;
  }

  HResult Activate(const std::string& id, std::unique_ptr<IAudioClient>* client) override {
    Context::Lock lock(*c_);
    if (!c_->Good()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto d = FindEndpoint(*c_, id);
    if (!d) return E_NOTFOUND;
    // Stays false for capture, for sinks whose volume is set in hardware, and when the server's
    // name cannot be read; the loopback is then passed on as recorded.
    bool divide = false;
    if (d->flow == Flow::Render && !d->hwVolume) {
      // PulseAudio's monitors carry the sink's software volume; PipeWire's are taken before it.
      auto info = Server(*c_);
      divide = info && info->serverName.find("PipeWire") == std::string::npos;
    }
    *client = std::make_unique<Client>(c_, std::move(*d), divide);
    return S_OK;
  }

  HResult ActivateVolume(const std::string& id, std::unique_ptr<IEndpointVolume>* volume) override {
    Context::Lock lock(*c_);
    if (!c_->Good()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto d = FindEndpoint(*c_, id);
    if (!d) return E_NOTFOUND;
    *volume = std::make_unique<Volume>(c_, id, d->flow);
    return S_OK;
  }

  // Only our own speaker takes a format: its null sink is loaded again at the rate, and the
  // streams that played into it are moved back.
  HResult SetFormat(const std::string& id, const WaveFormat& device, const WaveFormat& mix) override {
    Context::Lock lock(*c_);
    if (!c_->Good()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto d = FindEndpoint(*c_, id);
    if (!d) return E_NOTFOUND;
    // The module has to be found as well as the name: a sink called "qel_speaker" that no matching
    // null-sink module made cannot be loaded again and is refused.
    const uint32_t module = id == kSpeakerSink ? FindModule(*c_, "module-null-sink", std::string("sink_name=") + kSpeakerSink)
                                               : PA_INVALID_INDEX;
    if (module == PA_INVALID_INDEX) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const char* format = device.bitsPerSample == 24 ? "s24le" : "s16le";
    const pa_sample_format_t want = device.bitsPerSample == 24 ? PA_SAMPLE_S24LE : PA_SAMPLE_S16LE;
    // The rate comes from the mix format and the sample width from the device format. Asking for
    // what is already set leaves the running streams alone; a speaker still in the float format it
    // was first loaded with is reloaded even at the same rate.
    if (d->spec.rate == static_cast<uint32_t>(mix.rate) && d->spec.format == want) return S_OK;

    auto info = Server(*c_);
    // Noted now, because the server picks another default as soon as the sink is gone.
    const bool wasDefault = info && info->defaultSink == id;
    // The list is taken by the sink's index, which does not survive the reload; the inputs keep
    // their own indexes when they are moved.
    const std::vector<uint32_t> inputs = SinkInputsOf(d->index);
    // The streams wait on a sink of their own while ours is loaded again.
    uint32_t parking = PA_INVALID_INDEX;
    if (!inputs.empty()) {
      parking = c_->LoadModule("module-null-sink", std::string("sink_name=") + kReloadSink + " sink_properties='device.description=\"Reload\"'");
      for (uint32_t in : inputs) MoveInput(in, kReloadSink);
    }
    // The old sink has to go first, since the new one takes the same name; UnloadModule waits
    // until it has really disappeared.
    c_->UnloadModule(module);
    const bool loaded = c_->LoadModule("module-null-sink", SpeakerArgs(mix.rate, format)) != PA_INVALID_INDEX;
    // When the new format does not load, the speaker comes back at its old rate so that the
    // endpoint does not vanish; the call still returns E_FAIL.
    if (!loaded) c_->LoadModule("module-null-sink", SpeakerArgs(static_cast<int>(d->spec.rate), "float32le"));
    for (uint32_t in : inputs) MoveInput(in, kSpeakerSink);
    // Only after the streams have been moved back, as removing the sink under them could end them.
    if (parking != PA_INVALID_INDEX) c_->UnloadModule(parking);
    // The reloaded sink starts with the server's own volume and mute, so the earlier ones are put
    // back.
    pa_cvolume cv = d->volume;
    RunOp(*c_, [&](pa_context_success_cb_t cb, void* p) {
      return pa_context_set_sink_volume_by_name(c_->ctx(), kSpeakerSink, &cv, cb, p);
    });
    RunOp(*c_, [&](pa_context_success_cb_t cb, void* p) {
      return pa_context_set_sink_mute_by_name(c_->ctx(), kSpeakerSink, d->muted, cb, p);
    });
    if (wasDefault)
      RunOp(*c_, [&](pa_context_success_cb_t cb, void* p) { return pa_context_set_default_sink(c_->ctx(), kSpeakerSink, cb, p); });
    return loaded ? S_OK : E_FAIL;
  }

  HResult SetVirtualPresent(VirtualEndpoint which, bool present) override {
    Context::Lock lock(*c_);
    if (!c_->Good()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    const std::string speaker = std::string("sink_name=") + kSpeakerSink;
    const std::string feed = std::string("sink_name=") + kMicFeedSink;
    const std::string mic = std::string("source_name=") + kMicSource;
    if (which == VirtualEndpoint::Speaker) {
      if (!present) {
        UnloadModules(*c_, "module-null-sink", speaker);
        return S_OK;
      }
      return EnsureModule(*c_, "module-null-sink", speaker, SpeakerArgs(48000, "float32le")) ? S_OK : E_FAIL;
    }
    if (!present) {
      // Taken down in the reverse order of loading, since the source is built on the feed sink's
      // monitor. Removing what is not there also counts as success.
      UnloadModules(*c_, "module-remap-source", mic);
      UnloadModules(*c_, "module-null-sink", feed);
      return S_OK;
    }
    if (!EnsureModule(*c_, "module-null-sink", feed, MicFeedArgs())) return E_FAIL;
    return EnsureModule(*c_, "module-remap-source", mic, MicArgs()) ? S_OK : E_FAIL;
  }

  std::string VirtualId(VirtualEndpoint which) override {
    Context::Lock lock(*c_);
    const Flow flow = which == VirtualEndpoint::Speaker ? Flow::Render : Flow::Capture;
    const char* name = which == VirtualEndpoint::Speaker ? kSpeakerSink : kMicSource;
    // Looks for the device itself, not its module, so the id is given only once the endpoint can
    // be opened.
    for (const auto& d : Endpoints(*c_, flow))
      if (d.name == name) return name;
    return {};
  }

  HResult OpenFeed(std::unique_ptr<IMicFeed>* feed) override {
    Context::Lock lock(*c_);
    if (!c_->Good()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    bool found = false;
    // Goes through Devices because Endpoints leaves the feed sink out. Without the virtual
    // microphone there is no such sink, and the call ends in E_NOTFOUND.
    for (const auto& d : Devices(*c_, Flow::Render)) found = found || d.name == kMicFeedSink;
    if (!found) return E_NOTFOUND;
    *feed = std::make_unique<MicFeed>(c_);
    return S_OK;
  }

 private:
  std::vector<uint32_t> SinkInputsOf(uint32_t sink) {
    struct Out {
      Context* c;
      uint32_t sink;
      std::vector<uint32_t> list;
    } out{c_.get(), sink, {}};
    pa_operation* op = pa_context_get_sink_input_info_list(
        c_->ctx(),
        [](pa_context*, const pa_sink_input_info* i, int eol, void* p) {
          auto* o = static_cast<Out*>(p);
          if (eol != 0) return o->c->Signal();
          // The server lists the inputs of all sinks, so they are filtered by index here.
          if (i->sink == o->sink) o->list.push_back(i->index);
        },
        &out);
    if (!c_->Wait(op)) return {};
    return out.list;
  }

  void MoveInput(uint32_t input, const char* sink) {
    // The outcome is not passed on: a stream that refuses to move, as one opened with DONT_MOVE
    // does, must not stop the others from being moved.
    RunOp(*c_, [&](pa_context_success_cb_t cb, void* p) {
      return pa_context_move_sink_input_by_name(c_->ctx(), input, sink, cb, p);
    });
  }

  const std::shared_ptr<Context> c_;
};

// The process's one engine and the time of the last attempt to connect, both guarded by mu.
struct Holder {
  std::mutex mu;
  std::unique_ptr<Pulse> engine;
  std::chrono::steady_clock::time_point lastTry{};
  bool tried = false;
};

Holder& TheHolder() {
  // Not freed at exit, so no static destructor takes the engine away from threads that are still
  // running.
  static Holder* h = new Holder;
  return *h;
}

}  // namespace
}  // namespace pulse

namespace detail {

Engine* PulseEngine() {
  pulse::Holder& h = pulse::TheHolder();
  std::lock_guard lock(h.mu);
  // The usual path: a living connection is returned without asking the server anything.
  if (h.engine && h.engine->context()->Alive()) return h.engine.get();
  const auto now = std::chrono::steady_clock::now();
  // At most one attempt a second, so that without a server not every audio call waits for a
  // connection. In between the caller gets the last engine, even a dead one, or null if there
  // never was one.
  if (h.tried && now - h.lastTry < std::chrono::seconds(1)) return h.engine.get();
  h.tried = true;
  h.lastTry = now;
  if (auto c = pulse::Context::Connect(pulse::kConnectWaitMs)) {
    // Replacing the engine destroys the old one, so a pointer returned earlier is good only until
    // a reconnect or a reset.
    h.engine = std::make_unique<pulse::Pulse>(std::move(c));
  } else if (!h.engine) {
    return nullptr;
  }
  return h.engine.get();
}

void ResetPulseEngine() {
  pulse::Holder& h = pulse::TheHolder();
  std::lock_guard lock(h.mu);
  // Streams, volumes and feeds hold the connection too, so it closes only when the last of them is
  // gone.
  h.engine.reset();
  // Lets the next PulseEngine call connect at once instead of sitting out the one-second pause.
  h.tried = false;
}

}  // namespace detail
}  // namespace platform::audio
