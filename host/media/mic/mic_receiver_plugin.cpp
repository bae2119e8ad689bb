#include "host/media/mic/mic_receiver_plugin.h"

#include "host/process_log.h"

namespace host {

void MicReceiverPlugin::Register(engine::PluginRegistrar* registrar) {
  auto plugin = std::make_unique<MicReceiverPlugin>();
  plugin->channel_ = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/mic_receiver");
  auto* raw = plugin.get();
  plugin->channel_->SetMethodCallHandler(
      [raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        raw->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(plugin));
}

void MicReceiverPlugin::HandleMethodCall(const engine::MethodCall& call,
                                         std::unique_ptr<engine::MethodResult> result) {
  if (call.method == "logLine") {
    if (auto line = engine::GetString(call.ArgumentMap(), "line")) Log().Line(*line);
    return result->Success();
  }
  result->NotImplemented();
}

}  // namespace host
