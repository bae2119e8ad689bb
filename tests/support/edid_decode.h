#pragma once
// The system's EDID decoder (edid-decode) as an independent reader of EDID bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// What edid-decode prints for the bytes; empty when it could not run.
std::string DecodeWithEdidDecode(const std::vector<uint8_t>& edid);

}  // namespace testing_support
