#include "host/links/rev_dial/reverse_dial_plugin.h"

#include <thread>
#include <vector>

#include "host/links/rev_dial/rev_dial.h"
#include "host/process_log.h"

namespace host {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

EncodableValue Text(const std::string& s) { return EncodableValue(s); }

// An integer argument: 32 or 64 bits, its low 32 bits; 0 when missing or of another kind.
int32_t IntArg(const EncodableMap& args, const char* key) {
  return static_cast<int32_t>(static_cast<uint32_t>(engine::GetInt(args, key).value_or(0)));
}

void DialOut(std::shared_ptr<ReverseDialPlugin::DialState> state, MuxLink* link, std::vector<std::string> addresses,
             uint16_t port, int timeoutMs) {
  RevDialResult r = RevDial(addresses, port, timeoutMs);
  bool ok = false;
  if (r.socket >= 0) {
    if (link->IsLive() && !link->tcp() && !link->up()) {
      Log().Line("[rev] mux cap chua bat tay -> nhuong cho link goi ra");
      link->Stop();
    }
    if (!link->IsLive()) {
      ok = link->StartTcp(r.socket);
      if (!ok) r.reason = "mux_start_failed";
    } else {
      r.reason = "mux_busy";
      link->StartTcp(r.socket);  // refused: the socket is closed
    }
  }
  Log().Line("[rev] goi ra tablet " + (ok ? r.peer : std::string("-")) + ":" + std::to_string(port) +
             (ok ? " OK" : " LOI " + r.reason));
  std::lock_guard g(state->mu);
  if (ok) {
    state->state = "connected";
    state->peer = r.peer;
    state->error.clear();
  } else {
    state->state = "failed";
    state->peer.clear();
    state->error = r.reason;
  }
}

}  // namespace

void ReverseDialPlugin::Register(engine::PluginRegistrar* registrar) {
  registrar->AddPlugin(std::make_unique<ReverseDialPlugin>(registrar->messenger()));
}

ReverseDialPlugin::ReverseDialPlugin(engine::BinaryMessenger* messenger, MuxLink& link)
    : ReverseDialPlugin(engine::MethodChannel(messenger, "com.qel/rev_mux"), link, true) {}

ReverseDialPlugin::ReverseDialPlugin(engine::MethodChannel channel, MuxLink& link, bool ownsNotify)
    : channel_(std::move(channel)),
      link_(link),
      ownsNotify_(ownsNotify),
      control_([&link](uint8_t ch, const std::vector<uint8_t>& data) {
        return link.tcp() && link.IsLive() && link.Send(ch, data.data(), data.size());
      }) {
  channel_.SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    HandleMethodCall(call, std::move(result));
  });
  if (!ownsNotify_) return;
  std::weak_ptr<bool> alive = alive_;
  link_.SetNotify([this, alive] {
    engine::PostToPlatformThread([this, alive] {
      if (alive.lock()) PushToApp();
    });
  });
}

ReverseDialPlugin::~ReverseDialPlugin() {
  if (ownsNotify_) link_.SetNotify({});
  alive_.reset();
  // The link's stop ends a write the sender may be waiting on.
  if (link_.tcp()) link_.Stop();
  control_.Stop();
  channel_.SetMethodCallHandler(nullptr);
}

EncodableValue ReverseDialPlugin::TakeQueued() {
  EncodableList packets;
  EncodableList events;
  if (link_.tcp()) {
    for (auto& p : link_.TakePackets())
      packets.push_back(EncodableMap{{EncodableValue("channel"), EncodableValue(int32_t(p.channel))},
                                     {EncodableValue("data"), EncodableValue(std::move(p.data))}});
    for (auto& e : link_.TakeEvents()) events.push_back(Text(e));
  }
  return EncodableMap{{EncodableValue("packets"), EncodableValue(std::move(packets))},
                      {EncodableValue("events"), EncodableValue(std::move(events))}};
}

void ReverseDialPlugin::PushToApp() {
  // A mux on the accessory leaves its queues to the USB channel.
  if (!link_.tcp()) return;
  EncodableValue batch = TakeQueued();
  const auto& m = std::get<EncodableMap>(batch);
  if (std::get<EncodableList>(m.at(EncodableValue("packets"))).empty() &&
      std::get<EncodableList>(m.at(EncodableValue("events"))).empty())
    return;
  channel_.InvokeMethod("muxPush", std::move(batch));
}

void ReverseDialPlugin::HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  const EncodableMap& args = call.ArgumentMap();
  if (call.method == "dial") {
    std::vector<std::string> ips;
    if (const EncodableList* list = engine::GetList(args, "ips"))
      for (const auto& v : *list)
        if (const auto* s = v.get_if<std::string>()) ips.push_back(*s);
    const int32_t port = IntArg(args, "port");
    int32_t timeoutMs = IntArg(args, "timeoutMs");
    if (timeoutMs < 1) timeoutMs = kDefaultDialTimeoutMs;
    if (ips.empty() || port < 1 || port > 65535) return result->Error("bad_args", "missing ips/port");
    if (link_.IsLive() && link_.tcp()) return result->Error("mux_busy", "tcp");
    if (link_.IsLive() && !link_.tcp() && link_.up()) return result->Error("mux_busy", "usb");
    {
      std::lock_guard g(dial_->mu);
      if (dial_->state == "dialing") return result->Error("busy", "dialing");
      dial_->state = "dialing";
      dial_->peer.clear();
      dial_->error.clear();
    }
    std::thread(DialOut, dial_, &link_, std::move(ips), uint16_t(port), timeoutMs).detach();
    return result->Success(EncodableValue(true));
  }
  if (call.method == "status") {
    EncodableMap m;
    {
      std::lock_guard g(dial_->mu);
      m[EncodableValue("state")] = Text(dial_->state);
      m[EncodableValue("peer")] = Text(dial_->peer);
      m[EncodableValue("error")] = Text(dial_->error);
    }
    const bool tcp = link_.tcp();
    m[EncodableValue("muxRunning")] = EncodableValue(tcp && link_.IsLive());
    m[EncodableValue("muxUp")] = EncodableValue(tcp && link_.up());
    return result->Success(EncodableValue(std::move(m)));
  }
  if (call.method == "controlSend") {
    const std::vector<uint8_t>* data = engine::GetBytes(args, "data");
    if (!data) return result->Error("bad_args", "missing data");
    // Queued for the sender: a device that does not read never holds this thread.
    const bool sent = link_.tcp() && link_.IsLive() && link_.up() && data->size() <= kMuxMaxPayload &&
                      control_.Post(0, *data);
    return result->Success(EncodableValue(sent));
  }
  if (call.method == "stop") {
    if (link_.tcp()) link_.Stop();
    {
      std::lock_guard g(dial_->mu);
      if (dial_->state != "dialing") {
        dial_->state = "idle";
        dial_->peer.clear();
      }
    }
    return result->Success(EncodableValue(true));
  }
  if (call.method == "poll") return result->Success(TakeQueued());
  result->NotImplemented();
}

}  // namespace host
