/*
 * Connects the router's method channel to the process-wide router state and the ruler event queue.
 * HandleMethodCall parses incoming calls, applies them and answers. Ruler events travel the other
 * way, from the queue's notify callback through a task posted to the platform thread to
 * DrainRulerEvents. Those tasks hold only a weak reference, so the plugin can be destroyed while
 * some are still queued.
 */
#include "host/cursor_router/router_plugin.h"

#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/router_channel.h"
#include "host/cursor_router/router_log.h"
#include "host/cursor_router/ruler/ruler_events.h"
#include "host/cursor_router/ruler/ruler_pill_windows.h"
#include "host/host_window.h"

namespace host {

void CursorRouterPlugin::Register(engine::PluginRegistrar* registrar) {
  auto channel = std::make_unique<engine::MethodChannel>(registrar->messenger(), kCursorRouterChannel);
  // The receiver is a static function that goes straight to the router state, so it needs no
  // plugin instance.
  HostWindow::AddDisplayChangeReceiver(&CursorRouterPlugin::SuspendForDisplayChange);
  registrar->AddPlugin(std::make_unique<CursorRouterPlugin>(std::move(channel)));
}

CursorRouterPlugin::CursorRouterPlugin(std::unique_ptr<engine::MethodChannel> channel)
    : channel_(std::move(channel)), self_(std::make_shared<CursorRouterPlugin*>(this)) {
  channel_->SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    HandleMethodCall(call, std::move(result));
  });
  CursorRouterState::Instance().SetRulerPillHooks(std::make_shared<RulerPillWindows>());
  std::weak_ptr<CursorRouterPlugin*> weak = self_;
  // The hook thread announces; the drain runs on the platform thread.
  RulerShared::Instance().SetNotify([weak] {
    engine::PostToPlatformThread([weak] {
      // Does nothing once the destructor has cleared or released self_.
      if (auto self = weak.lock(); self && *self) (*self)->DrainRulerEvents();
    });
  });
}

CursorRouterPlugin::~CursorRouterPlugin() {
  // Comes first: SetNotify waits for a callback that is just running, so no new drain is posted
  // after it returns.
  RulerShared::Instance().SetNotify({});
  *self_ = nullptr;
  self_.reset();
  CursorRouterState& state = CursorRouterState::Instance();
  // The hook thread is joined while the pill hooks are still set, since the pill windows live on
  // that thread and are destroyed there.
  state.StopHookThread();
  state.SetRulerPillHooks(nullptr);
  // The handler captures this and must not remain on the channel.
  channel_->SetMethodCallHandler(nullptr);
}

void CursorRouterPlugin::SuspendForDisplayChange() { CursorRouterState::Instance().SuspendForDisplayChange(); }

void CursorRouterPlugin::DrainRulerEvents() {
  // Take empties the queue before the first call goes out, so an event pushed during the sending
  // is announced anew and goes with the next drain.
  for (const RulerEvent& e : RulerShared::Instance().Take()) channel_->InvokeMethod("rulerEvent", RulerEventArguments(e));
}

void CursorRouterPlugin::HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  CursorRouterState& state = CursorRouterState::Instance();
  const std::string& method = call.method;
  if (method == "setLayout") {
    LayoutArgs args = ReadLayoutArgs(call.arguments);
    // Bad entries do not fail the call; they are logged and the remaining zones still apply.
    if (args.dropped > 0 || args.refused > 0) {
      CursorRouterLog("setLayout: %zu zones dropped (bad numbers), %zu refused (over %zu)", args.dropped, args.refused,
                      kMaxRulerZones);
    }
    // Counted before the zones are moved away below. The reply tells the caller how many were
    // kept.
    const auto kept = static_cast<int32_t>(args.zones.size());
    state.ApplyLayout(CursorRouterState::MakeLayout(std::move(args.zones)));
    return result->Success(engine::EncodableValue(kept));
  }
  if (method == "setEnabled") {
    state.SetEnabled(ReadEnabled(call.arguments, false));
    return result->Success();
  }
  if (method == "setEasyCursor") {
    state.SetEasyCursor(ReadEnabled(call.arguments, true));
    return result->Success();
  }
  if (method == "setRuler") {
    RulerArgs args = ReadRulerArgs(call.arguments);
    if (args.dropped > 0 || args.refused > 0) {
      CursorRouterLog("setRuler: %zu rectangles dropped (bad numbers), %zu refused (over %zu)", args.dropped,
                      args.refused, kMaxRulerZones);
    }
    SetInteractiveRects(std::move(args.interactive));
    // The enabled switch travels with the labels; the interactive rectangles are handed over
    // whether the ruler is on or off.
    SetRulerLabels(args.enabled, std::move(args.labels));
    return result->Success();
  }
  if (method == "getStats") return result->Success(StatsReply(state.Stats()));
  result->NotImplemented();
}

}  // namespace host
