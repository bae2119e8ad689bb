#pragma once
// The reverse dial's channel "com.qel/rev_mux": dials a device, runs the mux on the socket and
// hands the mux's packets and events to the application layer ("muxPush" while the mux runs on
// TCP, or "poll").
//
// Lifetime: the registrar owns the plugin. A dial runs on a detached worker that shares the
// dial state with the plugin, so it may outlive it; the link outlives both.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "host/links/mux/mux_link.h"

namespace host {

// Writes the application layer's bytes on the mux from its own thread, in order, so the
// platform thread never waits on the device. Bounded: a full queue refuses.
//
// Lifetime: owned by a plugin; Stop (or the destructor) drops what waits and joins the thread,
// which may be finishing one write: the link's own stop ends that write.
class MuxControlSender {
 public:
  static constexpr size_t kMaxFrames = 256;
  static constexpr size_t kMaxBytes = 8u << 20;

  using SendFn = std::function<bool(uint8_t channel, const std::vector<uint8_t>& data)>;
  explicit MuxControlSender(SendFn send);
  ~MuxControlSender();
  MuxControlSender(const MuxControlSender&) = delete;
  MuxControlSender& operator=(const MuxControlSender&) = delete;

  // False when stopped or full.
  bool Post(uint8_t channel, std::vector<uint8_t> data);
  void Stop();

 private:
  void Run();

  SendFn send_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint8_t, std::vector<uint8_t>>> queue_;
  size_t bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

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
