#pragma once
#include <string>
#include <vector>

namespace engine {
class Engine;
class PluginRegistrar;
}

namespace host {

struct InProcessPlugin {
  const char* name;
  void (*registerFn)(engine::PluginRegistrar*);
};

// The in-process plugins in their registration order.
const std::vector<InProcessPlugin>& InProcessPlugins();
// Registers each through the registrar requested under its class name.
void RegisterInProcessPlugins(engine::Engine& engine);

}  // namespace host
