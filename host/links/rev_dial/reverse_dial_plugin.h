#pragma once
// The reverse dial's channel "com.qel/rev_mux": dials a device, runs the mux on the socket and
// hands the mux's packets and events to the application layer ("muxPush" while the mux runs on
// TCP, or "poll").
//
// Lifetime: the registrar owns the plugin. A dial runs on a detached worker that shares the
// dial state with the plugin, so it may outlive it; the link outlives both.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "host/links/mux/mux_control_sender.h"
#include "host/links/mux/mux_link.h"

namespace host {

class ReverseDialPlugin : public engine::Plugin {
 public:
  static constexpr int kDefaultDialTimeoutMs = 2000;

  static void Register(engine::PluginRegistrar* registrar);
  ReverseDialPlugin(engine::BinaryMessenger* messenger, MuxLink& link = MuxLink::Instance());
  // On a channel the USB host plugin made; unless ownsNotify, the mux notify callback is the
  // caller's, which calls PushToApp while the mux runs on TCP.
  ReverseDialPlugin(engine::MethodChannel channel, MuxLink& link, bool ownsNotify);
  ~ReverseDialPlugin() override;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);
  // Sends what the mux queued since the last push, while the mux runs on TCP.
  void PushToApp();

  struct DialState {
    std::mutex mu;
    std::string state = "idle";
    std::string peer;
    std::string error;
  };

 private:
  engine::EncodableValue TakeQueued();

  engine::MethodChannel channel_;
  MuxLink& link_;
  bool ownsNotify_;
  std::shared_ptr<DialState> dial_ = std::make_shared<DialState>();
  MuxControlSender control_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace host
