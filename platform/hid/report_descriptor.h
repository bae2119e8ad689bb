#pragma once
// A HID report descriptor as the HID class reads it: the short items, the
// global state with push and pop, the collections, and what follows from them,
// the size of every report per report id and type, and the top-level
// collections with their usages. Long items are refused (no device of ours uses them).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform::hid {

enum class ReportType : uint8_t { Input = 0, Output = 1, Feature = 2 };

struct TopLevelCollection {
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  std::vector<uint8_t> reportIds;  // ids used inside it, in order of appearance
};

struct ParsedDescriptor {
  bool usesReportIds = false;
  // Bits of the report's fields (without the report id byte), per type and id
  // (id 0 when the descriptor uses no ids).
  std::map<std::pair<ReportType, uint8_t>, uint32_t> reportBits;
  std::vector<TopLevelCollection> collections;

  // Bytes of the whole report as the device sends it: the fields rounded up
  // to bytes, plus one byte for the id when ids are used. 0 when no such report.
  size_t ReportBytes(ReportType type, uint8_t id) const;
};

// False with the reason for a malformed descriptor: a truncated or long item,
// a reserved item, unbalanced collections or push and pop, a main item outside
// a collection, report id 0, a report size above 32 bits or a count above 1024,
// a report longer than 8 KiB, or a report id shared between top-level collections.
bool ParseReportDescriptor(const uint8_t* data, size_t size, ParsedDescriptor* out, std::string* error);

}  // namespace platform::hid
