/*
 * Reads the station's frequency and switches two WLAN card settings for the PC's own group. The
 * frequency lookup uses a short-lived handle and tries the scan cache before the channel number.
 * Tuning instead keeps one handle in the shared state, and does its work under wlanLock,
 * collecting notes that are logged once the lock is released.
 */
#include "host/links/wifi_direct/wlan/wlan_tuning.h"

#include <vector>

#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "platform/base/text_case.h"
#include "platform/net/wlan.h"

namespace host::wfd {

namespace {

constexpr uint32_t kConnected = 1;

// The frequency from the cached BSS entry of the connected network, 0 when none matches.
int32_t BssFrequencyMhz(platform::WlanHandle handle, const platform::WlanInterface& iface) {
  platform::WlanConnection connection;
  if (platform::WlanQueryCurrentConnection(handle, iface.guid, &connection) != platform::ERROR_SUCCESS) return 0;
  std::vector<platform::WlanBssEntry> entries;
  if (platform::WlanGetNetworkBssList(handle, iface.guid, connection.ssid, connection.bssType,
                                      connection.securityEnabled, &entries) != platform::ERROR_SUCCESS)
    return 0;
  for (const auto& entry : entries) {
    // The SSID can be served by several access points, so the BSSID picks the one in use. An entry
    // without a frequency is passed over; 2437000 kHz gives 2437.
    if (entry.bssid == connection.bssid && entry.centerFrequencyKhz != 0)
      return static_cast<int32_t>(entry.centerFrequencyKhz / 1000);
  }
  return 0;
}

}  // namespace

// The order of the tests settles numbers that several bands use: 6 gives 2437 and 36 gives 5180
// before the 6 GHz formula is reached, while 185 falls through to it and gives 6875.
int32_t ChannelFrequencyMhz(uint32_t n) {
  if (n >= 1 && n <= 13) return static_cast<int32_t>(2407 + 5 * n);
  // Channel 14 lies off the 5 MHz grid; the formula above would give 2477.
  if (n == 14) return 2484;
  if (n >= 32 && n <= 177) return static_cast<int32_t>(5000 + 5 * n);
  if (n >= 1 && n <= 233) return static_cast<int32_t>(5950 + 5 * n);
  return 0;
}

int32_t StationFrequencyMhz() {
  platform::WlanHandle handle = 0;
  if (platform::WlanOpen(platform::kWlanClientVersion, &handle) != platform::ERROR_SUCCESS) return 0;
  int32_t mhz = 0;
  std::vector<platform::WlanInterface> interfaces;
  if (platform::WlanEnumInterfaces(handle, &interfaces) == platform::ERROR_SUCCESS) {
    for (const auto& iface : interfaces) {
      // The first interface that yields a frequency decides; the rest are not queried.
      if (mhz != 0) break;
      if (iface.state != kConnected) continue;
      mhz = BssFrequencyMhz(handle, iface);
      // Only when the scan cache gave nothing is the driver's channel number used, since a number
      // alone can be ambiguous between bands.
      if (mhz != 0) continue;
      uint32_t channel = 0;
      if (platform::WlanQueryChannelNumber(handle, iface.guid, &channel) == platform::ERROR_SUCCESS)
        mhz = ChannelFrequencyMhz(channel);
    }
  }
  platform::WlanClose(handle);
  WifiDirectPlugin::LogLine("wlan_freq: STA PC " + std::to_string(mhz) + " MHz");
  return mhz;
}

void TuneWlan(bool enable) {
  auto& s = State();
  std::vector<std::string> notes;
  {
    std::lock_guard lock(s.wlanLock);
    // Tested under wlanLock, so a call that waited behind another one judges the flag as it stands
    // now, not as it stood when the call was made.
    if (enable != s.keepTuned.load()) return;
    if (s.wlanHandle == 0) {
      platform::WlanHandle handle = 0;
      if (platform::WlanOpen(platform::kWlanClientVersion, &handle) != platform::ERROR_SUCCESS) return;
      // Kept for the life of the process: the settings last as long as the handle.
      s.wlanHandle = handle;
    }
    std::vector<platform::WlanInterface> interfaces;
    // The handle just stored is kept even when this fails, and the next call uses it again.
    if (platform::WlanEnumInterfaces(s.wlanHandle, &interfaces) != platform::ERROR_SUCCESS) return;
    for (const auto& iface : interfaces) {
      // One spelling of the guid, so a difference in letter case cannot give an interface two
      // remembered notes.
      const std::string key = platform::UpperText(iface.guid);
      if (!enable) {
        // With the note forgotten, the next enabling logs this interface again even if its result
        // is the same.
        s.wlanLastNote.erase(key);
        platform::WlanSetInterface(s.wlanHandle, iface.guid, platform::kWlanOpcodeMediaStreamingMode, false);
        platform::WlanSetInterface(s.wlanHandle, iface.guid, platform::kWlanOpcodeBackgroundScanEnabled, true);
        continue;
      }
      std::string note;
      if (iface.state == kConnected) {
        // Applied on every enabling call, not only when the note changes; the return codes are
        // part of the note, so a new result is logged.
        const auto rc1 = static_cast<uint32_t>(
            platform::WlanSetInterface(s.wlanHandle, iface.guid, platform::kWlanOpcodeMediaStreamingMode, true));
        const auto rc2 = static_cast<uint32_t>(
            platform::WlanSetInterface(s.wlanHandle, iface.guid, platform::kWlanOpcodeBackgroundScanEnabled, false));
        note = "khong quet nen (STA dang noi) " + iface.description + ": media_streaming rc=" + std::to_string(rc1) +
               " bg_scan rc=" + std::to_string(rc2);
      } else {
        note = "STA khong noi mang nao " + iface.description + ": de nguyen (khong dung toi WLAN AutoConfig)";
      }
      // A new interface starts with an empty text here, which differs from any note built above,
      // so its first note is logged.
      std::string& last = s.wlanLastNote[key];
      if (note == last) continue;
      // Copied before the move on the next line empties note.
      last = note;
      notes.push_back(std::move(note));
    }
  }
  // Logged outside wlanLock: LogGroupOwner takes ownerLock.
  for (const auto& note : notes) WifiDirectPlugin::LogGroupOwner(note);
}

}  // namespace host::wfd
