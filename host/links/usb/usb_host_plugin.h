#pragma once
// The USB accessory link's channel "com.qel/usb_host": device listing, the
// accessory connect, the loop-back self-test, the re-plug, the status the
// application layer polls and the mux link on the opened pipes. It also
// answers "com.qel/rev_mux" (the reverse dial) and owns the mux notify
// callback: what the mux queues goes out as "muxPush" on the channel of the
// transport it runs on. Sends on the accessory leave from a sender thread that
// runs from the first send until the mux on the accessory stops.
#include <memory>

#include "engine/engine.h"
#include "host/links/mux/mux_control_sender.h"
#include "host/links/mux/mux_link.h"
#include "host/links/rev_dial/reverse_dial_plugin.h"
#include "host/links/usb/usb_host.h"

namespace host {

class UsbHostPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);
  UsbHostPlugin(std::unique_ptr<engine::MethodChannel> usbHost, std::unique_ptr<engine::MethodChannel> revMux,
                UsbHost::Hooks hooks = {}, MuxLink& link = MuxLink::Instance());
  ~UsbHostPlugin() override;

  void HandleUsbHostCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);
  // On the platform thread: sends what the mux queued since the last push, if anything.
  void PushToApp();
  UsbHost& Usb() { return usb_; }

 private:
  engine::EncodableMap TakeQueued();
  // Stops the mux on the accessory, which ends a write the sender waits on, and joins the sender.
  void StopSender();

  std::unique_ptr<engine::MethodChannel> usbHost_;
  MuxLink& link_;
  std::unique_ptr<ReverseDialPlugin> revDial_;
  UsbHost usb_;
  std::unique_ptr<MuxControlSender> sender_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace host
