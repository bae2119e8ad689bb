#pragma once
// The USB accessory link's channel "com.qel/usb_host": device listing, the
// accessory connect, the loop-back self-test, the re-plug and the status the
// application layer polls. The mux link on the opened pipes joins it here.
#include <memory>

#include "engine/engine.h"
#include "host/links/usb/usb_host.h"

namespace host {

class UsbHostPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);
  UsbHostPlugin(std::unique_ptr<engine::MethodChannel> usbHost, std::unique_ptr<engine::MethodChannel> revMux,
                UsbHost::Hooks hooks = {});
  ~UsbHostPlugin() override;

  void HandleUsbHostCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);
  UsbHost& Usb() { return usb_; }

 private:
  std::unique_ptr<engine::MethodChannel> usbHost_;
  std::unique_ptr<engine::MethodChannel> revMux_;
  UsbHost usb_;
};

}  // namespace host
