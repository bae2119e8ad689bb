#pragma once
// The cursor router's channel "com.qel/cursor_router": the physical layout of the monitors,
// the router and easy-crossing switches, the display ruler, and the statistics; ruler events
// go back to the application layer as "rulerEvent" calls on the platform thread.
//
// Lifetime: one per process, owned by the engine's plugin registrar; its calls run on the
// platform thread. It hands the pill windows to the router state (they live on the hook
// thread). The destructor stops the ruler events' announcements, stops and joins the hook
// thread (which destroys the lights and pills), then lets the channel go. The router state
// itself outlives it.
#include <memory>

#include "engine/engine.h"

namespace host {

class RulerPillWindows;

class CursorRouterPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);

  explicit CursorRouterPlugin(std::unique_ptr<engine::MethodChannel> channel);
  ~CursorRouterPlugin() override;
  CursorRouterPlugin(const CursorRouterPlugin&) = delete;
  CursorRouterPlugin& operator=(const CursorRouterPlugin&) = delete;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);
  // Sends every waiting ruler event, in order.
  void DrainRulerEvents();
  // The desktop's display configuration changed.
  static void SuspendForDisplayChange();

 private:
  std::unique_ptr<engine::MethodChannel> channel_;
  // Cleared by the destructor; announcements queued before then find it empty.
  std::shared_ptr<CursorRouterPlugin*> self_;
};

}  // namespace host
