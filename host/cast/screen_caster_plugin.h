#pragma once
// The screen caster's channel "com.qel/screen_caster".
#include <memory>

#include "engine/engine.h"

namespace host {

class ScreenCasterPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);
  ScreenCasterPlugin();
  ~ScreenCasterPlugin() override;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

 private:
  std::unique_ptr<engine::MethodChannel> channel_;
};

}  // namespace host
