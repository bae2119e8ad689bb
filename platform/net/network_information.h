#pragma once
// Network information: the profile that carries the internet connection and the state of
// the mobile hotspot (tethering) on it. The stand-in's state file SystemRoot()/net/internet.json
// speaks when it exists (tests and tools write it with the calls below); otherwise
// NetworkManager on the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured): its PrimaryConnection's
// Id and its Connectivity (unknown counts as internet access, as NetworkManager reports unknown
// when its checks are off), and tethering On while an active connection shares its network
// (Wi-Fi mode "ap" or IPv4 method "shared"), InTransition while one comes up or goes down.
// Without NetworkManager and without the file there is no profile.
//
// Tests: SetInternetConnectionProfile(profile or none) writes the file (so a test never
// depends on the machine's NetworkManager); FailInternetConnectionProfile(hr) makes the call
// throw until it is called with 0.
#include <optional>
#include <string>

namespace platform {

enum class NetworkConnectivityLevel { None = 0, LocalAccess = 1, ConstrainedInternetAccess = 2, InternetAccess = 3 };
enum class TetheringOperationalState { Unknown = 0, On = 1, Off = 2, InTransition = 3 };

struct ConnectionProfile {
  std::string ProfileName;
  NetworkConnectivityLevel ConnectivityLevel = NetworkConnectivityLevel::None;
  TetheringOperationalState Tethering = TetheringOperationalState::Off;
};

// None when no profile carries the internet. Throws platform::wfd::RuntimeError by script.
std::optional<ConnectionProfile> GetInternetConnectionProfile();

// The stand-in's state (tests and tools); none removes the profile.
void SetInternetConnectionProfile(const std::optional<ConnectionProfile>& profile);
// Makes GetInternetConnectionProfile throw (hr != 0) or stop throwing (hr == 0).
void FailInternetConnectionProfile(int hr, const std::string& message = {});

}  // namespace platform
