/*
 * Answers the method calls that drive the cast and holds the small helpers that turn loosely typed
 * arguments into checked values. HandleMethodCall compares the method name branch by branch, and
 * each branch replies once and returns. startCast stores key, peer address and port in shared
 * state before it calls StartCast; setFormat swaps the source under a running stream server. The
 * volume calls share one order of choice: the cached endpoint holder first, then the captured
 * device's id, else a failure value.
 */
#include "host/media/audio/cast/audio_caster_plugin.h"

#include <sodium.h>

#include <cmath>

#include "host/links/mux/mux_link.h"
#include "host/media/audio/cast/audio_source.h"
#include "host/media/audio/driver/render_endpoints.h"
#include "host/process_log.h"
#include "platform/desktop/pointer/input_injection.h"

namespace host {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// The three escapes are the UTF-8 bytes of a dash. The space behind them ends the last escape: a
// hex escape takes in every hex digit that follows, so the c of the next word must not touch it.
constexpr const char* kSpeakerListName = "QEL Virtual Audio Speaker (loa ao \xE2\x80\x94 chi tieng app ban route vao)";

EncodableValue OkStatus(bool ok, const std::string& status) {
  return EncodableValue(
      EncodableMap{{EncodableValue("ok"), EncodableValue(ok)}, {EncodableValue("status"), EncodableValue(status)}});
}

// An int32 or int64 argument, a 64-bit value cut to its low 32 bits.
std::optional<int32_t> Int32Of(const EncodableMap& args, const char* key) {
  // The casts through unsigned types make the cut plain modulo arithmetic: 4294967296 + 48000
  // comes out as 48000. A missing argument stays distinct from 0, which lets callers choose their
  // own default.
  const auto v = engine::GetInt(args, key);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v)));
}

// A gain of the list: reals only, anything else is 0.
float GainOf(const EncodableValue& v) {
  // The finite test comes first because clamp would hand a NaN through. 20.0 gives 12, -3.5 stays,
  // and an integer 3 gives 0 since it is not held as a double.
  if (const double* d = v.get_if<double>())
    return static_cast<float>(std::isfinite(*d) ? std::clamp(*d, -12.0, 12.0) : 0.0);
  return 0.0f;
}

}  // namespace

// Built on the first call and shared by the whole process, so a port set by one startCast stays
// for the next one that names none.
std::atomic<int>& AudioCastPort() {
  static std::atomic<int> port{kAudioDefaultPort};
  return port;
}

// The handler keeps a raw pointer, which stays valid when the unique_ptr is moved into the
// registrar, as the object itself does not move. The messenger has to be set in the options:
// without it the constructor makes no channel, and the handler line below would dereference null.
void AudioCasterPlugin::Register(engine::PluginRegistrar* registrar) {
  Options options;
  options.messenger = registrar->messenger();
  auto plugin = std::make_unique<AudioCasterPlugin>(options);
  auto* raw = plugin.get();
  plugin->channel_->SetMethodCallHandler(
      [raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        raw->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(plugin));
}

AudioCasterPlugin::AudioCasterPlugin() : AudioCasterPlugin(Options{}) {}

// A mux or timer given in the options is borrowed, not owned. ownTimer_ is made only when none is
// given, and it must stay declared before timer_ in the class, because timer_ is initialised from
// it.
AudioCasterPlugin::AudioCasterPlugin(const Options& options)
    : mux_(options.mux ? options.mux : &MuxLink::Instance()),
      ownTimer_(options.timer ? nullptr : MakePlatformOneShotTimer()),
      timer_(options.timer ? options.timer : ownTimer_.get()),
      sendWait_(options.sendWait) {
  if (options.messenger) channel_ = std::make_unique<engine::MethodChannel>(options.messenger, "com.qel/audio_caster");
}

// Gives a copy made under the lock, since the capture thread may change the text while the
// platform thread reads it.
std::string AudioCasterPlugin::status() const {
  std::lock_guard lock(statusMu_);
  return status_;
}

void AudioCasterPlugin::SetStatus(std::string text) {
  std::lock_guard lock(statusMu_);
  status_ = std::move(text);
}

void AudioCasterPlugin::AppendStatus(const std::string& text) {
  std::lock_guard lock(statusMu_);
  status_ += text;
}

uint16_t AudioCasterPlugin::boundPort() const { return server_ ? server_->BoundPort() : 0; }

void AudioCasterPlugin::HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  static const EncodableMap kNoArgs;
  const EncodableMap* map = engine::AsMap(call.arguments);
  const EncodableMap& args = map ? *map : kNoArgs;
  const std::string& m = call.method;

  if (m == "startCast") {
    const std::string deviceId = engine::GetString(args, "deviceId").value_or("");
    const bool useQelSpeaker = engine::GetBool(args, "useQelSpeaker").value_or(false);
    const bool usb = engine::GetString(args, "transport").value_or("") == "usb";
    // Wiped before clear(), which only sets the size to 0 and would leave the old key's bytes in
    // the buffer. The wipe needs the old size, so the order matters.
    sodium_memzero(key_.data(), key_.size());
    key_.clear();
    peerAddress_.clear();
    if (const auto* key = engine::GetBytes(args, "key")) key_ = *key;
    if (const EncodableValue* port = engine::Find(args, "port")) {
      // Taken only as a positive int32; another type or a value of 0 or less leaves the current
      // port in place.
      if (const int32_t* p = port->get_if<int32_t>(); p && *p > 0) AudioCastPort() = *p;
    }
    // On USB the peer address stays empty, even when the caller sends one.
    if (!usb) {
      if (auto peer = engine::GetString(args, "peerIp")) peerAddress_ = *peer;
    }
    // The key's length is checked before StartCast, so a missing or wrongly sized key ends the
    // call with an error and no source or server is started by it.
    if (key_.size() != kMediaKeyBytes) {
      Log().Line("[audio] startCast THIEU khoa ma hoa -> tu choi");
      return result->Error("no_key", "startCast can key (32 byte)");
    }
    CastFormat format;
    format.sampleRate = Int32Of(args, "sampleRate").value_or(48000);
    format.bitsPerSample = Int32Of(args, "bits").value_or(16);
    format.channels = Int32Of(args, "channels").value_or(2);
    // One bad field replaces the whole format, not just that field: 44100 Hz with 32 bits becomes
    // 48000 Hz, 16 bits, stereo. setFormat differs and refuses such a request.
    if (!IsValidCastFormat(format)) {
      Log().Line("[audio] dinh dang khong ho tro (" + std::to_string(format.sampleRate) + "Hz/" +
                 std::to_string(format.bitsPerSample) + "bit/" + std::to_string(format.channels) +
                 "ch) -> ve 48k/16/stereo");
      format = FallbackCastFormat();
    }
    const bool ok = StartCast(deviceId, useQelSpeaker, format, usb);
    // The port the device is to dial (0 on the mux or when the start failed).
    EncodableValue reply = OkStatus(ok, status());
    // Adds the port to the map that OkStatus built; std::get relies on that value holding a map.
    std::get<EncodableMap>(reply)[EncodableValue("port")] = EncodableValue(int32_t(ok ? boundPort() : 0));
    return result->Success(std::move(reply));
  }
  if (m == "stopCast") {
    StopCast();
    return result->Success();
  }
  if (m == "setFormat") {
    // Starts from the current format, so a call may name just what changes: 48000/16/2 with only
    // bits = 24 gives 48000/24/2.
    CastFormat format = format_;
    if (auto v = Int32Of(args, "sampleRate")) format.sampleRate = *v;
    if (auto v = Int32Of(args, "bits")) format.bitsPerSample = *v;
    if (auto v = Int32Of(args, "channels")) format.channels = *v;
    if (!IsValidCastFormat(format)) {
      SetStatus("dinh dang khong ho tro");
      return result->Success(OkStatus(false, status()));
    }
    // A running cast keeps its server and gets a new source. The old one is stopped first, which
    // ends its use of the server and meter before StartSource sets up the next.
    if (casting_ && server_) {
      if (source_) source_->Stop();
      source_.reset();
      const bool ok = StartSource(format);
      Log().Line(std::string("[audio] doi dinh dang ") + (ok ? "OK" : "LOI") + ": " + status());
      return result->Success(OkStatus(ok, status()));
    }
    // Without a running cast the format is just stored, and serves as the base of the next partial
    // setFormat.
    format_ = format;
    return result->Success(OkStatus(true, status()));
  }
  if (m == "setEq") {
    const bool enabled = engine::GetBool(args, "enabled").value_or(false);
    // Zeroed at the start, so bands a short list does not reach are flat, and a call without gains
    // flattens them all. Values beyond kEqBands are ignored.
    std::array<float, kEqBands> gains{};
    if (const EncodableValue* g = engine::Find(args, "gains")) {
      if (const auto* list = g->get_if<EncodableList>()) {
        for (size_t k = 0; k < list->size() && k < kEqBands; ++k) gains[k] = GainOf((*list)[k]);
      } else if (const auto* doubles = g->get_if<std::vector<double>>()) {
        for (size_t k = 0; k < doubles->size() && k < kEqBands; ++k) gains[k] = GainOf(EncodableValue((*doubles)[k]));
      }
    }
    equalizer_.SetSettings(enabled, gains);
    return result->Success();
  }
  if (m == "setOutVolume") {
    // Stays empty for a missing argument, another type, NaN or infinity, and the call then answers
    // false.
    std::optional<int> percent;
    if (const EncodableValue* v = engine::Find(args, "percent")) {
      if (const int32_t* i = v->get_if<int32_t>()) {
        percent = *i;
      } else if (const double* d = v->get_if<double>(); d && std::isfinite(*d)) {
        // Clamped before the conversion: a huge real is full volume, not an overflow.
        const double rounded = std::min(*d + 0.5, 1000.0);
        // Adding 0.5 and truncating rounds halves up: 49.5 gives 50. The sign is tested before the
        // cast, as truncation would turn -0.1 into 0: -0.6 becomes -0.1 and so -1, which is
        // refused, while -0.2 becomes 0.3 and so 0.
        percent = rounded < 0 ? -1 : static_cast<int>(rounded);
      }
    }
    if (!percent || *percent < 0) return result->Success(EncodableValue(false));
    bool set = false;
    // The cached holder wins over a lookup by id. With neither, nothing is set and the answer is
    // false.
    if (endpointVolume_) {
      set = SetCachedVolumePercent(endpointVolume_, *percent);
    } else if (!captureDeviceId_.empty()) {
      set = SetEndpointVolumePercent(captureDeviceId_, *percent);
    }
    return result->Success(EncodableValue(set));
  }
  if (m == "getOutVolume") {
    // -1 is the answer when there is neither a cached endpoint nor a captured device.
    int percent = -1;
    if (endpointVolume_) {
      percent = GetCachedVolumePercent(endpointVolume_);
    } else if (!captureDeviceId_.empty()) {
      percent = GetEndpointVolumePercent(captureDeviceId_);
    }
    return result->Success(EncodableValue(int32_t(percent)));
  }
  if (m == "showVolumeOsd") return result->Success(EncodableValue(ShowVolumeOsd()));
  if (m == "getLevels") {
    // The floats are widened to doubles, the element type of the reply's list.
    const std::vector<float> levels = meter_.ReadLevels();
    return result->Success(EncodableValue(std::vector<double>(levels.begin(), levels.end())));
  }
  if (m == "listAudioDevices") {
    EncodableList list;
    auto entry = [](const std::string& id, const std::string& name, bool isDefault) {
      return EncodableValue(EncodableMap{{EncodableValue("id"), EncodableValue(id)},
                                         {EncodableValue("name"), EncodableValue(name)},
                                         {EncodableValue("isDefault"), EncodableValue(isDefault)}});
    };
    // The virtual speaker comes first and only while its driver is present. It carries the fixed
    // id kQelSpeakerDeviceId in place of an endpoint id, and is never marked as the default.
    if (IsAudioDriverPresent()) list.push_back(entry(kQelSpeakerDeviceId, kSpeakerListName, false));
    for (const auto& e : ListRenderEndpoints()) list.push_back(entry(e.id, e.name, e.isDefault));
    return result->Success(EncodableValue(std::move(list)));
  }
  if (m == "isCasting") return result->Success(EncodableValue(casting_));
  if (m == "isAudioDriverPresent") return result->Success(EncodableValue(IsAudioDriverPresent()));
  // Each branch above returns, so only an unknown method name gets here and the result is answered
  // once.
  result->NotImplemented();
}

// Two key strokes that cancel out, so the system shows its volume display and the level ends
// where it was.
bool AudioCasterPlugin::ShowVolumeOsd() {
  namespace desk = platform::desktop;
  // The first stroke must have room to move. At 100 an up stroke would change nothing and the down
  // stroke would then leave the level lower, so down goes first there. Below 100, at 0 too, up
  // goes first. With no cached endpoint 50 is assumed, which also means up first.
  const int percent = endpointVolume_ ? GetCachedVolumePercent(endpointVolume_) : 50;
  const uint16_t first = percent < 100 ? desk::kVkVolumeUp : desk::kVkVolumeDown;
  const uint16_t second = percent < 100 ? desk::kVkVolumeDown : desk::kVkVolumeUp;
  std::vector<desk::KeyboardInput> keys(4);
  keys[0].virtualKey = first;
  keys[1].virtualKey = first;
  keys[1].flags = desk::kKeyEventKeyUp;
  keys[2].virtualKey = second;
  keys[3].virtualKey = second;
  keys[3].flags = desk::kKeyEventKeyUp;
  // Four events go in one call: press and release of the first key, then of the second. True only
  // when all four were accepted.
  return desk::SendInput(keys) == keys.size();
}

}  // namespace host
