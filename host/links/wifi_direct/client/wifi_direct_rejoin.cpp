// Client role: link loss and rejoin. A rejoin holds joinBusy for its whole run and acts for the
// connectGeneration it found at its start; once a newer request has changed that (or the link
// it was tied to has been replaced) it ends without writing anything.
#include "host/links/wifi_direct/wifi_direct_plugin.h"

namespace host {

namespace {

constexpr int64_t kLostLinkWindowMs = 120000;
constexpr uint64_t kPauseStepMs = 200;

// Pause after the n-th failed attempt, in 200 ms steps: 2, 4, 8, 16, then 30 s.
int PauseSteps(int attempt) {
  switch (attempt) {
    case 1:
      return 10;
    case 2:
      return 20;
    case 3:
      return 40;
    case 4:
      return 80;
    default:
      return 150;
  }
}

}  // namespace

void WifiDirectPlugin::OnLinkStatusChanged(const platform::wfd::WiFiDirectDevice& sender, const std::string& peerId,
                                           int32_t generation) {
  auto& s = State();
  platform::wfd::ConnectionStatus status = platform::wfd::ConnectionStatus::Connected;
  try {
    status = sender.ConnectionStatus();
  } catch (...) {
  }
  if (status == platform::wfd::ConnectionStatus::Connected) return;
  if (s.linkGeneration.load() != generation) return;
  const bool rejoin = s.autoRejoin.load();
  {
    std::lock_guard lock(s.clientLock);
    // Tested again under the lock: a request that replaced the link meanwhile wins.
    if (s.client.peerId != peerId || s.linkGeneration.load() != generation) return;
    s.client.connected = false;
    s.client.phase = "link rớt";
  }
  LogLine("link WD rot (Disconnected) peer .." + WfdLogText(ShortPeerId(peerId)) + (rejoin ? " -> tu vao lai" : ""));
  if (rejoin) StartWorker("wfd-rejoin", [peerId, generation] { RejoinPeer(peerId, generation, kLostLinkWindowMs); });
}

void WifiDirectPlugin::RejoinPeer(const std::string& peerId, int32_t generation, int64_t windowMs) {
  auto& s = State();
  if (s.joinBusy.exchange(true)) return;
  s.rejoining = true;
  const int32_t noted = s.connectGeneration.load();
  const uint64_t start = WfdNowMs();
  const uint64_t window = windowMs < 0 ? 0 : static_cast<uint64_t>(windowMs);
  const std::string shortId = WfdLogText(ShortPeerId(peerId));
  const auto current = [&s, noted] { return s.connectGeneration.load() == noted; };
  int attempts = 0;
  bool connected = false;
  bool replaced = false;  // the link it was tied to has been replaced
  LogLine("tu vao lai peer .." + shortId + " bat dau (cua so " + std::to_string(window) + "ms)");

  if (s.autoRejoin.load()) {
    while (current()) {
      if (WfdNowMs() - start >= window) break;
      if (generation != -1 && generation != s.linkGeneration.load()) {
        replaced = true;
        break;
      }
      std::string linked;
      {
        std::lock_guard lock(s.clientLock);
        linked = s.client.peerId;
      }
      if (!linked.empty() && linked != peerId) {
        LogLine("tu vao lai peer .." + shortId + " THOI: dang o may khac .." + WfdLogText(ShortPeerId(linked)));
        break;
      }
      ++attempts;
      JoinPeerGroup(peerId, true, noted);
      {
        std::lock_guard lock(s.clientLock);
        connected = s.client.connected && current();
        if (!connected && current()) s.client.phase = "đang tự vào lại (lần " + std::to_string(attempts) + ")…";
      }
      if (connected) break;
      generation = s.linkGeneration.load();
      WfdTime().SleepUnless(PauseSteps(attempts) * kPauseStepMs,
                            [&] { return !s.autoRejoin.load() || !current(); });
      if (!s.autoRejoin.load()) break;
    }
  }

  LogLine("tu vao lai peer .." + shortId + ": " + (connected ? "OK" : "THOI") + " sau " + std::to_string(attempts) +
          " lan, " + std::to_string(WfdNowMs() - start) + "ms");
  if (!connected && !replaced) {
    std::lock_guard lock(s.clientLock);
    // A newer request has its own state: a superseded rejoin leaves it alone.
    if (current()) s.client.error = s.client.phase = "hết hạn tự vào lại";
  }
  s.rejoining = false;
  s.joinBusy = false;
}

}  // namespace host
