// The cast behind startCast, setFormat and stopCast.
#include <sodium.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "host/links/mux/mux_link.h"
#include "host/media/audio/cast/audio_caster_plugin.h"
#include "host/media/audio/cast/vad_speaker_source.h"
#include "host/media/audio/cast/wasapi_loopback_source.h"
#include "host/media/audio/driver/render_endpoints.h"
#include "host/process_log.h"

namespace host {
namespace {

// The timer callback is static and receives only a timer id, so it finds its plugin through this
// pointer.
std::atomic<AudioCasterPlugin*> g_hidePlugin{nullptr};

int64_t TickMs() {
  // A steady clock, so measured waits and the header interval do not jump when the system time is
  // changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Sleep50() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

std::string WaitForSpeakerEndpoint() {
  const int64_t first = TickMs();
  // The first look comes without a pause; 59 pauses of 50 ms follow at most, about 3 s plus the
  // time the listings take.
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (attempt > 0) Sleep50();
    for (const auto& e : ListRenderEndpoints()) {
      if (IsVirtualEndpointName(e.name)) {
        Log().Line("[audio] thay QEL Speaker sau " + std::to_string(TickMs() - first) + "ms");
        return e.id;
      }
    }
  }
  Log().Line("[audio] CHO " + std::to_string(TickMs() - first) + "ms van KHONG thay endpoint QEL Speaker");
  return {};
}

AudioCasterPlugin::~AudioCasterPlugin() {
  // StopCast may arm the delayed hide; HideSpeakerNow then cancels it and hides the speaker at
  // once, so no timer is left for a destroyed plugin.
  StopCast();
  HideSpeakerNow();
  AudioCasterPlugin* self = this;
  // Clears the pointer only if it still names this plugin; another instance may have put itself
  // there.
  g_hidePlugin.compare_exchange_strong(self, nullptr);
  source_.reset();
  server_.reset();
  // sodium_memzero is not optimised away, as a plain memset before the end of the object's life
  // could be.
  sodium_memzero(key_.data(), key_.size());
}

// Makes the speaker visible, redirects the default output, starts the server and then the source.
// Both failing exits call StopCast, which undoes the steps already taken, and leave the reason in
// the status.
bool AudioCasterPlugin::StartCast(std::string deviceId, bool useVirtualSpeaker, const CastFormat& format, bool usb) {
  if (deviceId == kQelSpeakerDeviceId) {
    deviceId.clear();
    useVirtualSpeaker = true;
  }
  if (casting_) {
    Log().Line("[audio] StartCast goi khi dang phat -> restart sach");
    StopCast();
  }
  // Comes after the restart above, because that StopCast arms a new hide timer which must not fire
  // into this cast.
  if (hideTimer_) {
    timer_->Kill(hideTimer_);
    hideTimer_ = 0;
  }

  const EndpointVisibilityResult shown = SetSpeakerEndpointVisible(true);
  speakerShownByCast_ = true;
  std::string speakerNote = shown.text;

  std::string target = deviceId;
  if (useVirtualSpeaker) {
    const std::string speaker = WaitForSpeakerEndpoint();
    if (!speaker.empty()) {
      // useVirtualSpeaker_ is set only once the endpoint is found; StartSource reads it to choose
      // the source. Otherwise the target stays the device asked for, or empty.
      target = speaker;
      useVirtualSpeaker_ = true;
      speakerNote += ", thu QEL Speaker";
    } else {
      speakerNote += ", KHONG thay QEL Speaker -> thu mac dinh";
    }
  }

  if (!target.empty()) {
    // Read before the switch. It stays non-empty only when the default really changed, and
    // StopCast takes that as the sign that there is something to restore.
    previousDefaultOutput_ = GetDefaultRenderEndpointId();
    if (previousDefaultOutput_ == target) {
      previousDefaultOutput_.clear();
    } else {
      const bool ok = SetDefaultEndpoint(target);
      Log().Line(std::string("[audio] doi output mac dinh Windows -> loa ao: ") + (ok ? "OK" : "THAT BAI"));
      if (!ok) previousDefaultOutput_.clear();
    }
  }

  // StartSource and the format negotiation read this, so it is set before either runs.
  captureDeviceId_ = target;
  CacheEndpointVolume(endpointVolume_, target);

  if (server_) server_->Stop();
  server_ = std::make_unique<StreamServer>(AudioCastPort().load());
  server_->SetSendWait(sendWait_);
  if (usb) {
    // The lambdas hold the link itself rather than this plugin, so the link must outlive the
    // server.
    MuxLink* mux = mux_;
    server_->UseMux(
        kAudioChannel,
        [mux](uint8_t channel, const uint8_t* data, size_t size) { return mux->Send(channel, data, size); },
        [mux] { return mux->up(); });
  }
  // Key, allowed peer and movable port are set before Start, so the server has them when it begins
  // to listen.
  server_->SetKey(key_.data(), kAudioChannel);
  server_->SetAllowedPeer(peerAddress_);
  // A port another program holds gives a free one, which the reply names.
  server_->SetPortMovable(true);
  Log().Line(std::string("[audio] transport: ") +
             (usb ? std::string("USB AOA (mux kenh 4)") : "TCP " + std::to_string(AudioCastPort().load())));
  if (!server_->Start()) {
    // No stream, no cast: the start fails with the server's reason.
    SetStatus("loi: stream server khong chay (" + server_->LastError() + ")  [QEL Speaker: " + speakerNote + "]");
    Log().Line("[audio] StartCast: stream server loi: " + server_->LastError());
    StopCast();
    return false;
  }

  const bool ok = StartSource(format);
  // Appended after StartSource, which replaces the whole status text.
  AppendStatus("  [QEL Speaker: " + speakerNote + "]");
  if (ok) {
    casting_ = true;
    Log().Line("[audio] dang phat tren :" + std::to_string(usb ? AudioCastPort().load() : boundPort()) +
               " | nguon: " + status());
    return true;
  }
  Log().Line("[audio] StartCast: nguon am init loi: " + status());
  StopCast();
  return false;
}

bool AudioCasterPlugin::StartSource(const CastFormat& format) {
  // sent is the format that goes on the wire; format_ keeps the one asked for.
  const CastFormat sent = useVirtualSpeaker_ ? NegotiateSpeakerFormat(format) : format;
  format_ = format;

  meter_.Reset();
  // SendPcm gives the meter every second frame at 96000 Hz, so the meter is told 48000; rate / 100
  // is then 480 frames, or 10 ms.
  const int meterRate = sent.sampleRate == 96000 ? 48000 : sent.sampleRate;
  if (meterRate >= 8000 && meterRate <= 192000) meter_.SetFormat(meterRate, meterRate / 100);

  auto context = std::make_shared<PcmSendContext>();
  // A plain pointer: the source must be stopped before the server is destroyed, an order StopCast
  // keeps.
  context->server = server_.get();
  context->meter = &meter_;
  context->format = sent;
  context->header = AudioStreamHeader(sent);
  // A receiver that joins between two headers gets one before its first PCM frame.
  if (server_) server_->SetJoinFrame(std::vector<uint8_t>(context->header.begin(), context->header.end()));
  // The callback shares ownership of the context, so the context lasts as long as any copy of the
  // callback.
  IAudioSource::Callback callback = [context](const uint8_t* data, size_t bytes) { SendPcm(*context, data, bytes); };
  // A source that stops by itself mid-cast is logged once and named in the status; the cast
  // then stops on the platform thread and the application layer is told why.
  const uint64_t generation = ++sourceGeneration_;
  auto ended = [this, generation, alive = std::weak_ptr<char>(alive_)](const std::string& reason) {
    Log().Line("[audio] nguon am dung giua chung: " + reason);
    AppendStatus("  [nguon dung: " + reason + "]");
    // Posted rather than run here, because stopping the cast destroys the very source that is
    // calling. By the time the task runs the plugin may be gone, which the weak pointer reveals.
    engine::PostToPlatformThread([this, generation, alive, reason] {
      if (alive.lock()) OnSourceEnded(generation, reason);
    });
  };

  std::string fallbackNote;
  bool ok = false;
  source_.reset();
  if (useVirtualSpeaker_) {
    auto vad = std::make_unique<VadSpeakerSource>(sent);
    vad->SetEqualizer(&equalizer_);
    vad->SetEndHandler(ended);
    if (vad->Start(callback)) {
      source_ = std::move(vad);
      ok = true;
    } else {
      fallbackNote = vad->Describe();
      Log().Line("[audio] doc thang loa ao khong duoc (" + fallbackNote + ") -> WASAPI loopback");
    }
  }
  // Reached when the virtual speaker is not in use and also when reading it directly failed. The
  // loopback source is stored before it starts, so a failed start can still be described in the
  // status.
  if (!source_) {
    auto loopback = std::make_unique<WasapiLoopbackSource>(captureDeviceId_, sent);
    loopback->SetEqualizer(&equalizer_);
    loopback->SetEndHandler(ended);
    source_ = std::move(loopback);
    ok = source_->Start(callback);
  }

  std::string status = source_->Describe();
  if (!fallbackNote.empty()) status += "  [loopback: " + fallbackNote + "]";
  if (sent.sampleRate != format.sampleRate) {
    const std::string r = std::to_string(sent.sampleRate);
    status += "  [loa ao Windows giu " + r + "Hz -> gui " + r + "Hz]";
  }
  SetStatus(status);
  return ok;
}

CastFormat AudioCasterPlugin::NegotiateSpeakerFormat(const CastFormat& format) {
  const RateBits wanted{format.sampleRate, format.bitsPerSample};
  int mix = GetMixSampleRate(captureDeviceId_);
  // Lowers only a rate above 48000, and only when the mix rate is known and no higher than that:
  // 96000 with a 44100 mix gives 48000, while 44100 is left alone. The bit depth is kept.
  auto lowered = [&](int mixRate) {
    CastFormat f = format;
    if (f.sampleRate > 48000 && mixRate >= 1 && mixRate <= 48000) f.sampleRate = 48000;
    return f;
  };
  // This format was set earlier and the mix still runs at its rate, so the endpoint is spared
  // another restart.
  if (wanted == lastSpeakerFormat_ && mix == format.sampleRate) return format;
  if (wanted == refusedSpeakerFormat_) return lowered(mix);
  const int64_t began = TickMs();
  // A failed call is not remembered as refused, so the next cast tries the format again.
  if (!SetDeviceFormat(captureDeviceId_, format.sampleRate, format.bitsPerSample)) return lowered(mix);
  lastSpeakerFormat_ = wanted;
  // The mix rate follows the new format with a delay; this allows up to 30 pauses of 50 ms, 1.5 s
  // in all.
  for (int i = 0; i < 30; ++i) {
    mix = GetMixSampleRate(captureDeviceId_);
    if (mix == format.sampleRate) break;
    Sleep50();
  }
  CacheEndpointVolume(endpointVolume_, captureDeviceId_);  // the endpoint restarted
  Log().Line("[audio] dat Default Format loa ao " + std::to_string(format.sampleRate) + "Hz/" +
             std::to_string(format.bitsPerSample) + "bit -> mix " + std::to_string(mix) + "Hz sau " +
             std::to_string(TickMs() - began) + "ms");
  if (mix == format.sampleRate) return format;
  // The setting was accepted but the mix did not follow; remembering this saves later casts the
  // same wait.
  refusedSpeakerFormat_ = wanted;
  const CastFormat sent = lowered(mix);
  Log().Line("[audio] Windows giu mix " + std::to_string(mix) + "Hz -> gui " + std::to_string(sent.sampleRate) +
             "Hz, khong thu lai " + std::to_string(format.sampleRate) + "Hz lan chay nay");
  return sent;
}

void AudioCasterPlugin::SendPcm(PcmSendContext& c, const uint8_t* data, size_t bytes) {
  if (!c.server || !data || bytes == 0) return;
  const int clients = c.server->ClientCount();
  const int64_t now = TickMs();
  // A header goes out first, when the client count rises, and after each second. The timed one
  // also serves a client that replaced another between two calls, which leaves the count
  // unchanged.
  if (clients > c.lastClients || !c.headerSent || now - c.lastHeaderMs >= 1000) {
    c.server->Send(c.header.data(), c.header.size());
    c.lastHeaderMs = now;
    c.headerSent = true;
  }
  c.lastClients = clients;

  const int channels = c.format.channels;
  const int width = c.format.bitsPerSample / 8;
  if (channels > 0 && width > 0) {
    // Bytes beyond the last whole frame are left out of the measurement, but they are still sent
    // below.
    const size_t frames = bytes / static_cast<size_t>(width) / static_cast<size_t>(channels);
    const size_t step = c.format.sampleRate == 96000 ? 2 : 1;
    // Rounded up because frame 0 is taken: 5 frames with step 2 give frames 0, 2 and 4, so 3.
    const size_t taken = (frames + step - 1) / step;
    // The buffer only grows, so after the largest block the audio path allocates nothing more
    // here.
    if (c.samples.size() < taken * channels) c.samples.resize(taken * channels);
    size_t n = 0;
    // The squares of 16-bit samples add up exactly as integers.
    int64_t squares = 0;
    if (width == 2 && step == 1) {
      n = frames * static_cast<size_t>(channels);
      for (size_t i = 0; i < n; ++i) {
        // The bytes are joined unsigned and then reinterpreted: 00 80 becomes 0x8000, which is
        // -32768.
        const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
        c.samples[i] = v;
        squares += int32_t{v} * v;
      }
    } else {
      for (size_t f = 0; f < frames; f += step) {
        const uint8_t* frame = data + f * channels * width;
        for (int ch = 0; ch < channels; ++ch) {
          const uint8_t* s = frame + ch * width;
          // Little-endian; a 24-bit sample gives its upper two bytes.
          const uint8_t lo = width == 3 ? s[1] : s[0];
          const uint8_t hi = width == 3 ? s[2] : s[1];
          // For the 24-bit sample 56 34 12 this gives 0x1234; the lowest byte is too fine for the
          // meter.
          const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
          c.samples[n++] = v;
          squares += int32_t{v} * v;
        }
      }
    }
    if (c.meter) c.meter->Push(c.samples.data(), static_cast<int>(n), channels);
    // Dividing by 32768 squared puts full scale at 1, so the level comes out in dBFS.
    c.sumSquares += static_cast<double>(squares) / (32768.0 * 32768.0);
    c.sampleCount += n;
    // Counts samples over all channels after thinning, so 48000 and 96000 Hz both log about every
    // 2 s.
    if (c.sampleCount >= static_cast<uint64_t>(channels) * 96000) {
      const double rms = std::sqrt(c.sumSquares / static_cast<double>(c.sampleCount));
      // Silence would ask for the logarithm of 0; the floor of -120 dB matches an rms of 0.000001.
      // An rms of 0.1 gives -20.
      const double db = rms <= 0.000001 ? -120.0 : 20.0 * std::log10(rms);
      char line[96];
      std::snprintf(line, sizeof line, "[echo] t=%lld out_rms=%.1f dBFS", static_cast<long long>(now % 1000000), db);
      Log().Line(line);
      c.sumSquares = 0;
      c.sampleCount = 0;
    }
  }
  // The block goes out unchanged; thinning and 16-bit conversion affect only the measurement.
  c.server->Send(data, bytes);
}

void AudioCasterPlugin::OnSourceEnded(uint64_t generation, const std::string& reason) {
  // StartSource and StopCast both raise the generation, so an end posted by an earlier source
  // cannot stop a newer cast.
  if (generation != sourceGeneration_ || !casting_) return;
  Log().Line("[audio] nguon dung -> dung cast: " + reason);
  StopCast();
  if (channel_) {
    channel_->InvokeMethod("castEnded", engine::EncodableMap{{engine::EncodableValue("reason"), engine::EncodableValue(reason)}});
  }
}

// Also cleans up a cast that failed halfway: it does not depend on casting_, and each step tests
// whether it has anything to undo.
void AudioCasterPlugin::StopCast() {
  if (casting_) Log().Line("[audio] StopCast");
  ++sourceGeneration_;
  useVirtualSpeaker_ = false;
  if (!previousDefaultOutput_.empty()) {
    // Done while the speaker is still visible, so Windows goes back to the user's device before
    // the endpoint disappears.
    SetDefaultEndpoint(previousDefaultOutput_);
    Log().Line("[audio] tra output mac dinh Windows ve thiet bi cu");
    previousDefaultOutput_.clear();
  }
  captureDeviceId_.clear();
  ReleaseEndpointVolume(endpointVolume_);
  // The source stops first because its callback sends through a plain pointer to the server.
  if (source_) source_->Stop();
  source_.reset();
  if (server_) server_->Stop();
  server_.reset();
  RestoreRealDefaultOutput();
  casting_ = false;
  if (speakerShownByCast_) {
    if (hideTimer_) timer_->Kill(hideTimer_);
    // Set before the timer is armed, so the callback finds its plugin.
    g_hidePlugin = this;
    // The delay lets a cast that starts soon afterwards reuse the visible speaker; StartCast
    // cancels the timer.
    hideTimer_ = timer_->Set(kSpeakerHideMs, &AudioCasterPlugin::OnHideTimer);
    // Without a timer nothing would hide the speaker later, so it is hidden now.
    if (!hideTimer_) HideSpeakerNow();
  }
}

void AudioCasterPlugin::HideSpeakerNow() {
  if (hideTimer_) {
    timer_->Kill(hideTimer_);
    hideTimer_ = 0;
  }
  if (speakerShownByCast_) {
    // The default output is moved to a real device before the virtual one is hidden. Clearing the
    // flag afterwards makes a second call do nothing.
    RestoreRealDefaultOutput();
    SetSpeakerEndpointVisible(false);
    speakerShownByCast_ = false;
  }
}

void AudioCasterPlugin::OnHideTimer(uintptr_t id) {
  AudioCasterPlugin* plugin = g_hidePlugin.load();
  if (!plugin) return;
  plugin->timer_->Kill(id);
  // A tick from a timer that was since cancelled or replaced must not hide the speaker.
  if (id != plugin->hideTimer_) return;
  // Cleared first, so HideSpeakerNow does not kill the same timer again.
  plugin->hideTimer_ = 0;
  if (!plugin->casting_) {
    plugin->HideSpeakerNow();
    Log().Line("[audio] an QEL Speaker sau " + std::to_string(kSpeakerHideMs / 1000) + "s khong phat");
  }
}

}  // namespace host
