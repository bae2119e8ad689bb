/*
 * Dispatches the channel's method calls: short replies are built from the shared state on the
 * spot, and long work goes to named workers. Connect, disconnect and leave each advance
 * connectGeneration under clientLock, wake sleepers and hand the new number to their worker, so
 * that work for an older request can tell it has been superseded. Names not matched here go on to
 * HandleOwnerMethod, and to NotImplemented if that does not know them either. Progress and
 * failures of the workers reach the caller through later status polls, not through the first
 * reply.
 */
#include "host/links/wifi_direct/wifi_direct_plugin.h"

#include "platform/process/com.h"

namespace host {

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

constexpr int64_t kDefaultRejoinWindowMs = 90000;

EncodableValue S(const std::string& s) { return EncodableValue(s); }

// windowMs of rejoin_peer: a 32- or 64-bit integer, 0 when negative; the default otherwise.
int64_t RejoinWindow(const engine::MethodCall& call) {
  const EncodableMap* args = engine::AsMap(call.arguments);
  if (!args) return kDefaultRejoinWindowMs;
  const EncodableValue* v = engine::Find(*args, "windowMs");
  const auto window = v ? v->LongValue() : std::nullopt;
  if (!window) return kDefaultRejoinWindowMs;
  return *window < 0 ? 0 : *window;
}

}  // namespace

void WifiDirectPlugin::Register(engine::PluginRegistrar* registrar) {
  registrar->AddPlugin(Create(registrar->messenger()));
}

std::unique_ptr<WifiDirectPlugin> WifiDirectPlugin::Create(engine::BinaryMessenger* messenger) {
  auto channel = std::make_unique<engine::MethodChannel>(messenger, kWifiDirectChannel);
  // The constructor is private, so make_unique cannot be used. The handler keeps a raw pointer,
  // which stays valid when the unique_ptr is moved, and the destructor unhooks the handler.
  std::unique_ptr<WifiDirectPlugin> plugin(new WifiDirectPlugin(std::move(channel)));
  auto* raw = plugin.get();
  raw->channel_->SetMethodCallHandler(
      [raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        raw->HandleMethodCall(call, std::move(result));
      });
  return plugin;
}

WifiDirectPlugin::WifiDirectPlugin(std::unique_ptr<engine::MethodChannel> channel) : channel_(std::move(channel)) {}

WifiDirectPlugin::~WifiDirectPlugin() {
  // The handler captured this object: the channel must not call it any more.
  if (channel_) channel_->SetMethodCallHandler(nullptr);
}

void WifiDirectPlugin::HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  auto& s = State();
  const std::string& m = call.method;

  if (m == "scan_peers") {
    StartWorker("wfd-scan", [] { ScanPeers(); });
    return result->Success(true);
  }
  if (m == "stop_scan") {
    StartWorker("wfd-stop-scan", [] { StopScan(); });
    return result->Success();
  }
  if (m == "peer_list") return result->Success(PeerListReply());
  if (m == "client_status") return result->Success(ClientStatusReply());
  if (m == "hotspot_on") return result->Success(MobileHotspotOn());

  if (m == "connect_peer") {
    const std::string id = TextArgument(call, "id");
    if (id.empty()) return result->Error("noid", "thiếu id peer");
    // Refused with false, not with an error; a missing id is an error even while the group runs,
    // since it is tested first.
    if (RefuseWhileGroupOwner(m)) return result->Success(false);
    int32_t generation;
    {
      // Reset within the call, so a client_status poll right after the reply no longer shows the
      // previous link.
      std::lock_guard lock(s.clientLock);
      s.client.connected = false;
      s.client.phase = "đang nối…";
      s.client.error.clear();
      s.client.remoteIp.clear();
      s.client.localIp.clear();
      // Bumped under the lock: a superseded join that publishes under it sees the change.
      generation = ++s.connectGeneration;
    }
    WfdTime().Notify();
    if (!StartWorker("wfd-connect", [id, generation] { ConnectWorker(id, generation); })) {
      std::lock_guard lock(s.clientLock);
      // Written only while this request is still the current one, so the phase of a newer request
      // is not overwritten. The chained assignment puts the same text in both fields.
      if (s.connectGeneration.load() == generation) s.client.error = s.client.phase = "connect lỗi không xác định";
    }
    return result->Success(true);
  }

  if (m == "rejoin_peer") {
    const std::string id = TextArgument(call, "id");
    // Here an empty id gives false, unlike in connect_peer, and so does a join that is already
    // busy.
    if (id.empty() || s.joinBusy.load()) return result->Success(false);
    if (RefuseWhileGroupOwner(m)) return result->Success(false);
    const int64_t window = RejoinWindow(call);
    s.autoRejoin = true;
    {
      std::lock_guard lock(s.clientLock);
      s.client.connected = false;
      s.client.error.clear();
      s.client.phase = "đang tự vào lại…";
    }
    StartWorker("wfd-rejoin", [id, window] {
      platform::ComScope mta(platform::Apartment::Mta);  // a failure to enter is ignored
      // This request does not advance connectGeneration and passes -1 as the generation instead.
      RejoinPeer(id, -1, window);
    });
    return result->Success(true);
  }

  if (m == "disconnect_peer") {
    int32_t generation;
    {
      // Under clientLock: a connect worker sets autoRejoin under it only while its request is
      // current, so a disconnect is never undone.
      std::lock_guard lock(s.clientLock);
      s.autoRejoin = false;
      ++s.linkGeneration;
      generation = ++s.connectGeneration;
    }
    WfdTime().Notify();
    StartWorker("wfd-disconnect", [generation] { DisconnectPeer(generation); });
    return result->Success();
  }
  if (m == "leave_link") {
    int32_t generation;
    {
      // The same steps as disconnect_peer, except that autoRejoin keeps its value.
      std::lock_guard lock(s.clientLock);
      ++s.linkGeneration;
      generation = ++s.connectGeneration;
    }
    WfdTime().Notify();
    StartWorker("wfd-leave", [generation] { LeaveLink(generation); });
    return result->Success();
  }

  // The result is lent by reference and still owned here, so NotImplemented can be sent when the
  // name is unknown there too.
  if (HandleOwnerMethod(m, call.arguments, *result)) return;
  result->NotImplemented();
}

EncodableValue WifiDirectPlugin::PeerListReply() {
  auto& s = State();
  EncodableList list;
  std::lock_guard lock(s.peerLock);
  list.reserve(s.peerNames.size());
  for (const auto& [id, name] : s.peerNames) list.push_back(EncodableMap{{S("id"), S(id)}, {S("name"), S(name)}});
  return list;
}

EncodableValue WifiDirectPlugin::ClientStatusReply() {
  auto& s = State();
  // The probe asks the system; it runs before the lock so that workers never wait on it.
  const InternetProbe internet = ProbeInternet();
  // The last reply and what it was made of: a poll that finds them unchanged gets a copy.
  struct Cache {
    bool valid = false;
    ClientLinkState client;
    bool rejoining = false;
    InternetProbe internet;
    EncodableValue reply;
  };
  // One cache per thread, so it needs no lock of its own.
  thread_local Cache cache;
  {
    std::lock_guard lock(s.clientLock);
    const bool rejoining = s.rejoining.load();
    if (cache.valid && cache.client == s.client && cache.rejoining == rejoining &&
        cache.internet.alive == internet.alive && cache.internet.name == internet.name)
      return cache.reply;
    // Invalid while it is being refilled: if a copy throws, the next poll rebuilds the reply
    // instead of using a half-updated one. It becomes valid again only after the new reply is
    // stored.
    cache.valid = false;
    cache.client = s.client;
    cache.rejoining = rejoining;
  }
  cache.internet = internet;
  // The reply is built from the copy taken under clientLock, so the lock is not held while the map
  // is filled.
  const ClientLinkState& c = cache.client;
  EncodableMap reply;
  reply.emplace(S("scanning"), c.scanning);
  reply.emplace(S("connected"), c.connected);
  reply.emplace(S("phase"), S(c.phase));
  reply.emplace(S("remoteIp"), S(c.remoteIp));
  reply.emplace(S("localIp"), S(c.localIp));
  reply.emplace(S("error"), S(c.error));
  reply.emplace(S("rejoining"), cache.rejoining);
  reply.emplace(S("peerId"), S(c.peerId));
  reply.emplace(S("internetAlive"), internet.alive);
  reply.emplace(S("internetName"), S(internet.name));
  cache.reply = std::move(reply);
  cache.valid = true;
  return cache.reply;
}

}  // namespace host
