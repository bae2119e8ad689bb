/*
 * Finds the virtual HID device's collections in the device tree and reports the state of each.
 * HidHealthReport walks the listed HID ids, keeps those whose grandparent passes
 * IsVirtualHidParent and turns the collection number into a kind. HidHealthMap then packs the
 * result for the channel. Nothing is cached, so each report reads the tree again.
 */
#include "host/input/hid_health.h"

#include <cctype>

#include "platform/setup/device_tree.h"
#include "platform/wdf/vhf.h"

namespace host {
namespace {

namespace setup = platform::setup;

constexpr size_t kHardwareIdBytes = 2048;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The decimal number after "&COL"; -1 when there is none.
int CollectionNumber(const std::string& upperId) {
  const size_t at = upperId.find("&COL");
  if (at == std::string::npos) return -1;
  int n = 0;
  size_t i = at + 4, digits = 0;
  // Stopping at nine digits keeps n within an int. "&COL02" gives 2.
  for (; i < upperId.size() && std::isdigit(static_cast<unsigned char>(upperId[i])) && digits < 9; ++i, ++digits)
    n = n * 10 + (upperId[i] - '0');
  return digits ? n : -1;
}

}  // namespace

bool IsVirtualHidParent(const std::string& instanceId) {
  const auto ids = setup::HardwareIdsOf(instanceId);
  if (!ids) return false;
  // The property as one multi-string, read up to its buffer's size.
  size_t used = 0;
  for (const auto& id : *ids) {
    if (used >= kHardwareIdBytes) break;
    // The extra 1 counts each string's terminator. An id that crosses the 2048 byte limit is cut
    // there, so a name beyond it doesn't match.
    std::string part = id.substr(0, kHardwareIdBytes - used);
    used += id.size() + 1;
    if (Upper(part).find("QELHID") != std::string::npos) return true;
  }
  return false;
}

HidHealth HidHealthReport() {
  HidHealth h;
  std::vector<std::string> ids;
  int error = 0;
  // A failed or empty listing gives the default report: not installed, no parts.
  if (!setup::ListDeviceIds("HID", &ids, &error) || ids.empty()) return h;
  for (const auto& id : ids) {
    const std::string upper = Upper(id);
    if (upper.find("HID_DEVICE_SYSTEM_VHF&COL") == std::string::npos) continue;
    if (!setup::LocateNode(id)) continue;
    const auto parent = setup::ParentOf(id);
    if (!parent) continue;
    const auto grandparent = setup::ParentOf(*parent);
    if (!grandparent || !IsVirtualHidParent(*grandparent)) continue;
    uint32_t status = 0, problem = 0;
    if (!setup::NodeStatus(id, &status, &problem)) continue;
    HidHealthPart part;
    switch (CollectionNumber(upper)) {
      case 1: part.kind = "touch"; break;
      case 2: part.kind = "pen"; break;
      case 3: part.kind = "keyboard"; break;
      default: part.kind = "other"; break;
    }
    part.id = id;
    const bool hasProblem = (status & setup::DN_HAS_PROBLEM) != 0;
    // The problem number is taken only when the status flags one; otherwise 0 is reported.
    part.problem = hasProblem ? problem : 0;
    part.disabled = hasProblem && problem == setup::CM_PROB_DISABLED;
    h.parts.push_back(std::move(part));
  }
  h.installed = !h.parts.empty();
  // Asked only when a collection was found, so delivery stays empty for a device that isn't
  // installed.
  if (h.installed) h.delivery = platform::vhf::Delivery();
  return h;
}

engine::EncodableMap HidHealthMap(const HidHealth& health) {
  engine::EncodableList parts;
  for (const auto& p : health.parts) {
    parts.push_back(engine::EncodableMap{{"kind", p.kind},
                                         {"id", p.id},
                                         {"problem", static_cast<int32_t>(p.problem)},
                                         {"disabled", p.disabled}});
  }
  return engine::EncodableMap{
      {"installed", health.installed}, {"parts", std::move(parts)}, {"delivery", health.delivery}};
}

}  // namespace host
