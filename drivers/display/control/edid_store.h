#pragma once
// The monitor description handed to the system at every plug: an optional
// custom EDID set by the application layer, else one of two built-in EDIDs
// chosen by the colour mode.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/wdf/wdf.h"

namespace qelvdd {

inline constexpr size_t kEdidBlock = 128;

// 128-byte 8-bit SDR EDID, no extension.
const std::vector<uint8_t>& BuiltinSdrEdid();
// 256-byte 10-bit HDR EDID with a CTA-861 extension.
const std::vector<uint8_t>& BuiltinHdrEdid();
// The value that makes a 128-byte block (its first 127 bytes given) sum to 0.
uint8_t EdidChecksum(const uint8_t* block127);

class EdidStore {
 public:
  // size 0 clears; 128 or 256 validated bytes replace. STATUS_INVALID_PARAMETER leaves the store as it was.
  NTSTATUS Set(uint32_t size, const uint8_t* bytes);
  // The custom EDID when one is stored, else the built-in one for the colour mode (1: HDR).
  std::vector<uint8_t> ForPlug(uint32_t colorMode) const;
  bool HasCustom() const;

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> custom_;
};

}  // namespace qelvdd
