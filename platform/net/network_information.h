#pragma once
// Network information: the profile that carries the internet connection and the state of
// the mobile hotspot (tethering) on it. Read from NetworkManager on the system bus when it
// runs, else from the state file SystemRoot()/net/internet.json (tests and tools).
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
