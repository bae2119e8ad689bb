#pragma once
// What the X desktop keeps beside the server, shared by every process of the system root
// (SystemRoot()/display/x11/state.json, changed under that folder's lock): the outputs that
// serve as virtual monitors with their owners and the modes added for them, the settings the
// server has no place for (colour, scale steps, stored settings), and the count of display
// configurations seen with the fingerprint of the last one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/display/topology.h"

namespace platform::display::x11 {

struct VirtualRecord {
  std::string output;               // the output's name ("DUMMY1", "VIRTUAL-1")
  std::vector<std::string> modes;   // names of the modes added for it
  bool edidSet = false;             // its EDID property was set by us
  Display display;                  // as the owner added it (identity, owner pid, modes)
};

struct XState {
  std::string server;  // the DISPLAY the records belong to
  uint64_t configChanges = 0;
  std::string fingerprint;
  std::vector<VirtualRecord> virtuals;
  nlohmann::json settings = nlohmann::json::object();  // output name -> settings
};

// The folder of the state (and of its lock).
std::filesystem::path StateFolder();
// The state; records and settings of another server are left out.
XState LoadState(const std::string& server);
bool SaveState(const XState& s);
// Moves on whenever the state file may have changed; 0 when that cannot be told.
uint64_t StateVersion();

VirtualRecord* FindRecord(XState& s, const std::string& output);
const VirtualRecord* FindRecord(const XState& s, const std::string& output);

// The fields of a display that only the state keeps, and their merge into a display.
nlohmann::json SettingsOf(const Display& d);
void ApplySettings(const nlohmann::json& settings, Display* d);

// "\\.\DISPLAY<n>" of the output at index (0-based) of the server's list, and back (-1).
std::string DeviceNameOfOutput(size_t index);
int OutputIndexOfDevice(const std::string& deviceName);

}  // namespace platform::display::x11
