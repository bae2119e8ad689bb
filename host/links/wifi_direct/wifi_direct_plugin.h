#pragma once
// The Wi-Fi Direct plugin, channel "com.qel/wifi_direct": the PC as a client of a device's
// group (scan, join, rejoin), as owner of its own group, and a legacy access-point group.
//
// Every call is answered at once on the platform thread; long work runs on workers
// (WfdWorkers) and shows only through the state (wifi_direct_state.h) and the log. The plugin
// object owns its channel and nothing else: destroying it leaves workers, runtime handles and
// the state as they are.
//
// Files: wifi_direct_plugin.cpp (dispatch, replies), wifi_direct_state.cpp (state, clock,
// workers, shared routines), wifi_direct_scan.cpp, wifi_direct_join.cpp, wifi_direct_rejoin.cpp
// (client role); the group-owner and legacy roles and the WLAN controls live in their own files
// and answer their methods through HandleOwnerMethod.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "host/links/wifi_direct/wifi_direct_state.h"

namespace host {

inline constexpr const char* kWifiDirectChannel = "com.qel/wifi_direct";

class WifiDirectPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);
  // The plugin with its channel on a messenger (what Register hands to the registrar).
  static std::unique_ptr<WifiDirectPlugin> Create(engine::BinaryMessenger* messenger);
  ~WifiDirectPlugin() override;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

  // ---- shared routines ------------------------------------------------------------------

  // Local wall-clock time "HH:MM:SS.mmm".
  static std::string LocalTimeText();
  // "[p2p " + time + "] " + text, one line of the process log.
  static void LogLine(const std::string& text);
  // "[p2p wgo " + time + "] " + text; then lastEvent = text under ownerLock (the caller must
  // not hold it).
  static void LogGroupOwner(const std::string& text);
  // The last 8 bytes of the id (the whole id when it is not longer).
  static std::string ShortPeerId(const std::string& id);
  // ASCII A-Z lowered, every other byte kept.
  static std::string FoldName(const std::string& text);
  struct InternetProbe {
    bool alive = false;
    std::string name;
  };
  static InternetProbe ProbeInternet();
  // The text under key in the call's argument map; empty when absent or not text.
  static std::string TextArgument(const engine::MethodCall& call, const std::string& key);
  // Removes the folded name from inProgress under ownerLock.
  static void ForgetInProgress(const std::string& folded);
  static bool MobileHotspotOn();
  static engine::EncodableValue ClientStatusReply();
  static engine::EncodableValue PeerListReply();
  // Starts a worker; when no thread can be made, logs it and gives false.
  static bool StartWorker(const char* name, std::function<void()> fn);

  // ---- client role ------------------------------------------------------------------------

  static void ScanPeers();
  static void StopScan();
  // Stops the peer watcher and drops it unless a newer scan replaced it meanwhile.
  static void StopPeerWatcher();
  static void OnPeerAdded(const platform::wfd::DeviceInformation& info);
  static void OnPeerRemoved(const platform::wfd::DeviceInformationUpdate& update);
  // generation: connectGeneration as connect_peer left it; a newer request supersedes it.
  static void ConnectWorker(const std::string& peerId, int32_t generation);
  // Runs the join for the request of connectGeneration `generation`; once that has changed
  // the join publishes nothing and leaves no link behind.
  static void JoinPeerGroup(const std::string& peerId, bool rejoin, int32_t generation);
  static platform::wfd::DeviceInformation FindPeerInfo(const std::string& peerId, bool fresh, uint64_t limitMs);
  static int32_t PairPeer(const platform::wfd::DeviceInformation& info,
                          const platform::wfd::ConnectionParameters& parameters);
  // Throws what the runtime's Close throws.
  static void CloseLink(platform::wfd::WiFiDirectDevice device);
  static void WatchLink(const std::string& peerId);
  // Sets phase while the request of connectGeneration `generation` is current.
  static void SetClientPhase(const std::string& text, int32_t generation);
  static void LogConnectStep(const std::string& text, uint64_t startTick);
  // generation: connectGeneration as the request left it; a newer request supersedes it and
  // the worker then changes nothing.
  static void DisconnectPeer(int32_t generation);
  static void LeaveLink(int32_t generation);
  static void OnLinkStatusChanged(const platform::wfd::WiFiDirectDevice& sender, const std::string& peerId,
                                  int32_t generation);
  static void RejoinPeer(const std::string& peerId, int32_t generation, int64_t windowMs);

  // ---- group-owner and legacy roles, WLAN controls (their own files) ----------------------

  // Answers the methods of those roles (wgo_start, wgo_stop, wgo_status, wgo_expect,
  // wgo_forget, wgo_drop, create_group, status, remove_group, wlan_freq); false, with result
  // untouched, for any other name.
  static bool HandleOwnerMethod(const std::string& method, const engine::EncodableValue& args,
                                engine::MethodResult& result);
  // True (with its log line) while the PC runs its own group: the method is refused.
  static bool RefuseWhileGroupOwner(const std::string& method);

 private:
  explicit WifiDirectPlugin(std::unique_ptr<engine::MethodChannel> channel);

  std::unique_ptr<engine::MethodChannel> channel_;
};

}  // namespace host
