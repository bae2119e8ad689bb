#include "host/links/usb/usb_host_plugin.h"

namespace host {

namespace {

// An integer argument: int32 or int64, its low 32 bits; 0 when missing or of another type.
uint32_t IntArg(const engine::EncodableMap& args, const char* key) {
  return static_cast<uint32_t>(engine::GetInt(args, key).value_or(0));
}

// The connect worker, disconnect and cycleDevice stop a mux that runs on the accessory.
UsbHost::Hooks WithMuxStop(UsbHost::Hooks hooks, MuxLink& link) {
  if (!hooks.stopUsbMux)
    hooks.stopUsbMux = [&link] {
      if (!link.tcp()) link.Stop();
    };
  return hooks;
}

}  // namespace

void UsbHostPlugin::Register(engine::PluginRegistrar* registrar) {
  auto usbHost = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/usb_host");
  auto revMux = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/rev_mux");
  registrar->AddPlugin(std::make_unique<UsbHostPlugin>(std::move(usbHost), std::move(revMux)));
}

UsbHostPlugin::UsbHostPlugin(std::unique_ptr<engine::MethodChannel> usbHost,
                             std::unique_ptr<engine::MethodChannel> revMux, UsbHost::Hooks hooks, MuxLink& link)
    : usbHost_(std::move(usbHost)),
      link_(link),
      revDial_(std::make_unique<ReverseDialPlugin>(std::move(*revMux), link, false)),
      usb_(WithMuxStop(std::move(hooks), link)) {
  usbHost_->SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
    HandleUsbHostCall(call, std::move(r));
  });
  std::weak_ptr<bool> alive = alive_;
  link_.SetNotify([this, alive] {
    engine::PostToPlatformThread([this, alive] {
      if (alive.lock()) PushToApp();
    });
  });
}

UsbHostPlugin::~UsbHostPlugin() {
  link_.SetNotify({});
  alive_.reset();
  usbHost_->SetMethodCallHandler(nullptr);
  revDial_.reset();
  link_.Stop();
  sender_.reset();
  usb_.Stop();
  usb_.Disconnect();
  usb_.WaitIdle();
}

engine::EncodableMap UsbHostPlugin::TakeQueued() {
  engine::EncodableList packets;
  engine::EncodableList events;
  for (auto& p : link_.TakePackets())
    packets.push_back(engine::EncodableMap{{"channel", static_cast<int32_t>(p.channel)}, {"data", std::move(p.data)}});
  for (auto& e : link_.TakeEvents()) events.push_back(std::move(e));
  return engine::EncodableMap{{"packets", std::move(packets)}, {"events", std::move(events)}};
}

void UsbHostPlugin::StopSender() {
  if (!sender_) return;
  if (!link_.tcp()) link_.Stop();
  sender_.reset();
}

void UsbHostPlugin::PushToApp() {
  if (link_.tcp()) return revDial_->PushToApp();
  engine::EncodableMap batch = TakeQueued();
  if (std::get<engine::EncodableList>(batch.at("packets")).empty() &&
      std::get<engine::EncodableList>(batch.at("events")).empty())
    return;
  usbHost_->InvokeMethod("muxPush", std::move(batch));
}

void UsbHostPlugin::HandleUsbHostCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  const auto& m = call.method;
  const auto& args = call.ArgumentMap();
  if (m == "listDevices") {
    engine::EncodableList list;
    for (const auto& r : usb_.ListUsbDevices())
      list.push_back(engine::EncodableMap{{"vid", static_cast<int32_t>(r.vid)},
                                          {"pid", static_cast<int32_t>(r.pid)},
                                          {"hwid", r.hardwareId},
                                          {"android", r.android}});
    return result->Success(list);
  }
  if (m == "connect") {
    if (link_.IsLive() && link_.tcp()) return result->Error("mux_busy_tcp", "mux carries a TCP link");
    if (!usb_.TrySetBusy()) return result->Error("busy", "USB operation in progress");
    const uint16_t vid = static_cast<uint16_t>(IntArg(args, "vid"));
    const uint16_t pid = static_cast<uint16_t>(IntArg(args, "pid"));
    if (!vid || !pid) {
      usb_.ClearBusy();
      return result->Error("bad_args", "missing vid/pid");
    }
    usb_.StartConnect(vid, pid);
    return result->Success(true);
  }
  if (m == "selfTest") {
    if (link_.running()) return result->Error("mux_active", "stop mux before selfTest");
    if (usb_.Status().state != "connected") return result->Error("not_connected", "not connected");
    const int64_t size = engine::GetInt(args, "size").value_or(0);
    if (size > kSelfTestMaxBytes)
      return result->Error("bad_args", "size above " + std::to_string(kSelfTestMaxBytes) + " bytes");
    if (!usb_.TrySetBusy()) return result->Error("busy", "USB operation in progress");
    usb_.StartSelfTest(static_cast<int32_t>(size));
    return result->Success(true);
  }
  if (m == "status") {
    const UsbHostStatus s = usb_.Status();
    const bool tcp = link_.tcp();
    return result->Success(engine::EncodableMap{{"state", s.state},
                                                {"error", s.error},
                                                {"accPid", static_cast<int32_t>(s.accPid)},
                                                {"bulkIn", static_cast<int32_t>(s.bulkIn)},
                                                {"bulkOut", static_cast<int32_t>(s.bulkOut)},
                                                {"busy", s.busy},
                                                {"lastTestOk", s.lastTestOk},
                                                {"lastTestMbps", s.lastTestMbps},
                                                {"lastTestBytes", s.lastTestBytes},
                                                {"lastTestFirstDiff", s.lastTestFirstDiff},
                                                {"muxRunning", link_.running() && !tcp},
                                                {"muxUp", link_.up() && !tcp},
                                                {"muxBusyTcp", link_.IsLive() && tcp},
                                                {"muxFramesTx", static_cast<int64_t>(link_.FramesSent())},
                                                {"muxFramesRx", static_cast<int64_t>(link_.FramesReceived())}});
  }
  if (m == "cycleDevice") {
    const uint16_t vid = static_cast<uint16_t>(IntArg(args, "vid"));
    const uint16_t pid = static_cast<uint16_t>(IntArg(args, "pid"));
    if (!vid || !pid) return result->Error("bad_args", "missing vid/pid");
    usb_.Disconnect();
    StopSender();
    std::string reason;
    if (!usb_.CycleDevice(vid, pid, &reason)) return result->Error(reason, "cycle failed");
    return result->Success(true);
  }
  if (m == "disconnect") {
    usb_.Disconnect();
    StopSender();
    return result->Success(true);
  }
  if (m == "muxStart") {
    const bool loopTest = engine::GetBool(args, "loopTest").value_or(false);
    if (usb_.Status().busy) return result->Error("busy", "USB operation in progress");
    if (link_.IsLive() && link_.tcp()) return result->Error("mux_busy_tcp", "mux carries a TCP link");
    std::shared_ptr<platform::usb::Device> device;
    uint8_t in = 0, out = 0;
    if (!usb_.Connection(&device, &in, &out)) return result->Error("not_connected", "not connected");
    // What an earlier session left queued never reaches this one.
    if (!link_.IsLive()) StopSender();
    UsbHost::SetMuxPipePolicy(*device, in, out);
    if (!link_.StartUsb(std::move(device), in, out, loopTest))
      return result->Error("mux_already_running", "mux already running");
    return result->Success(true);
  }
  if (m == "muxStop") {
    if (!link_.tcp()) link_.Stop();
    StopSender();
    std::shared_ptr<platform::usb::Device> device;
    uint8_t in = 0, out = 0;
    if (usb_.Connection(&device, &in, &out)) UsbHost::SetIdlePipePolicy(*device, in, out);
    return result->Success(true);
  }
  if (m == "muxSend" || m == "controlSend") {
    const std::vector<uint8_t>* data = engine::GetBytes(args, "data");
    if (!data) return result->Error("bad_args", "missing data");
    if (!link_.running() || link_.tcp()) return result->Error("mux_not_running", "mux not running");
    // A caller's channel is taken whole: only 0 to 5 are the application layer's.
    const int64_t channel = m == "controlSend" ? 0 : engine::GetInt(args, "channel").value_or(0);
    if (channel < 0 || channel > 5 || !link_.IsLive() || !link_.up() || data->size() > kMuxMaxPayload)
      return result->Success(false);
    // Queued for the sender: a device that does not read never holds this thread.
    if (!sender_)
      sender_ = std::make_unique<MuxControlSender>([&link = link_](uint8_t ch, const std::vector<uint8_t>& bytes) {
        return !link.tcp() && link.IsLive() && link.SendAppData(ch, bytes.data(), bytes.size());
      });
    return result->Success(sender_->Post(uint8_t(channel), *data));
  }
  if (m == "muxPoll") {
    if (link_.tcp())
      return result->Success(engine::EncodableMap{
          {"running", false}, {"up", false}, {"packets", engine::EncodableList{}}, {"events", engine::EncodableList{}}});
    engine::EncodableMap reply = TakeQueued();
    reply["running"] = link_.running();
    reply["up"] = link_.up();
    return result->Success(std::move(reply));
  }
  result->NotImplemented();
}

}  // namespace host
