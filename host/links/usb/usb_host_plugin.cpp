#include "host/links/usb/usb_host_plugin.h"

namespace host {

namespace {

// An integer argument: int32 or int64, its low 32 bits; 0 when missing or of another type.
uint32_t IntArg(const engine::EncodableMap& args, const char* key) {
  return static_cast<uint32_t>(engine::GetInt(args, key).value_or(0));
}

}  // namespace

void UsbHostPlugin::Register(engine::PluginRegistrar* registrar) {
  auto usbHost = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/usb_host");
  auto revMux = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/rev_mux");
  registrar->AddPlugin(std::make_unique<UsbHostPlugin>(std::move(usbHost), std::move(revMux)));
}

UsbHostPlugin::UsbHostPlugin(std::unique_ptr<engine::MethodChannel> usbHost,
                             std::unique_ptr<engine::MethodChannel> revMux, UsbHost::Hooks hooks)
    : usbHost_(std::move(usbHost)), revMux_(std::move(revMux)), usb_(std::move(hooks)) {
  usbHost_->SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
    HandleUsbHostCall(call, std::move(r));
  });
  // The rev_mux handler and the mux notify callback are set here with the mux link.
}

UsbHostPlugin::~UsbHostPlugin() {
  usbHost_->SetMethodCallHandler(nullptr);
  // The mux is stopped here before the handles close.
  usb_.Disconnect();
  usb_.WaitIdle();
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
    // A mux live on TCP refuses first ("mux_busy_tcp") once the mux link is here.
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
    // A running mux refuses first ("mux_active") once the mux link is here.
    if (usb_.Status().state != "connected") return result->Error("not_connected", "not connected");
    if (!usb_.TrySetBusy()) return result->Error("busy", "USB operation in progress");
    usb_.StartSelfTest(static_cast<int32_t>(IntArg(args, "size")));
    return result->Success(true);
  }
  if (m == "status") {
    const UsbHostStatus s = usb_.Status();
    // The mux adds muxRunning, muxUp, muxBusyTcp, muxFramesTx and muxFramesRx.
    return result->Success(engine::EncodableMap{{"state", s.state},
                                                {"error", s.error},
                                                {"accPid", static_cast<int32_t>(s.accPid)},
                                                {"bulkIn", static_cast<int32_t>(s.bulkIn)},
                                                {"bulkOut", static_cast<int32_t>(s.bulkOut)},
                                                {"busy", s.busy},
                                                {"lastTestOk", s.lastTestOk},
                                                {"lastTestMbps", s.lastTestMbps},
                                                {"lastTestBytes", s.lastTestBytes},
                                                {"lastTestFirstDiff", s.lastTestFirstDiff}});
  }
  if (m == "cycleDevice") {
    const uint16_t vid = static_cast<uint16_t>(IntArg(args, "vid"));
    const uint16_t pid = static_cast<uint16_t>(IntArg(args, "pid"));
    if (!vid || !pid) return result->Error("bad_args", "missing vid/pid");
    usb_.Disconnect();
    std::string reason;
    if (!usb_.CycleDevice(vid, pid, &reason)) return result->Error(reason, "cycle failed");
    return result->Success(true);
  }
  if (m == "disconnect") {
    usb_.Disconnect();
    return result->Success(true);
  }
  // muxStart (MuxLink::StartUsb on the connection's handle and pipes after
  // UsbHost::SetMuxPipePolicy), muxStop, muxSend, controlSend and muxPoll come with the mux link.
  result->NotImplemented();
}

}  // namespace host
