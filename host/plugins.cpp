/*
 * Holds the ordered table of in-process plugins and registers them with an engine by walking it
 * from front to back. A plugin missing from the table is not registered here, and moving an entry
 * changes when it registers.
 */
#include "host/plugins.h"

#include "engine/engine.h"
#include "host/cast/screen_caster_plugin.h"
#include "host/cursor_router/router_plugin.h"
#include "host/display/display_manager_plugin.h"
#include "host/input/input_injector_plugin.h"
#include "host/links/ble/ble_plugin.h"
#include "host/links/usb/usb_host_plugin.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "host/media/audio/cast/audio_caster_plugin.h"
#include "host/media/camera/receiver/camera_receiver_plugin.h"
#include "host/media/mic/mic_receiver_plugin.h"

namespace host {

// Order: CameraReceiver, ScreenCaster, AudioCaster, MicReceiver, DisplayManager, CursorRouter,
// InputInjector, WifiDirect, Ble, UsbHost. Each plugin takes its place here as it is built.
const std::vector<InProcessPlugin>& InProcessPlugins() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // and later calls give the same table.
  static const std::vector<InProcessPlugin> plugins = {
      {"CameraReceiverPlugin", &CameraReceiverPlugin::Register},
      {"ScreenCasterPlugin", &ScreenCasterPlugin::Register},
      {"AudioCasterPlugin", &AudioCasterPlugin::Register},
      {"MicReceiverPlugin", &MicReceiverPlugin::Register},
      {"DisplayManagerPlugin", &DisplayManagerPlugin::Register},
      {"CursorRouterPlugin", &CursorRouterPlugin::Register},
      {"InputInjectorPlugin", &InputInjectorPlugin::Register},
      {"WifiDirectPlugin", &WifiDirectPlugin::Register},
      {"BlePlugin", &BlePlugin::Register},
      {"UsbHostPlugin", &UsbHostPlugin::Register},
  };
  return plugins;
}

void RegisterInProcessPlugins(engine::Engine& engine) {
  // The name selects the registrar, so it must stay paired with its own function in the table.
  // Nothing remembers an earlier call: calling again runs every Register again.
  for (const auto& p : InProcessPlugins()) p.registerFn(engine.GetRegistrarForPlugin(p.name));
}

}  // namespace host
