#pragma once
// The device tree beneath the root-enumerated nodes: the nodes that drivers'
// devices bring up (a virtual HID device and its top-level collections), with
// the configuration manager's view of them: parent, hardware ids, status and
// problem. Root nodes (platform/setup/device_nodes.h) belong to the tree too;
// their parent is the tree's root. Stored in SystemRoot()/devtree/tree.json,
// replaced atomically under a folder lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::setup {

inline constexpr const char* kTreeRootId = "HTREE\\ROOT\\0";
// Node status bits and problem numbers as the configuration manager reports them.
inline constexpr uint32_t DN_DRIVER_LOADED = 0x2;
inline constexpr uint32_t DN_STARTED = 0x8;
inline constexpr uint32_t DN_HAS_PROBLEM = 0x400;
inline constexpr uint32_t CM_PROB_DISABLED = 22;

struct ChildNode {
  std::string instanceId;  // "HID\HID_DEVICE_SYSTEM_VHF&COL01\2&1A2B3C4D&0&0000"
  std::string parent;      // a root node or another child node
  std::vector<std::string> hardwareIds;
  uint32_t problem = 0;    // 0: started
};

// Adds the node beneath its parent, or replaces the node with that id
// (keeping its problem when the new one has none). False with *win32Error.
bool AddChildNode(const ChildNode& node, int* win32Error);
// Removes the child node and every node beneath it; removing an absent node succeeds.
bool RemoveChildNode(const std::string& instanceId, int* win32Error);
// Removes every child node beneath the node (root or child), not the node itself.
bool RemoveChildrenOf(const std::string& instanceId, int* win32Error);

// Instance ids of an enumerator (the id's first path part, any case; "" for
// all): root nodes first, then child nodes in the order they were added.
std::vector<std::string> ListDeviceIds(const std::string& enumerator);
// The same; false with *win32Error when the tree cannot be read.
bool ListDeviceIds(const std::string& enumerator, std::vector<std::string>* out, int* win32Error);
// Whether a node with the id (any case) exists.
bool LocateNode(const std::string& instanceId);
// The parent's instance id; kTreeRootId for a root node; none for an unknown id or the tree's root.
std::optional<std::string> ParentOf(const std::string& instanceId);
std::optional<std::vector<std::string>> HardwareIdsOf(const std::string& instanceId);
// Status bits and problem number of a node; false for an unknown id.
bool NodeStatus(const std::string& instanceId, uint32_t* status, uint32_t* problem);
// Disables (problem CM_PROB_DISABLED) or enables a child node. False with *win32Error.
bool SetNodeEnabled(const std::string& instanceId, bool enabled, int* win32Error);

}  // namespace platform::setup
