/*
 * Keeps the child device nodes as a flat JSON list in which each record names its parent, and
 * answers queries by joining that list with the root nodes from ListNodes. Calls that change the
 * tree share one path: take the folder lock, load the whole list, edit it in memory, write it all
 * back. Queries look among the root nodes first and then load the child list afresh, since nothing
 * is cached between calls.
 */
#include "platform/setup/device_tree.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/base/text_case.h"
#include "platform/base/win_error.h"
#include "platform/setup/device_nodes.h"

namespace platform::setup {
namespace {

using nlohmann::json;

// An id without a backslash is its own enumerator, because find gives npos and substr then takes
// the whole string. "HID\X\1" gives "HID".
std::string EnumeratorOf(const std::string& id) { return id.substr(0, id.find('\\')); }

std::filesystem::path TreeFolder() { return SystemPath("devtree"); }
std::filesystem::path TreeFile() { return TreeFolder() / "tree.json"; }

bool Fail(int* win32Error, int code) {
  if (win32Error) *win32Error = code;
  return false;
}

bool Succeed(int* win32Error) {
  if (win32Error) *win32Error = ERROR_SUCCESS;
  return true;
}

std::vector<ChildNode> LoadChildren() {
  std::vector<ChildNode> out;
  auto j = ReadJson(TreeFile());
  if (!j || !j->contains("nodes") || !(*j)["nodes"].is_array()) return out;
  for (const auto& n : (*j)["nodes"]) {
    // at() and get() throw on a missing or mistyped field, so a bad record is skipped on its own
    // and the rest of the list still loads. hardwareIds and problem may be absent and default to
    // empty and 0.
    try {
      ChildNode c;
      c.instanceId = n.at("instanceId").get<std::string>();
      c.parent = n.at("parent").get<std::string>();
      c.hardwareIds = n.value("hardwareIds", std::vector<std::string>());
      c.problem = n.value("problem", 0u);
      out.push_back(std::move(c));
    } catch (const json::exception&) {
    }
  }
  return out;
}

bool SaveChildren(const std::vector<ChildNode>& nodes, int* win32Error) {
  json list = json::array();
  for (const auto& c : nodes)
    list.push_back({{"instanceId", c.instanceId}, {"parent", c.parent}, {"hardwareIds", c.hardwareIds},
                    {"problem", c.problem}});
  if (!WriteJson(TreeFile(), json{{"nodes", list}})) return Fail(win32Error, ERROR_CANT_ACCESS_FILE);
  return Succeed(win32Error);
}

std::optional<DeviceNode> RootNode(const std::string& id) {
  for (auto& n : ListNodes(""))
    if (SameText(n.instanceId, id)) return n;
  return std::nullopt;
}

// Removes the node with the id (when removeSelf) and its descendants.
void Prune(std::vector<ChildNode>* nodes, const std::string& id, bool removeSelf) {
  // The list grows while it is walked, so each id found is searched for its own children in turn.
  // With B under A and C under B, pruning A takes doomed from {A} to {A, B} to {A, B, C}. Indexing
  // is needed because push_back may move the elements.
  std::vector<std::string> doomed{UpperText(id)};
  for (size_t i = 0; i < doomed.size(); ++i)
    for (const auto& c : *nodes)
      if (UpperText(c.parent) == doomed[i]) doomed.push_back(UpperText(c.instanceId));
  if (!removeSelf) doomed.erase(doomed.begin());
  std::erase_if(*nodes, [&](const ChildNode& c) {
    return std::find(doomed.begin(), doomed.end(), UpperText(c.instanceId)) != doomed.end();
  });
}

}  // namespace

bool AddChildNode(const ChildNode& node, int* win32Error) {
  if (node.instanceId.empty() || node.parent.empty()) return Fail(win32Error, ERROR_INVALID_PARAMETER);
  // Locked before loading, so that another writer holding the same lock cannot change the file
  // between this load and the save and have its change lost.
  DirLock lock(TreeFolder());
  auto nodes = LoadChildren();
  const bool parentKnown =
      RootNode(node.parent) ||
      std::any_of(nodes.begin(), nodes.end(), [&](const ChildNode& c) { return SameText(c.instanceId, node.parent); });
  if (!parentKnown) return Fail(win32Error, ERROR_NO_SUCH_DEVINST);
  for (auto& c : nodes)
    if (SameText(c.instanceId, node.instanceId)) {
      // A node disabled earlier stays so when it is added again: a stored 22 with a new 0 keeps
      // 22, while a new nonzero problem replaces it.
      const uint32_t problem = node.problem ? node.problem : c.problem;
      c = node;
      c.problem = problem;
      return SaveChildren(nodes, win32Error);
    }
  nodes.push_back(node);
  return SaveChildren(nodes, win32Error);
}

bool RemoveChildNode(const std::string& instanceId, int* win32Error) {
  DirLock lock(TreeFolder());
  auto nodes = LoadChildren();
  // Given a root node's id, this still removes the child nodes beneath it.
  Prune(&nodes, instanceId, true);
  return SaveChildren(nodes, win32Error);
}

bool RemoveChildrenOf(const std::string& instanceId, int* win32Error) {
  DirLock lock(TreeFolder());
  auto nodes = LoadChildren();
  Prune(&nodes, instanceId, false);
  return SaveChildren(nodes, win32Error);
}

bool ListDeviceIds(const std::string& enumerator, std::vector<std::string>* out, int* win32Error) {
  out->clear();
  std::vector<DeviceNode> roots;
  if (!ListNodes("", &roots, win32Error)) return false;
  for (const auto& n : roots)
    if (enumerator.empty() || SameText(EnumeratorOf(n.instanceId), enumerator)) out->push_back(n.instanceId);
  for (const auto& c : LoadChildren())
    if (enumerator.empty() || SameText(EnumeratorOf(c.instanceId), enumerator)) out->push_back(c.instanceId);
  return Succeed(win32Error);
}

std::vector<std::string> ListDeviceIds(const std::string& enumerator) {
  std::vector<std::string> out;
  // The error is dropped, so a failed listing looks the same as an empty one to this caller.
  ListDeviceIds(enumerator, &out, nullptr);
  return out;
}

bool LocateNode(const std::string& instanceId) {
  if (RootNode(instanceId)) return true;
  for (const auto& c : LoadChildren())
    if (SameText(c.instanceId, instanceId)) return true;
  return false;
}

std::optional<std::string> ParentOf(const std::string& instanceId) {
  if (RootNode(instanceId)) return std::string(kTreeRootId);
  for (const auto& c : LoadChildren())
    if (SameText(c.instanceId, instanceId)) return c.parent;
  return std::nullopt;
}

std::optional<std::vector<std::string>> HardwareIdsOf(const std::string& instanceId) {
  if (auto n = RootNode(instanceId)) return n->hardwareIds;
  for (const auto& c : LoadChildren())
    if (SameText(c.instanceId, instanceId)) return c.hardwareIds;
  return std::nullopt;
}

bool NodeStatus(const std::string& instanceId, uint32_t* status, uint32_t* problem) {
  uint32_t prob = 0;
  bool found = false;
  if (auto n = RootNode(instanceId)) {
    found = true;
    prob = 0;
  } else {
    for (const auto& c : LoadChildren())
      if (SameText(c.instanceId, instanceId)) {
        found = true;
        prob = c.problem;
      }
  }
  if (!found) return false;
  // Problem 0 gives 0x2 | 0x8 = 0xA; any other problem gives 0x400 alone.
  if (status) *status = prob ? DN_HAS_PROBLEM : (DN_DRIVER_LOADED | DN_STARTED);
  if (problem) *problem = prob;
  return true;
}

bool SetNodeEnabled(const std::string& instanceId, bool enabled, int* win32Error) {
  DirLock lock(TreeFolder());
  auto nodes = LoadChildren();
  for (auto& c : nodes)
    if (SameText(c.instanceId, instanceId)) {
      // Enabling clears whatever problem was stored, not only the disabled one, and nodes beneath
      // keep their own state. Only the child list is searched, so an id found only among the root
      // nodes ends in ERROR_NO_SUCH_DEVINST.
      c.problem = enabled ? 0 : CM_PROB_DISABLED;
      return SaveChildren(nodes, win32Error);
    }
  return Fail(win32Error, ERROR_NO_SUCH_DEVINST);
}

}  // namespace platform::setup
