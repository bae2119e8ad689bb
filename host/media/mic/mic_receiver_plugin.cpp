/*
 * Controls the microphone receiver from method-channel calls. startReceiver stores the key and
 * peer, then StartReceiver opens the port (TCP only), shows the microphone endpoint, opens a sink
 * and starts either a receive thread or a mux handler. StopReceiver undoes this in an order that
 * ends the receiving side before its buffers and sink go. Gain, noise suppression and equalizer
 * settings are taken up by the blocks that follow, with no restart.
 */
#include "host/media/mic/mic_receiver_plugin.h"

#include <algorithm>
#include <cmath>

#include "host/links/mux/mux_link.h"
#include "host/media/audio/driver/render_endpoints.h"
#include "host/media/mic/vad_mic_sink.h"
#include "host/media/mic/wasapi_render_sink.h"
#include "host/power_resume.h"
#include "host/process_log.h"

namespace host {

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// One port for the whole process, kept between starts. startReceiver writes it and Listen reads it
// through MicPort.
std::atomic<int>& MicPortStore() {
  static std::atomic<int> port{kMicDefaultPort};
  return port;
}

// Gives null when the arguments, the key or the exact type is missing. No number is converted, so
// callers that accept both integers and reals ask twice.
template <typename T>
const T* Typed(const EncodableMap* args, const char* key) {
  if (!args) return nullptr;
  const EncodableValue* v = engine::Find(*args, key);
  return v ? v->get_if<T>() : nullptr;
}

// The ten gains of setEq: only real entries count, each clamped to -12..12 dB (0 when not finite).
std::array<float, kEqBands> EqGains(const EncodableMap& args) {
  std::array<float, kEqBands> gains{};
  auto put = [&](size_t i, double db) {
    if (!std::isfinite(db)) db = 0;
    gains[i] = float(std::clamp(db, -12.0, 12.0));
  };
  // The gains may arrive as a typed array or as a general list. In a list, an entry that is not a
  // real leaves its band at 0 and the later ones keep their places; bands beyond the input also
  // stay at 0.
  if (const auto* reals = Typed<std::vector<double>>(&args, "gains")) {
    for (size_t i = 0; i < reals->size() && i < size_t(kEqBands); ++i) put(i, (*reals)[i]);
  } else if (const auto* list = Typed<EncodableList>(&args, "gains")) {
    for (size_t i = 0; i < list->size() && i < size_t(kEqBands); ++i)
      if (const auto* d = (*list)[i].get_if<double>()) put(i, *d);
  }
  return gains;
}

// setInVolume's percent: an integer as it is, a real rounded (half up by truncation); -1 when
// missing or not finite. Reals are held to -2..100 first, so the conversion cannot overflow
// and a negative one still asks for nothing.
int InVolumePercent(const EncodableMap* args) {
  if (const auto* i = Typed<int32_t>(args, "percent")) return *i;
  if (const auto* d = Typed<double>(args, "percent")) {
    if (!std::isfinite(*d)) return -1;
    return int(std::clamp(*d, -2.0, 100.0) + 0.5);
  }
  return -1;
}

}  // namespace

int MicPort() { return MicPortStore().load(); }

void MicReceiverPlugin::Register(engine::PluginRegistrar* registrar) {
  auto plugin = std::make_unique<MicReceiverPlugin>();
  plugin->channel_ = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/mic_receiver");
  // The object stays at the same address when its unique_ptr moves to the registrar, so the
  // handler can keep the raw pointer.
  auto* raw = plugin.get();
  plugin->channel_->SetMethodCallHandler(
      [raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        raw->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(plugin));
}

MicReceiverPlugin::MicReceiverPlugin(MuxLink* mux) : mux_(mux ? mux : &MuxLink::Instance()) {
  meter_.SetFormat(kMicRate, kDenoiseFrame);
}

// Stopping joins the receive thread, which uses this object and must end before the members are
// destroyed.
MicReceiverPlugin::~MicReceiverPlugin() {
  StopReceiver();
  ReleaseEndpointVolume(inVolume_);
}

void MicReceiverPlugin::HandleMethodCall(const engine::MethodCall& call,
                                         std::unique_ptr<engine::MethodResult> result) {
  const EncodableMap* args = engine::AsMap(call.arguments);
  const EncodableMap& map = call.ArgumentMap();
  const std::string& m = call.method;
  if (m == "startReceiver") {
    // A missing, zero or negative port keeps the previous one. One above 65535 is stored, and
    // Listen then refuses it.
    if (const auto* port = Typed<int32_t>(args, "port"); port && *port > 0) MicPortStore() = *port;
    const std::vector<uint8_t>* key = args ? engine::GetBytes(*args, "key") : nullptr;
    // The key must have the exact size; otherwise the call ends here and a running receiver goes
    // on.
    if (!args || !key || key->size() != kMediaKeyBytes) {
      Log().Line("[mic] startReceiver THIEU khoa ma hoa -> tu choi");
      return result->Error("no_key", "startReceiver can key (32 byte)");
    }
    const std::string deviceId = engine::GetString(map, "deviceId").value_or("");
    const bool usb = engine::GetString(map, "transport").value_or("") == "usb";
    opener_.SetKey(key->data(), kMicChannel);
    requestedPeer_ = usb ? "" : engine::GetString(map, "peerIp").value_or("");
    const bool ok = StartReceiver(deviceId, usb);
    // The port the device is to dial (0 on the mux or when the start failed).
    return result->Success(EncodableValue(EncodableMap{{EncodableValue("ok"), EncodableValue(ok)},
                                                       {EncodableValue("status"), EncodableValue(status_)},
                                                       {EncodableValue("port"), EncodableValue(int32_t(boundPort_.load()))}}));
  }
  if (m == "stopReceiver") {
    StopReceiver();
    return result->Success();
  }
  if (m == "setGain") {
    const auto* db = Typed<double>(args, "db");
    const double value = db ? *db : 0.0;
    // A non-finite gain changes nothing; a large one is held at the top.
    if (std::isnan(value)) return result->Success();
    // Silence is an exact 0, which also covers minus infinity. Between the limits the factor is
    // 10^(dB/20), so -6 dB would give about 0.5.
    if (value <= kMicSilenceDb)
      gain_ = 0.0f;
    else
      gain_ = float(std::pow(10.0, std::min(value, double(kMicMaxGainDb)) / 20.0));
    return result->Success();
  }
  if (m == "setNoiseSuppression") {
    const bool on = engine::GetBool(map, "on").value_or(false);
    // exchange returns the former value, so only a real change is logged. The denoiser itself is
    // left to ProcessPcm on the receiving thread.
    if (noiseSuppression_.exchange(on) != on) Log().Line(std::string("[mic] loc on RNNoise: ") + (on ? "BAT" : "TAT"));
    return result->Success();
  }
  if (m == "setEq") {
    eq_.SetSettings(engine::GetBool(map, "enabled").value_or(false), EqGains(map));
    return result->Success();
  }
  if (m == "setInVolume") {
    const int percent = InVolumePercent(args);
    // A negative percent stops the chain before any endpoint lookup.
    const bool done = percent >= 0 && EnsureInVolume() && SetCachedVolumePercent(inVolume_, percent);
    return result->Success(EncodableValue(done));
  }
  if (m == "getInVolume") {
    const int percent = EnsureInVolume() ? GetCachedVolumePercent(inVolume_) : -1;
    return result->Success(EncodableValue(int32_t(percent)));
  }
  if (m == "getLevels") {
    const std::vector<float> levels = meter_.ReadLevels();
    return result->Success(EncodableValue(std::vector<double>(levels.begin(), levels.end())));
  }
  if (m == "listAudioDevices") {
    EncodableList list;
    for (const auto& e : ListRenderEndpoints()) {
      list.emplace_back(EncodableMap{{EncodableValue("id"), EncodableValue(e.id)},
                                     {EncodableValue("name"), EncodableValue(e.name)},
                                     {EncodableValue("isDefault"), EncodableValue(e.isDefault)}});
    }
    return result->Success(EncodableValue(std::move(list)));
  }
  if (m == "logLine") {
    if (auto line = engine::GetString(map, "line")) Log().Line(*line);
    return result->Success();
  }
  result->NotImplemented();
}

// deviceId matters only to the fallback sink. Returns false with the reason in status_, which the
// reply passes on.
bool MicReceiverPlugin::StartReceiver(const std::string& deviceId, bool usb) {
  if (started_) {
    Log().Line("[mic] StartReceiver goi khi dang nhan -> restart sach");
    StopReceiver();
  }
  // Copied only after an earlier receiver has stopped, because its thread reads allowedPeer_.
  allowedPeer_ = requestedPeer_;
  // The port is had before anything is shown, so that its failure is the answer.
  if (!usb) {
    std::string error;
    if (!Listen(&error)) {
      status_ = "loi: khong mo duoc cong mic (" + error + ")";
      return false;
    }
  }
  const EndpointVisibilityResult visible = SetMicEndpointVisible(true);
  sink_.reset();
  sink_ = std::make_unique<VadMicSink>();
  bool opened = sink_->Open();
  if (!opened) {
    Log().Line("[mic] VadMicSink loi (" + sink_->Describe() + ") -> fallback monitor ra loa");
    sink_.reset();
    sink_ = std::make_unique<WasapiRenderSink>(deviceId);
    opened = sink_->Open();
  }
  status_ = sink_->Describe() + "  [QEL Mic: " + visible.text + "]";
  // started_ is still false here, yet StopReceiver is needed to release the port, close the sink
  // and hide the endpoint again. It leaves status_ alone, so the reason survives.
  if (!opened) {
    Log().Line("[mic] StartReceiver: sink init loi: " + status_);
    StopReceiver();
    return false;
  }
  // The meter and buffers are reset before running_ is set and before a thread or handler can
  // deliver a block.
  meter_.Reset();
  ResetDsp();
  // Must be true before the thread starts: ServeConnection would otherwise return at once, and mux
  // payloads would be dropped.
  running_ = true;
  usb_ = usb;
  if (usb) {
    {
      std::lock_guard lock(gate_->mu);
      gate_->plugin = this;
    }
    // The handler shares ownership of the gate rather than holding the plugin, so a late call
    // still finds a valid lock, sees a null plugin and does nothing.
    std::shared_ptr<MuxGate> gate = gate_;
    mux_->SetChannelHandler(kMicChannel, [gate](const uint8_t* data, uint64_t length) {
      std::lock_guard lock(gate->mu);
      if (gate->plugin) gate->plugin->OnMuxPayloadLocked(data, length);
    });
    started_ = true;
    Log().Line("[mic] nhan qua USB AOA (mux kenh 5) | sink: " + status_);
  } else {
    thread_ = std::thread([this] { ReceiveLoop(); });
    started_ = true;
    Log().Line("[mic] dang nghe :" + std::to_string(boundPort_.load()) + " | sink: " + status_);
  }
  return true;
}

// Also runs for a receiver that never started or failed halfway, so the steps that depend on a
// start check for it first.
void MicReceiverPlugin::StopReceiver() {
  if (started_) Log().Line("[mic] StopReceiver");
  running_ = false;
  if (usb_) {
    mux_->ClearChannelHandler(kMicChannel);
    // Taking the lock waits for a block that the handler is still processing. After it no handler
    // reaches this object, so the sink can be closed.
    std::lock_guard lock(gate_->mu);
    gate_->plugin = nullptr;
  }
  usb_ = false;
  // Shutting the sockets down wakes a blocked accept, poll or read; they close after the join.
  tcp_.Shutdown();
  if (thread_.joinable()) thread_.join();
  tcp_.Close();
  boundPort_ = 0;
  // The receive thread has been joined by now, so nothing else uses these buffers.
  ResetDsp();
  if (sink_) {
    sink_->Close();
    sink_.reset();
  }
  ReleaseEndpointVolume(inVolume_);
  // Lets the next start look for the endpoint at once instead of waiting out an earlier failure.
  inVolumeRetryAt_ = 0;
  SetMicEndpointVisible(false);
  started_ = false;
}

// Finds the microphone endpoint's volume control on first use and keeps it until StopReceiver.
// While the receiver is stopped there is no lookup.
bool MicReceiverPlugin::EnsureInVolume() {
  if (inVolume_) return true;
  if (!started_) return false;
  const uint64_t now = TickCountMs();
  // 0 stands for no attempt yet.
  if (inVolumeRetryAt_ != 0 && now < inVolumeRetryAt_) return false;
  // Set before the lookup, so a failed one also counts and repeated calls do not search the
  // endpoints each time.
  inVolumeRetryAt_ = now + uint64_t(kInVolumeRetryMs);
  const std::string id = FindMicEndpointId();
  if (id.empty()) return false;
  if (!CacheEndpointVolume(inVolume_, id)) return false;
  Log().Line("[mic] mo am luong QEL Mic: " + std::to_string(GetCachedVolumePercent(inVolume_)) + "%");
  return true;
}

}  // namespace host
