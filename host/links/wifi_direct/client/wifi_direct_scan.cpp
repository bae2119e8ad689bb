// Client role: the peer scan. The watcher handle is replaced and dropped only under
// peerWatcherLock (with clientLock inside it where scanning changes with the handle); its
// Start and Stop run outside every lock, so a handler the air runs inline never meets a lock
// its caller holds.
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "host/process_log.h"
#include "platform/process/com.h"

namespace host {

namespace {

using platform::wfd::DeviceInformation;
using platform::wfd::DeviceInformationKind;
using platform::wfd::DeviceWatcher;
using platform::wfd::RuntimeError;

void StopQuietly(DeviceWatcher& watcher) {
  if (!watcher) return;
  try {
    watcher.Stop();
  } catch (...) {
  }
}

}  // namespace

void WifiDirectPlugin::ScanPeers() {
  auto& s = State();
  platform::ComScope mta(platform::Apartment::Mta);  // a failure is ignored
  DeviceWatcher old;
  {
    std::lock_guard lock(s.peerWatcherLock);
    old = std::exchange(s.peerWatcher, DeviceWatcher());
  }
  StopQuietly(old);
  try {
    {
      std::lock_guard lock(s.peerLock);
      s.peerNames.clear();
      s.peerInfos.clear();
    }
    const std::string selector =
        platform::wfd::WiFiDirectDevice::GetDeviceSelector(platform::wfd::DeviceSelectorType::AssociationEndpoint);
    DeviceWatcher watcher = DeviceWatcher::Create(selector, {}, DeviceInformationKind::AssociationEndpoint);
    uint64_t serial;
    DeviceWatcher replaced;
    {
      // Scans started meanwhile are replaced: the latest one owns the tables.
      std::lock_guard lock(s.peerWatcherLock);
      replaced = std::exchange(s.peerWatcher, watcher);
      serial = ++s.peerWatcherSerial;
    }
    StopQuietly(replaced);
    s.scanStartTick = WfdNowMs();
    watcher.Added([](const DeviceInformation& info) {
      try {
        OnPeerAdded(info);
      } catch (...) {
      }
    });
    watcher.Removed([](const platform::wfd::DeviceInformationUpdate& update) {
      try {
        OnPeerRemoved(update);
      } catch (...) {
      }
    });
    watcher.Updated([](const platform::wfd::DeviceInformationUpdate&) {});
    watcher.Start();
    bool current;
    {
      std::lock_guard lock(s.peerWatcherLock);
      current = s.peerWatcherSerial == serial && s.peerWatcher;
      if (current) {
        std::lock_guard clientLock(s.clientLock);
        s.client.scanning = true;
        s.client.error.clear();
        s.client.phase = "đang quét WD peers…";
      }
    }
    // Dropped or replaced while it started: it must not keep running unowned.
    if (!current) StopQuietly(watcher);
  } catch (const RuntimeError& e) {
    std::lock_guard lock(s.clientLock);
    s.client.scanning = false;
    s.client.error = s.client.phase = std::string("scan lỗi: ") + e.what();
  } catch (...) {
    std::lock_guard lock(s.clientLock);
    s.client.scanning = false;
    s.client.error = s.client.phase = "scan lỗi không xác định";
  }
}

void WifiDirectPlugin::OnPeerAdded(const DeviceInformation& info) {
  auto& s = State();
  const std::string name = info.Name();
  const std::string id = info.Id();
  std::lock_guard lock(s.peerLock);
  s.peerNames[id] = name;
  s.peerInfos[id] = info;
  Log().Line("[p2p] watcher thay peer sau " + std::to_string(WfdNowMs() - s.scanStartTick.load()) + "ms (" +
             std::to_string(s.peerNames.size()) + " peer): " + WfdLogText(name));
}

void WifiDirectPlugin::OnPeerRemoved(const platform::wfd::DeviceInformationUpdate& update) {
  auto& s = State();
  std::lock_guard lock(s.peerLock);
  auto it = s.peerNames.find(update.Id);
  if (it == s.peerNames.end()) return;
  Log().Line("[p2p] watcher mat peer sau " + std::to_string(WfdNowMs() - s.scanStartTick.load()) +
             "ms: " + WfdLogText(it->second));
  s.peerNames.erase(it);
}

void WifiDirectPlugin::StopPeerWatcher() {
  auto& s = State();
  DeviceWatcher watcher;
  uint64_t serial;
  {
    std::lock_guard lock(s.peerWatcherLock);
    watcher = s.peerWatcher;
    serial = s.peerWatcherSerial;
  }
  bool stopped = true;
  if (watcher) {
    try {
      watcher.Stop();
    } catch (...) {
      stopped = false;  // it stays
    }
  }
  std::lock_guard lock(s.peerWatcherLock);
  // Dropped only when it is still the one stopped (a new scan may have replaced it).
  if (stopped && s.peerWatcherSerial == serial) s.peerWatcher = DeviceWatcher();
}

void WifiDirectPlugin::StopScan() {
  StopPeerWatcher();
  auto& s = State();
  std::lock_guard clientLock(s.clientLock);
  s.client.scanning = false;
}

}  // namespace host
