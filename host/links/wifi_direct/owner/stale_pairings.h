#pragma once
// Wi-Fi Direct pairings that this program made, and their removal once per run at the first
// start of the PC's own group (that role uses no stored pairing). Pairings of other programs
// are never touched: the ids this program paired or admitted are kept in
// "wifi_direct_pairings.json" beside the preferences (at most kMaxOwnPairings, newest last).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace host::wfd {

inline constexpr size_t kMaxOwnPairings = 64;
// Bounds of the waits for the system's answers.
inline constexpr uint64_t kPairingSearchLimitMs = 10000;
inline constexpr uint64_t kUnpairLimitMs = 10000;
// Appended to the association-endpoint selector: only stored pairings.
inline constexpr const char* kPairedFilter = " AND System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#True";

std::filesystem::path OwnPairingsFile();
// Records a device id this program paired with or admitted into its group. Failures to write
// the record are ignored (the pairing then stays when the program ends).
void NoteOwnPairing(const std::string& deviceId);
void ForgetOwnPairing(const std::string& deviceId);
std::vector<std::string> OwnPairings();

// Unpairs every stored Wi-Fi Direct pairing that the record holds, logging each one and a
// summary; ids no longer paired leave the record. Never raises.
void RemoveStalePairings();

}  // namespace host::wfd
