#pragma once
// Device nodes of the stand-in system, as the device-setup library sees
// them: root-enumerated nodes with a class, hardware ids and, once a driver is
// installed on them, the driver's service (the shared library the driver host
// loads). Stored in SystemRoot()/devnodes/<n>.json (n a number), one file per
// node, replaced atomically under a folder lock. The driver host watches this folder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::setup {

inline constexpr int ERROR_SUCCESS_REBOOT_REQUIRED = 3010;
inline constexpr int ERROR_NO_SUCH_DEVINST = static_cast<int>(0xE000020Bu);
inline constexpr int ERROR_NO_DRIVER_SELECTED = static_cast<int>(0xE0000203u);
inline constexpr int ERROR_INVALID_CLASS = static_cast<int>(0xE0000209u);
inline constexpr int ERROR_GENERAL_SYNTAX = static_cast<int>(0xE0000003u);  // INF not readable as one

struct DeviceNode {
  std::string instanceId;  // "ROOT\DISPLAY\0000"
  std::string enumerator;  // "ROOT"
  std::string className;
  std::string classGuid;
  std::vector<std::string> hardwareIds;
  bool registered = false;
  // Installed driver: INF path, service name and the library to load ("" while none).
  std::string infPath;
  std::string service;
  std::string driverLibrary;
  // Security descriptor of the device's interfaces, from the INF ("" admits everyone).
  std::string security;
  bool needsRestart = false;
  // The class installer refuses to remove the node with this error (a device in use); 0: it does not.
  int removeRefused = 0;
};

// Every node of the enumerator ("" for all), present or not.
std::vector<DeviceNode> ListNodes(const std::string& enumerator);
// The same; false with *win32Error when the node folder cannot be read.
bool ListNodes(const std::string& enumerator, std::vector<DeviceNode>* out, int* win32Error);
// Creates an unregistered node of the class with a generated instance id
// "ROOT\<CLASSNAME>\<nnnn>"; false with *win32Error on failure.
bool CreateNode(const std::string& className, const std::string& classGuid, DeviceNode* out, int* win32Error);
bool SetHardwareIds(const std::string& instanceId, const std::vector<std::string>& ids, int* win32Error);
bool RegisterNode(const std::string& instanceId, int* win32Error);
// Removes the node (the driver host unloads its driver).
bool RemoveNode(const std::string& instanceId, bool* needsRestart, int* win32Error);

// What an INF file declares, as far as the stand-in installs drivers.
struct InfInfo {
  std::string className;
  std::string classGuid;
  // Hardware id (upper-case) -> install section's UMDF service and binary.
  struct Model {
    std::string hardwareId;
    std::string service;
    std::string binary;  // file name as the INF gives it
    std::string security;  // the install section's device security descriptor, if any
  };
  std::vector<Model> models;
};
// Parses [Version] Class/ClassGuid, [Manufacturer] models and each install
// section's UMDF service binary. False with the reason on a malformed file.
bool ReadInf(const std::string& infPath, InfInfo* out, std::string* error);
// The same for the file's text.
bool ReadInfText(const std::string& text, InfInfo* out, std::string* error);

// Installs the INF's driver on every registered node carrying hardwareId
// (case-insensitive): the binary is found beside the INF, with the stand-in's
// shared-library naming ("QelVDD.dll" -> "libQelVDD.so"). ERROR_NO_SUCH_DEVINST
// when no node has the id, ERROR_NO_DRIVER_SELECTED when the INF has no model
// for it, ERROR_FILE_NOT_FOUND when the binary is missing.
bool UpdateDriverForPlugAndPlayDevices(const std::string& hardwareId, const std::string& infPath, bool force,
                                       bool* rebootRequired, int* win32Error);

}  // namespace platform::setup
