#pragma once
// Wireless-network client. The wireless service's state lives in
// SystemRoot()/wlan/interfaces.json and is read afresh on every call; no file
// means no wireless service. Settings made through a handle end when it is
// closed or its process ends. Linux has no counterpart of the two settings
// (media-streaming mode, background scanning): the stand-in is the service.
//
// Tests: WlanAddInterface / WlanSetServiceRunning make the service and its interfaces,
// WlanSetConnection gives an interface its connection, channel and BSS list, WlanFailSetting
// scripts WlanSetInterface's result and WlanSettings reads what the settings are now.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_error.h"

namespace platform {

using WlanHandle = uint64_t;  // 0 is no handle

inline constexpr uint32_t kWlanClientVersion = 2;
inline constexpr uint32_t kWlanOpcodeBackgroundScanEnabled = 2;
inline constexpr uint32_t kWlanOpcodeMediaStreamingMode = 3;

struct WlanInterface {
  std::string guid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string description;
  uint32_t state = 1;  // interface state number (1 connected, 4 disconnected, ...)
};

// Win32 error results. WlanOpen: ERROR_SERVICE_NOT_ACTIVE without the
// service, ERROR_INVALID_PARAMETER for a client version other than 1 or 2.
int WlanOpen(uint32_t clientVersion, WlanHandle* handle);
int WlanClose(WlanHandle handle);
int WlanEnumInterfaces(WlanHandle handle, std::vector<WlanInterface>* interfaces);
// opcode 3 media-streaming mode, 2 background scanning; others ERROR_NOT_SUPPORTED;
// unknown interface ERROR_NOT_FOUND; a closed handle ERROR_INVALID_HANDLE.
int WlanSetInterface(WlanHandle handle, const std::string& guid, uint32_t opcode, bool value);

inline constexpr uint32_t kWlanOpcodeCurrentConnection = 7;
inline constexpr uint32_t kWlanOpcodeChannelNumber = 8;

enum class Dot11BssType : uint32_t { Infrastructure = 1, Independent = 2, Any = 3 };

// The connection of a connected interface (WLAN_CONNECTION_ATTRIBUTES, the fields used).
struct WlanConnection {
  std::string profileName;
  std::string ssid;               // raw bytes of the SSID
  std::array<uint8_t, 6> bssid{};
  Dot11BssType bssType = Dot11BssType::Infrastructure;
  bool securityEnabled = false;
};

struct WlanBssEntry {
  std::string ssid;
  std::array<uint8_t, 6> bssid{};
  uint32_t centerFrequencyKhz = 0;  // ulChCenterFrequency
};

// Not connected: ERROR_INVALID_STATE. Unknown interface ERROR_NOT_FOUND; closed handle
// ERROR_INVALID_HANDLE.
int WlanQueryCurrentConnection(WlanHandle handle, const std::string& guid, WlanConnection* connection);
int WlanQueryChannelNumber(WlanHandle handle, const std::string& guid, uint32_t* channel);
// The BSS entries of one network (ssid, type, security) seen by the interface.
int WlanGetNetworkBssList(WlanHandle handle, const std::string& guid, const std::string& ssid, Dot11BssType type,
                          bool securityEnabled, std::vector<WlanBssEntry>* entries);

// State of the stand-in service (tests and tools).
struct WlanInterfaceSettings {
  bool mediaStreaming = false;    // default off
  bool backgroundScan = true;     // default on
  WlanHandle mediaStreamingBy = 0;  // handle that set it, 0 = default
  WlanHandle backgroundScanBy = 0;
};
void WlanSetServiceRunning(bool running);
// Adds or replaces (by guid) an interface; starts the service.
void WlanAddInterface(const WlanInterface& interface);
// Makes WlanSetInterface with this opcode fail with error (0 clears).
void WlanFailSetting(const std::string& guid, uint32_t opcode, int error);
std::optional<WlanInterfaceSettings> WlanSettings(const std::string& guid);
// The connection (none: not connected), channel (0: query fails) and BSS list of an interface.
void WlanSetConnection(const std::string& guid, const std::optional<WlanConnection>& connection, uint32_t channel,
                       const std::vector<WlanBssEntry>& bssList);

}  // namespace platform
