#include "host/cast/screen_caster_plugin.h"

#include "host/gpu_watchdog.h"
#include "host/power_resume.h"
#include "host/process_log.h"

namespace host {

void ScreenCasterPlugin::Register(engine::PluginRegistrar* registrar) {
  auto plugin = std::make_unique<ScreenCasterPlugin>();
  plugin->channel_ = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/screen_caster");
  auto* raw = plugin.get();
  plugin->channel_->SetMethodCallHandler(
      [raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        raw->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(plugin));
}

ScreenCasterPlugin::ScreenCasterPlugin() = default;

ScreenCasterPlugin::~ScreenCasterPlugin() { PowerLock::Release(); }

void ScreenCasterPlugin::HandleMethodCall(const engine::MethodCall& call,
                                          std::unique_ptr<engine::MethodResult> result) {
  const auto& m = call.method;
  if (m == "powerResume") {
    auto& stats = ResumeStats();
    const uint32_t count = stats.count.load();
    const uint64_t last = stats.lastResumeTick.load();
    const int64_t ago = count == 0 ? -1 : static_cast<int64_t>(TickCountMs() - last);
    return result->Success(engine::EncodableMap{{"count", static_cast<int32_t>(count)}, {"agoMs", ago}});
  }
  if (m == "getLogPath") return result->Success(Log().Path());
  if (m == "appLog") {
    if (auto line = engine::GetString(call.ArgumentMap(), "line")) Log().Line(*line);
    return result->Success();
  }
  result->NotImplemented();
}

}  // namespace host
