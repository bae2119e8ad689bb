#pragma once
// The microphone receiver's channel "com.qel/mic_receiver".
#include <memory>

#include "engine/engine.h"

namespace host {

class MicReceiverPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);
  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

 private:
  std::unique_ptr<engine::MethodChannel> channel_;
};

}  // namespace host
