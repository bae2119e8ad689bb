#pragma once
// Admission into the PC's own group: which tablet's connection request is accepted (names the
// application layer expects, or that joined during this run), the accept as group owner and
// the check that the link lies in the PC's group, the client records as they come and go,
// drops, and the advertisement following the expectations (wgo_expect, wgo_forget, wgo_drop).
//
// Names are matched folded (WifiDirectPlugin::FoldName). Every worker carries the run it was
// started in (wifi_direct_owner.h) and changes nothing of a later one: an accept that ends
// after wgo_stop closes its device again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/links/wifi_direct/wifi_direct_state.h"
#include "platform/radio/wifi_direct.h"

namespace host::wfd {

// The group owner's intent and how long an accept may take.
inline constexpr int16_t kOwnerIntent = 14;
inline constexpr uint64_t kAcceptLimitMs = 30000;
inline constexpr uint64_t kAcceptUnpairLimitMs = 10000;

// The PC's address in its own group begins so (platform::wfd::kPcGroupPrefix, which the
// system's group addresses share).
std::string OwnGroupPrefix();

// The channel's wgo_expect (false: the name is empty), wgo_forget and wgo_drop.
bool WgoExpect(const std::string& name);
void WgoForget(const std::string& name);
int32_t WgoDrop(const std::string& name);

void AdvertisingModeWorker(uint64_t run, bool restart, bool anyConnected, bool switchMode);
void NoOneWaitingWorker(uint64_t run);
void DropClientsWorker(std::vector<GroupClient> clients, std::vector<platform::wfd::EventToken> tokens);

// A tablet's request to join (system thread): declined, or handed to AcceptClientWorker.
void OnConnectionRequested(const platform::wfd::ConnectionRequestedEventArgs& args);
void AcceptClientWorker(uint64_t run, platform::wfd::DeviceInformation info, std::string name, std::string folded);
// A client's device changed its status (system thread).
void OnClientConnectionStatusChanged(const platform::wfd::WiFiDirectDevice& sender, const std::string& name);
void RemoveLeftClientWorker(platform::wfd::WiFiDirectDevice device, std::string name);

}  // namespace host::wfd
