/*
 * Walks a descriptor's items once and works out report sizes and top-level collections. Global
 * items update a running state, local items supply a pending usage, and main items consume both,
 * adding to a report's bit count or opening and closing collections. The first rule broken ends
 * the parse with a reason and a byte offset. The caller's result is written only after the whole
 * descriptor has passed, and ReportBytes then turns the bit counts into transfer sizes.
 */
#include "platform/hid/report_descriptor.h"

#include <algorithm>

namespace platform::hid {
namespace {

constexpr uint32_t kMaxReportSize = 32;
constexpr uint32_t kMaxReportCount = 1024;
constexpr uint32_t kMaxReportBits = 8192 * 8;
// Limits both collection nesting and the push stack.
constexpr size_t kMaxDepth = 32;

// Item types of a short item's prefix (bits 3..2).
constexpr uint8_t kMain = 0, kGlobal = 1, kLocal = 2;

// The part of the global state that affects sizes, ids and usages. Push and pop save and restore
// it as a whole, the report id included.
struct Globals {
  uint32_t usagePage = 0;
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint32_t reportId = 0;
};

bool Fail(std::string* error, std::string why, size_t offset) {
  if (error) *error = why + " at byte " + std::to_string(offset);
  return false;
}

}  // namespace

size_t ParsedDescriptor::ReportBytes(ReportType type, uint8_t id) const {
  auto it = reportBits.find({type, id});
  if (it == reportBits.end()) return 0;
  // With report ids in use, 12 bits of fields give (12 + 7) / 8 = 2 bytes, plus 1 for the id, so
  // 3.
  return (it->second + 7) / 8 + (usesReportIds ? 1 : 0);
}

bool ParseReportDescriptor(const uint8_t* data, size_t size, ParsedDescriptor* out, std::string* error) {
  ParsedDescriptor result;
  if (!data || size == 0) return Fail(error, "empty descriptor", 0);
  Globals globals;
  std::vector<Globals> stack;
  size_t depth = 0;
  // The first usage declared since the last main item (for a collection's usage).
  bool haveUsage = false;
  uint32_t firstUsage = 0;
  bool usageHasPage = false;
  bool mainSeen = false;
  std::map<uint8_t, size_t> idOwner;  // report id -> top-level collection index

  for (size_t pos = 0; pos < size;) {
    const size_t at = pos;
    // The prefix packs size code, type and tag. For 0x75 0x08 the size code is 1, the type is
    // global and the tag is 7, which sets the report size to 8.
    const uint8_t prefix = data[pos++];
    if (prefix == 0xFE) return Fail(error, "long item", at);
    // Size code 3 means four bytes, not three.
    static constexpr uint8_t kSizes[4] = {0, 1, 2, 4};
    const uint8_t n = kSizes[prefix & 0x03];
    // Subtracting can't wrap, because pos never passes size; this check is what allows the payload
    // bytes to be read below.
    if (size - pos < n) return Fail(error, "truncated item", at);
    uint32_t value = 0;
    for (uint8_t i = 0; i < n; ++i) value |= uint32_t(data[pos + i]) << (8 * i);
    pos += n;
    const uint8_t type = (prefix >> 2) & 0x03;
    const uint8_t tag = prefix >> 4;

    if (type == kMain) {
      switch (tag) {
        case 0x8:    // Input
        case 0x9:    // Output
        case 0xB: {  // Feature
          if (depth == 0) return Fail(error, "main item outside a collection", at);
          if (globals.reportSize > kMaxReportSize) return Fail(error, "report size too large", at);
          if (globals.reportCount > kMaxReportCount) return Fail(error, "report count too large", at);
          // Once a main item has been seen, either all reports have ids or none do. The test works
          // both ways: an explicit id of 0 is refused, but a pop can restore the state from before
          // an id was set.
          if (result.usesReportIds != (globals.reportId != 0) && mainSeen)
            return Fail(error, "report id given after reports without one", at);
          if (globals.reportId != 0) result.usesReportIds = true;
          mainSeen = true;
          const ReportType kind =
              tag == 0x8 ? ReportType::Input : tag == 0x9 ? ReportType::Output : ReportType::Feature;
          const uint8_t id = static_cast<uint8_t>(globals.reportId);
          uint32_t& bits = result.reportBits[{kind, id}];
          // The limits above cap the product at 32 * 1024 = 32768, and the stored total is at most
          // 65536 beforehand, so the 32-bit sum can't overflow before it is checked.
          bits += globals.reportSize * globals.reportCount;
          if (bits > kMaxReportBits) return Fail(error, "report too long", at);
          if (!result.collections.empty()) {
            const size_t owner = result.collections.size() - 1;
            // emplace keeps the first owner, so an id used for several items or report types in
            // one collection is listed once. Without ids the key is 0, so only one top-level
            // collection can then hold reports.
            auto [it, added] = idOwner.emplace(id, owner);
            if (it->second != owner) return Fail(error, "report id shared between top-level collections", at);
            if (added) result.collections.back().reportIds.push_back(id);
          }
          break;
        }
        case 0xA: {  // Collection
          if (depth >= kMaxDepth) return Fail(error, "collections nested too deep", at);
          if (depth == 0) {
            TopLevelCollection c;
            const uint32_t usage = haveUsage ? firstUsage : 0;
            // A four-byte usage carries its own page in the upper half: 0x00010006 is usage 6 on
            // page 1. A shorter one takes the global page in force at the collection item, not at
            // the usage item.
            c.usagePage = static_cast<uint16_t>(usageHasPage ? usage >> 16 : globals.usagePage);
            c.usage = static_cast<uint16_t>(usage & 0xFFFF);
            result.collections.push_back(c);
          }
          ++depth;
          break;
        }
        case 0xC:  // End Collection
          if (depth == 0) return Fail(error, "end collection without a collection", at);
          --depth;
          break;
        default:
          return Fail(error, "reserved main item", at);
      }
      // Local state lasts until the next main item of any kind, so a usage meant for a field
      // doesn't leak into a later collection.
      haveUsage = false;
      usageHasPage = false;
      continue;
    }

    if (type == kGlobal) {
      switch (tag) {
        case 0x0: globals.usagePage = value; break;
        case 0x1:  // logical minimum
        case 0x2:  // logical maximum
        case 0x3:  // physical minimum
        case 0x4:  // physical maximum
        case 0x5:  // unit exponent
        case 0x6:  // unit
          break;   // they change values, not sizes
        case 0x7: globals.reportSize = value; break;
        case 0x8:
          // The id travels as one byte, and 0 is kept here to mean that no id is set.
          if (value == 0 || value > 0xFF) return Fail(error, "report id out of range", at);
          globals.reportId = value;
          break;
        case 0x9: globals.reportCount = value; break;
        case 0xA:  // push
          if (stack.size() >= kMaxDepth) return Fail(error, "push too deep", at);
          stack.push_back(globals);
          break;
        case 0xB:  // pop
          if (stack.empty()) return Fail(error, "pop without push", at);
          globals = stack.back();
          stack.pop_back();
          break;
        default:
          return Fail(error, "reserved global item", at);
      }
      continue;
    }

    if (type == kLocal) {
      // Usage (0) and usage minimum (1) name the usage a collection takes.
      if ((tag == 0x0 || tag == 0x1) && !haveUsage) {
        // Later usages before the same main item are ignored; the remaining local items affect
        // neither sizes nor collection usages and are skipped.
        haveUsage = true;
        firstUsage = value;
        usageHasPage = n == 4;
      }
      continue;
    }
    return Fail(error, "reserved item type", at);
  }
  if (depth != 0) return Fail(error, "collection not closed", size);
  if (!stack.empty()) return Fail(error, "push without pop", size);
  if (out) *out = std::move(result);
  return true;
}

}  // namespace platform::hid
